#include "operations.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>

#include "deltaforge/delta.hpp"
#include "messages.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/read_only_file.hpp"
#include "size_format.hpp"

namespace deltaforge {
namespace {

namespace msg = messages;

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::write_stdout(line);
}

std::string_view name_of(PatchStream stream) {
  switch (stream) {
    case PatchStream::control: return msg::CONTROL_STREAM;
    case PatchStream::diff: return msg::DIFF_STREAM;
    case PatchStream::extra: return msg::EXTRA_STREAM;
    case PatchStream::none: break;
  }
  return {};
}

// The engine's fault in the user's words.
std::string description_of(const DeltaError& error) {
  const auto text = [&]() -> std::string_view {
    switch (error.kind()) {
      case DeltaErrorKind::patch_too_short: return msg::PATCH_TOO_SHORT;
      case DeltaErrorKind::not_a_patch: return msg::NOT_A_PATCH;
      case DeltaErrorKind::negative_header_field: return msg::NEGATIVE_HEADER_FIELD;
      case DeltaErrorKind::streams_past_end: return msg::STREAMS_PAST_END;
      case DeltaErrorKind::negative_run: return msg::NEGATIVE_RUN;
      case DeltaErrorKind::run_past_new_size: return msg::RUN_PAST_NEW_SIZE;
      case DeltaErrorKind::old_position_overflow: return msg::OLD_POSITION_OVERFLOW;
      case DeltaErrorKind::stream_ends_early: return msg::STREAM_ENDS_EARLY;
      case DeltaErrorKind::stream_corrupt: return msg::STREAM_CORRUPT;
      case DeltaErrorKind::stream_cut_off: return msg::STREAM_CUT_OFF;
      case DeltaErrorKind::record_cut_off: return msg::RECORD_CUT_OFF;
      case DeltaErrorKind::record_overlong: return msg::RECORD_OVERLONG;
      case DeltaErrorKind::record_malformed: return msg::RECORD_MALFORMED;
      case DeltaErrorKind::record_version_unknown: return msg::RECORD_VERSION_UNKNOWN;
      case DeltaErrorKind::wrong_old_file: return msg::WRONG_OLD_FILE;
      case DeltaErrorKind::already_patched: return msg::ALREADY_PATCHED;
      case DeltaErrorKind::wrong_new_file: return msg::WRONG_NEW_FILE;
      case DeltaErrorKind::out_of_memory: return msg::OUT_OF_MEMORY;
      case DeltaErrorKind::internal: break;
    }
    return msg::INTERNAL_FAULT;
  }();
  if (error.kind() == DeltaErrorKind::internal) return msg::with_value(text, error.what());
  return msg::with_value(text, name_of(error.stream()));
}

// Runs an operation's steps, announcing each before it starts and remembering the path it
// opens, so that a failure can name that path; turns every failure into the one error line.
class Steps {
 public:
  explicit Steps(std::string_view failure_text) : failure_text_(failure_text) {}

  // Runs `body`; returns 0 when it completes, 1 after writing the error line.
  int run(const std::function<void()>& body) {
    try {
      body();
      return 0;
    } catch (const platform::FileError& error) {
      if (error.kind() == platform::FileErrorKind::not_found) {
        return fail(msg::with_value(msg::FILE_NOT_FOUND, path_in_use_));
      }
      return fail(msg::with_value(failure_text_, error.what()));
    } catch (const DeltaError& error) {
      return fail(msg::with_value(failure_text_, description_of(error)));
    } catch (const std::bad_alloc&) {
      return fail(msg::with_value(failure_text_, msg::OUT_OF_MEMORY));
    } catch (const std::exception& error) {
      return fail(msg::with_value(failure_text_, error.what()));
    }
  }

  // A step that opens `path`.
  void announce(std::string_view text, std::string_view path) {
    end_live_line();
    path_in_use_ = path;
    print_line(msg::with_value(text, path));
  }

  // A step that opens no file.
  void announce(std::string_view text) {
    end_live_line();
    path_in_use_ = {};
    print_line(text);
  }

  // A step that reports the share of its work done through the returned callback. On a
  // terminal the line shows a live percentage; redirected output gets the plain line only,
  // and the callback is empty.
  std::function<void(double)> announce_with_progress(std::string_view text) {
    end_live_line();
    path_in_use_ = {};
    if (!platform::stdout_is_terminal()) {
      print_line(text);
      return {};
    }
    const std::lock_guard lock(live_mutex_);
    live_text_ = text;
    live_percent_ = -1;
    platform::write_stdout(live_text_);
    return [this](double share) { show_percentage(share); };
  }

  // Ends a line left open by announce_with_progress with its plain text.
  void end_live_line() {
    const std::lock_guard lock(live_mutex_);
    if (live_text_.empty()) return;
    // The spaces cover a " 100%" left by the last rewrite.
    platform::write_stdout("\r" + live_text_ + "     \n");
    live_text_.clear();
  }

