#pragma once
// Moving and removing files, for the installer's backup and restore.

#include <filesystem>

namespace platform {

// Renames `from` to `to`; where the file system refuses a rename across devices, copies
// and then deletes the source. Throws FileError (files.hpp) with a readable description.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
