#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc

#include "../block_mapping.hpp"
#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {
namespace detail {

namespace {
// Transparent huge pages are this large on the machines we run on (x86-64, and arm64 with
// 4 KiB pages); only whole ones, aligned, can back a mapping.
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t huge_page_block = std::size_t{8} << 20;
}  // namespace

const std::size_t block_alignment = huge_page;

std::size_t page_size() noexcept {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void* map_block(std::size_t length) noexcept {
  // Map a huge page more than asked, then cut the mapping down to an aligned start.
  if (length > SIZE_MAX - huge_page) return nullptr;
  const std::size_t reserved = length + huge_page;
  void* mapped = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* const base = static_cast<std::byte*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  std::byte* const start = base + (huge_page - address % huge_page) % huge_page;
  const auto head = static_cast<std::size_t>(start - base);
  if (head > 0) ::munmap(base, head);
  ::munmap(start + length, reserved - head - length);
  // Huge pages for the buffers that hold whole files and their indexes. A smaller block may be
  // filled only in part (a decoder's scratch for a short block), and a huge page is faulted
  // in whole on its first touch, which would hold up to 2 MiB more than is used. Where the
  // system offers no huge pages this fails, and the block has small ones.
  if (length >= huge_page_block) ::madvise(start, length, MADV_HUGEPAGE);
  return start;
}

std::size_t fault_unit(std::size_t length) noexcept { return length >= huge_page_block ? huge_page : page_size(); }

void unmap_block(void* start, std::size_t length) noexcept { ::munmap(start, length); }

// The range reads as zeros afterwards, and its next touch faults in fresh pages: on huge
// pages that costs about a fortieth of what first touching small ones does.
void discard_pages(void* start, std::size_t length) noexcept { ::madvise(start, length, MADV_DONTNEED); }

bool prepare_pages(void* /*start*/, std::size_t /*length*/) noexcept { return true; }

std::size_t room_below_peak() noexcept {
#if defined(__linux__)
  // The peak from the kernel's own count (in KiB), the present from /proc (in pages), read
  // through a descriptor kept open: this is asked on every large allocation.
  static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm < 0) return 0;
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  std::array<char, 128> text{};
  const ssize_t got = ::pread(statm, text.data(), text.size() - 1, 0);
  if (got <= 0) return 0;
  // "size resident shared text lib data dt", in pages: the second number.
  const char* const begin = text.data();
  const char* const end = begin + got;
  const char* const gap = std::find(begin, end, ' ');
  std::size_t resident = 0;
  if (gap == end || std::from_chars(gap + 1, end, resident).ec != std::errc{}) return 0;
  const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  const std::size_t present = resident * page_size();
  return peak > present ? peak - present : 0;
#else
  return 0;
#endif
}

}  // namespace detail

void return_large_blocks_promptly() {
#if defined(__GLIBC__)
  // glibc maps blocks from this size on and unmaps them on free. Setting it also stops glibc
  // from raising it each time such a block is freed, which is what lets freed ones linger.
  constexpr int large_block = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, large_block);
#endif
}

}  // namespace platform
