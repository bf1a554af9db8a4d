#include "workflow.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_frame.hpp"
#include "messages.hpp"
#include "platform/file_moves.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace quickmend {
namespace {

namespace fs = std::filesystem;

// The paths one run works on, fixed by stage 1, and what the run did to them.
struct Archive {
  fs::path found_path;   // the candidate that stage 1 found
  fs::path target_path;  // where the patched archive goes: always the archive's own name
  fs::path backup_path;  // the unpatched archive, source of the patch
  bool archive_at_start = false;  // stage 1 found the archive under its own name
  bool backup_made = false;       // stage 2 of this run moved the archive to the backup
};

std::string shown(const fs::path& path) { return platform::path_to_utf8(path); }

std::string final_name(const fs::path& path) { return shown(path.filename()); }

fs::path in_target_dir(std::string_view name) {
  return platform::path_from_utf8(TARGET_DIR) / platform::path_from_utf8(name);
}

// Each stage either carries the run on or stops it, having said why; a stop ends the run
// with status 1.

// Says the two lines a stop in stages 1 and 2 ends with.
void say_stop(std::string_view first_line, std::string_view second_line) {
  say(first_line);
  say(second_line);
}

std::optional<Archive> check_required_files() {
  say(text::STAGE_1);
  if (!platform::entry_exists(platform::path_from_utf8(PATCH_TOOL_NAME))) {
    say_stop(fill(text::TOOL_MISSING, {PATCH_TOOL_NAME}), text::KEEP_BESIDE_SCRIPT);
    return std::nullopt;
  }
  if (!platform::entry_exists(platform::path_from_utf8(PATCH_FILE_NAME))) {
    say_stop(fill(text::PATCH_MISSING, {PATCH_FILE_NAME}), text::KEEP_BESIDE_SCRIPT);
    return std::nullopt;
  }
  if (!platform::is_directory(platform::path_from_utf8(TARGET_DIR))) {
    say_stop(fill(text::TARGET_DIR_MISSING, {TARGET_DIR}), text::RUN_IN_ROOT);
    return std::nullopt;
  }

  Archive archive;
  for (const auto candidate : POSSIBLE_TARGET_FILENAMES) {
    if (platform::entry_exists(in_target_dir(candidate))) {
      archive.found_path = in_target_dir(candidate);
      break;
    }
  }
  if (archive.found_path.empty()) {
    std::string candidates;
    for (const auto candidate : POSSIBLE_TARGET_FILENAMES) {
      if (!candidates.empty()) candidates += ", ";
      candidates += candidate;
    }
    say_stop(fill(text::NO_TARGET_FILE, {TARGET_DIR}), fill(text::CANDIDATES_TRIED, {candidates}));
    return std::nullopt;
  }

  // Whichever candidate was found, the patched archive belongs under the archive's own name
  // and the backup is that name plus the suffix. When only the backup is left (an earlier
  // run stopped half-way), it is the patch source, not a file to be backed up once more.
  archive.target_path = in_target_dir(POSSIBLE_TARGET_FILENAMES.front());
  archive.backup_path = archive.target_path;
  archive.backup_path += platform::path_from_utf8(BACKUP_EXTENSION);
  archive.archive_at_start = archive.found_path == archive.target_path;

  say(fill(text::CHECKS_PASSED, {shown(archive.found_path)}));
  say("");
  return archive;
}

bool back_up_archive(Archive& archive) {
  say(text::STAGE_2);
  try {
    if (platform::entry_exists(archive.backup_path)) {
      // The tool could only refuse it, and a failed run would then move it onto the archive.
      const platform::EntryKind kind = platform::entry_kind(archive.backup_path);
      if (kind != platform::EntryKind::regular_file) {
        const auto pattern = kind == platform::EntryKind::folder ? text::BACKUP_IS_A_FOLDER : text::BACKUP_NOT_A_FILE;
        throw platform::FileError(platform::FileErrorKind::other, fill(pattern, {shown(archive.backup_path)}));
      }
      say(fill(text::BACKUP_EXISTS, {final_name(archive.backup_path)}));
      say(text::BACKUP_REUSED);
    } else {
      platform::move_file(archive.target_path, archive.backup_path);
      archive.backup_made = true;
      say(fill(text::BACKUP_MADE, {final_name(archive.target_path), final_name(archive.backup_path)}));
    }
  } catch (const platform::FileError& failure) {
    say_stop(fill(text::BACKUP_FAILED, {failure.what()}), text::NOTHING_CHANGED);
    return false;
  }
  say("");
  return true;
}

enum class Restore { put_back, no_backup, left_as_found };

// After a failure, puts back only what this run moved: the backup goes back under the
// archive's name, in one step replacing whatever is there, when this run made it or when no
// archive is there (only the backup was found, or the archive vanished). An archive that was
// there at the start and still is stays, and so does the backup beside it: the tool writes
// nothing when it fails, and that backup may well be of another version.
Restore restore_original(const Archive& archive) {
  if (!platform::entry_exists(archive.backup_path)) return Restore::no_backup;
  if (!archive.backup_made && archive.archive_at_start && platform::entry_exists(archive.target_path)) {
    return Restore::left_as_found;
  }
  platform::move_file(archive.backup_path, archive.target_path);
  return Restore::put_back;
}

// The restore that follows a failed tool run, and what it says.
void restore_after_failure(const Archive& archive) {
  say(text::RESTORING);
  switch (restore_original(archive)) {
    case Restore::put_back: say(text::RESTORED_AFTER_TOOL_FAILURE); break;
    case Restore::left_as_found:
      say(fill(text::NOTHING_TOUCHED, {final_name(archive.target_path), final_name(archive.backup_path)}));
      say(fill(text::MAYBE_STALE_BACKUP, {final_name(archive.backup_path)}));
      break;
    case Restore::no_backup: break;
  }
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view white_space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(white_space);
  return std::string(text.substr(first, last - first + 1));
}

bool apply_patch(const Archive& archive) {
  say(text::STAGE_3);
  const std::vector<std::string> command = {PATCH_TOOL_NAME, "apply", shown(archive.backup_path),
                                            std::string(PATCH_FILE_NAME),
                                            shown(archive.target_path)};
  platform::ProcessOutcome outcome;
  try {
    outcome = platform::run_process(platform::path_from_utf8(PATCH_TOOL_NAME), command);
  } catch (const platform::ProgramNotFound&) {
    say(fill(text::TOOL_NOT_RUNNABLE, {PATCH_TOOL_NAME}));
    switch (restore_original(archive)) {
      case Restore::put_back: say(text::RESTORED_AFTER_START_FAILURE); break;
      case Restore::left_as_found:
        say(fill(text::NOTHING_TOUCHED, {final_name(archive.target_path), final_name(archive.backup_path)}));
        break;
      case Restore::no_backup: break;
    }
    return false;
  } catch (...) {
    // A tool that exists but will not start must not leave the application without its
    // archive: put it back first, then let the guard tell the user why. Should putting it
    // back fail too, the guard tells both, the reason the tool did not start first.
    const std::string start_failure = description_of(std::current_exception());
    try {
      restore_original(archive);
    } catch (const std::exception& restore_failure) {
      throw std::runtime_error(start_failure + "\n" + restore_failure.what());
    }
    throw;
  }

  if (outcome.exit_code == 0) {
    // Security software may have taken the new file away, or a broken tool never wrote it.
    if (platform::entry_kind(archive.target_path) != platform::EntryKind::regular_file) {
      say(fill(text::ARCHIVE_MISSING_AFTER_SUCCESS, {shown(archive.target_path)}));
      restore_after_failure(archive);
      return false;
    }
    say(text::PATCH_APPLIED);
    say("");
    return true;
  }

  say("");
  say(text::PATCH_FAILED);
  say(text::TOOL_SAID);
  say(text::ERROR_DETAILS_RULE);
  say(trimmed(outcome.standard_error));
  say(text::ERROR_DETAILS_END);
  say("");
  restore_after_failure(archive);
  return false;
}

void report_success(const Archive& archive) {
  say(text::STAGE_4);
  print_header(text::SUCCESS_TITLE);
  const auto target_name = final_name(archive.target_path);
  const auto backup_name = final_name(archive.backup_path);
  say(fill(text::REPORT_PATCHED, {shown(archive.target_path)}));
  say(fill(text::REPORT_BACKUP, {shown(archive.backup_path)}));
  say("");
  say(text::UNDO_RULE);
  say(text::UNDO_INTRO);
  say("");
  say(fill(text::UNDO_STEP_1, {TARGET_DIR}));
  say(fill(text::UNDO_STEP_2, {target_name}));
  say(fill(text::UNDO_STEP_3, {backup_name, target_name}));
  say("");
  say(text::UNDO_DONE);
  say(std::string(60, '='));
}

}  // namespace

std::string description_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& described) {
    return described.what();
  } catch (...) {
    return std::string(text::UNKNOWN_FAILURE);
  }
}

int main() {
  print_header(text::TITLE);
  std::optional<Archive> archive = check_required_files();
  if (!archive || !back_up_archive(*archive) || !apply_patch(*archive)) return 1;
  report_success(*archive);
  return 0;
}

}  // namespace quickmend
