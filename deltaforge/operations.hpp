#pragma once
// The create and apply operations: whole files in, one file out. Each step is announced on
// standard output before it runs; success ends with a size summary, any failure with exactly
// one line on standard error.

#include <string>

namespace deltaforge {

// Old file + new file -> patch file. Returns the exit status: 0 after the summary, 1 after
// the error line.
int run_create(const std::string& old_file_path, const std::string& new_file_path,
               const std::string& patch_file_path);

// Old file + patch file -> output file (which may be the old file itself). Returns the exit
// status as run_create does.
int run_apply(const std::string& old_file_path, const std::string& patch_file_path,
              const std::string& output_file_path);

}  // namespace deltaforge
