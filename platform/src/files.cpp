// What files.hpp offers alike on every system, built on what each system's source gives.

#include "platform/files.hpp"

namespace platform {

void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data) {
  FileReplacement replacement(target);
  replacement.append(data);
  replacement.commit();
}

}  // namespace platform
