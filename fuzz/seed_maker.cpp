// Writes the seed corpora: real patches made by the engine against the fuzzers' old file, the
// same patches' control data laid out as the control-reader fuzzer reads it, and old/new
// pairs for the round trip. The output is checked in under fuzz/seeds; rerun this only when
// the fuzzers' input layouts change.
//
// Usage: fuzz_seed_maker SEEDS_FOLDER

#include <bzlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "deltaforge/delta.hpp"
#include "fuzz_old_file.hpp"
#include "format/patch_header.hpp"
#include "format/sign_magnitude.hpp"

namespace deltaforge::fuzzing {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes decompress(ByteView compressed) {
  Bytes out(1 << 16);
  auto size = static_cast<unsigned int>(out.size());
  std::vector<char> in(compressed.begin(), compressed.end());
  if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size, in.data(),
                                 static_cast<unsigned int>(in.size()), 0, 0) != BZ_OK)
    throw std::runtime_error("seed stream does not decompress");
  out.resize(size);
  return out;
}

// New files that differ from the old one in the ways real updates do.
std::vector<std::pair<std::string, Bytes>> new_files() {
  const Bytes& old = fuzz_old_file();
  Bytes edited = old;
  edited[100] = 'X';
  edited[1500] ^= 0x20;
  Bytes inserted(old.begin(), old.begin() + 700);
  const Bytes insertion = text("a line that was not there before\n");
  inserted.insert(inserted.end(), insertion.begin(), insertion.end());
  inserted.insert(inserted.end(), old.begin() + 700, old.end());
  Bytes moved(old.begin() + 1024, old.end());
  moved.insert(moved.end(), old.begin(), old.begin() + 1024);
  Bytes unrelated(300);
  for (std::size_t i = 0; i < unrelated.size(); ++i) unrelated[i] = static_cast<std::uint8_t>(i * i * 7 + 3);
  return {{"identical", old},    {"edited", edited},       {"inserted", inserted},
          {"moved", moved},      {"unrelated", unrelated}, {"empty", {}},
          {"shorter", Bytes(old.begin() + 200, old.begin() + 600)}};
}

void make_seeds(const fs::path& folder) {
  for (const auto& [name, new_data] : new_files()) {
    const Bytes patch = make_delta(fuzz_old_file(), new_data);
    write(folder / "apply_patch" / (name + ".patch"), patch);

    // The control reader's layout: new size, plain diff and extra lengths, control bytes.
    const auto header = detail::decode_header(patch);
    const auto body = ByteView(patch).subspan(detail::header_size);
    const auto control_end = static_cast<std::size_t>(header.control_length);
    const auto diff_end = control_end + static_cast<std::size_t>(header.diff_length);
    const Bytes control = decompress(body.first(control_end));
    const Bytes diff = decompress(body.subspan(control_end, diff_end - control_end));
    const Bytes extra = decompress(body.subspan(diff_end));
    Bytes input(patch.begin() + 24, patch.begin() + 32);
    for (const std::size_t length : {diff.size(), extra.size()}) {
      input.push_back(static_cast<std::uint8_t>(length & 0xFF));
      input.push_back(static_cast<std::uint8_t>(length >> 8));
    }
    input.insert(input.end(), control.begin(), control.end());
    write(folder / "control_reader" / (name + ".bin"), input);

    // The round trip's layout: flags, where the old file ends, old then new.
    for (const std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{1}}) {
      const Bytes& old = fuzz_old_file();
      Bytes pair{flags, static_cast<std::uint8_t>(old.size() & 0xFF), static_cast<std::uint8_t>(old.size() >> 8)};
      pair.insert(pair.end(), old.begin(), old.end());
      pair.insert(pair.end(), new_data.begin(), new_data.end());
      write(folder / "round_trip" / (name + (flags ? ".wide.bin" : ".bin")), pair);
    }
  }
}

}  // namespace
}  // namespace deltaforge::fuzzing

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seed_maker SEEDS_FOLDER\n";
    return 2;
  }
  deltaforge::fuzzing::make_seeds(argv[1]);
  return 0;
}