 private:
  // The engine may report from its worker threads.
  void show_percentage(double share) {
    const std::lock_guard lock(live_mutex_);
    if (live_text_.empty()) return;
    const int percent = static_cast<int>(std::clamp(share, 0.0, 1.0) * 100.0);
    if (percent == live_percent_) return;
    live_percent_ = percent;
    platform::write_stdout("\r" + live_text_ + " " + std::to_string(percent) + "%");
  }

  int fail(const std::string& line) {
    end_live_line();
    platform::write_stderr(line + "\n");
    return 1;
  }

  std::string_view failure_text_;
  std::string_view path_in_use_;
  std::mutex live_mutex_;
  std::string live_text_;  // empty when no live line is open
  int live_percent_ = -1;
};

platform::FileContents read_file(const std::string& path) {
  return platform::map_whole_file(platform::path_from_utf8(path));
}

// An input of apply, read by the engine where it needs it.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : file_(platform::path_from_utf8(path)) {}
  std::uint64_t size() const override { return file_.size(); }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override { file_.read_at(offset, out); }
  void close() noexcept { file_.close(); }

 private:
  platform::ReadOnlyFile file_;
};

void write_file(const std::string& path, const Bytes& data) {
  // Whole to a temporary file beside the target, then renamed over it: a failure leaves an
  // existing file untouched, even when the output path names an input.
  platform::replace_file(platform::path_from_utf8(path), data);
}

std::string size_line(std::string_view text, std::size_t byte_count) {
  return msg::with_value(text, format_kilobytes(byte_count)) + "\n";
}

}  // namespace

int run_create(const std::string& old_file_path, const std::string& new_file_path,
               const std::string& patch_file_path) {
  Steps steps(msg::CREATE_FAILED);
  return steps.run([&] {
    steps.announce(msg::READING_OLD_FILE, old_file_path);
    const platform::FileContents old_data = read_file(old_file_path);

    steps.announce(msg::READING_NEW_FILE, new_file_path);
    const platform::FileContents new_data = read_file(new_file_path);

    MakeOptions options;
    options.progress = steps.announce_with_progress(msg::MAKING_PATCH);
    const Bytes patch = make_delta(old_data.bytes(), new_data.bytes(), options);

    steps.announce(msg::WRITING_PATCH, patch_file_path);
    write_file(patch_file_path, patch);

    std::string summary(msg::SUMMARY_RULE);
    summary += "\n";
    summary += msg::CREATE_SUCCEEDED;
    summary += "\n";
    summary += size_line(msg::OLD_FILE_SIZE, old_data.size());
    summary += size_line(msg::NEW_FILE_SIZE, new_data.size());
    summary += size_line(msg::PATCH_FILE_SIZE, patch.size());
    summary += msg::SUMMARY_RULE;
    summary += "\n";
    platform::write_stdout(summary);
  });
}

int run_apply(const std::string& old_file_path, const std::string& patch_file_path,
              const std::string& output_file_path) {
  Steps steps(msg::APPLY_FAILED);
  return steps.run([&] {
    // Both inputs are opened here and read while the patch is applied, a window at a time.
    steps.announce(msg::READING_OLD_FILE, old_file_path);
    FileSource old_file(old_file_path);

    steps.announce(msg::READING_PATCH_FILE, patch_file_path);
    FileSource patch(patch_file_path);

    steps.announce(msg::APPLYING_PATCH);
    // The output is written beside its place while the patch is applied, and put in place
    // only once the engine has checked the whole of it.
    platform::FileReplacement output(platform::path_from_utf8(output_file_path));
    std::uint64_t new_size = 0;
    bool writing_failed = false;  // else a failure of the files comes from reading the inputs
    const auto write_out = [&](ByteView piece) {
      try {
        output.append(piece);
      } catch (const platform::FileError&) {
        writing_failed = true;
        throw;
      }
    };
    try {
      new_size = apply_delta(old_file, patch, write_out);
    } catch (const platform::FileError&) {
      if (writing_failed) steps.announce(msg::WRITING_OUTPUT, output_file_path);
      throw;
    }
    // The output may take the old file's or the patch's name: they let go of it first.
    old_file.close();
    patch.close();

    steps.announce(msg::WRITING_OUTPUT, output_file_path);
    output.commit();

    std::string summary(msg::SUMMARY_RULE);
    summary += "\n";
    summary += msg::APPLY_SUCCEEDED;
    summary += "\n";
    summary += msg::with_value(msg::OUTPUT_FILE_CREATED, output_file_path) + "\n";
    summary += size_line(msg::OUTPUT_FILE_SIZE, new_size);
    summary += msg::SUMMARY_RULE;
    summary += "\n";
    platform::write_stdout(summary);
  });
}

}  // namespace deltaforge
