#pragma once
// Moving and removing files, and asking what is there, for the installer's backup and restore.
// Every failure is a FileError (files.hpp) whose description the installer shows as it is.

#include <filesystem>

namespace platform {

// True when an entry of any kind (file, folder, link, even a dangling one) has this name.
// A name that cannot be looked up for another reason than its absence (access refused, ...)
// throws FileError.
bool entry_exists(const std::filesystem::path& path);

// True when `path` names a folder (a link to a folder counts). False when it is absent or
// something else.
bool is_directory(const std::filesystem::path& path);

enum class EntryKind {
  absent,        // nothing there, or a link that leads nowhere
  regular_file,
  folder,
  other,         // a device, a pipe, a socket, a loop of links
};

// What `path` names once its links are followed. A name that cannot be looked up for another
// reason than its absence throws FileError.
EntryKind entry_kind(const std::filesystem::path& path);

// Renames `from` to `to`, in one step replacing a file already named `to`; where the file
// system refuses a rename across devices, copies beside `to`, puts the copy in place in one
// step and then deletes the source. On failure `from` is still in place and `to` as it was.
// Throws FileError with a readable description.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file (not a folder). Throws FileError.
void remove_file(const std::filesystem::path& path);

}  // namespace platform
