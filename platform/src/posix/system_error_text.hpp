#pragma once

#include <string>

namespace platform {

// Our users read Chinese; the C library words errors in English. The common file errors get
// a Chinese text, anything rarer keeps the C library's own words.
std::string errno_description(int error_number);

}  // namespace platform
