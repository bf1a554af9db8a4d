// Replays tests/corpus/malformed: every patch there must end in a DeltaError, against old
// files of several sizes, without any single allocation the patch's declared sizes could
// have driven.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "deltaforge/delta.hpp"

namespace {

// The largest single request made through operator new since the last reset. The engine's
// buffers are all std::vector, so this sees every allocation a patch could drive.
std::atomic<std::size_t> largest_allocation{0};

void* allocate(std::size_t size) {
  std::size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace deltaforge {
namespace {

namespace fs = std::filesystem;

// Far above anything these few-hundred-byte patches need, far below what their headers claim.
constexpr std::size_t allocation_limit = std::size_t{16} << 20;

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(DF_MALFORMED_CORPUS))
    if (entry.path().extension() == ".patch") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return Bytes(bytes.begin(), bytes.end());
}

class MalformedPatch : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedPatch, IsRefusedWithoutALargeAllocation) {
  const Bytes patch = read_bytes(fs::path(DF_MALFORMED_CORPUS) / GetParam());
  const Bytes eight_bytes{10, 20, 30, 40, 50, 60, 70, 80};
  const Bytes larger(100'000, 0x5A);
  for (const Bytes* old_data : {&eight_bytes, &larger, static_cast<const Bytes*>(nullptr)}) {
    const ByteView old_view = old_data != nullptr ? ByteView(*old_data) : ByteView();
    largest_allocation = 0;
    EXPECT_THROW(apply_delta(old_view, patch), DeltaError) << "old file of " << old_view.size() << " bytes";
    EXPECT_LE(largest_allocation.load(), allocation_limit) << "old file of " << old_view.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, MalformedPatch, ::testing::ValuesIn(corpus_files()), [](const auto& test_case) {
  return fs::path(test_case.param).stem().string();
});

TEST(MalformedCorpus, IsPresent) { EXPECT_GE(corpus_files().size(), 30U); }

}  // namespace
}  // namespace deltaforge
