#pragma once
// The record of the two files a patch was made from, carried at the end of its control
// stream. The format ties a patch to no file: applied to another version of the old file,
// it rebuilds a wrong file without a word. The record lets our reader refuse that.
// Its layout, and how a reader tells it from other writers' control bytes: docs/format.md.
// Each byte of it costs the patch one or two bytes compressed (random bytes among control
// data take long codes), so it holds nothing more.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

struct FileRecord {
  std::uint64_t old_hash = 0;
  std::uint64_t new_hash = 0;

  bool operator==(const FileRecord&) const = default;
};

inline constexpr std::size_t record_triples = 3;
inline constexpr std::size_t record_size = record_triples * 24;  // uncompressed control bytes

// The hash both sides of the record use: XXH3, 64 bits, seed 0.
std::uint64_t file_hash(ByteView data);

// file_hash of bytes that come a piece at a time, in order.
class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  void add(ByteView piece);
  // The hash of all the pieces added so far.
  std::uint64_t hash() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Hashing fewer bytes than this takes less time than starting a thread to do it on.
inline constexpr std::size_t hash_worth_a_thread = std::size_t{8} << 20;

FileRecord record_of(ByteView old_data, ByteView new_data);

// The record's control bytes, to follow the last triple.
Bytes encode_record(const FileRecord& record);

// Reads what the control stream holds after the triples that complete the new file (all
// of it, or at least its first record_size + 1 bytes). No record when that is empty or
// does not open with the record's first triple; that is how other writers' patches, and
// ours from before the record, look. Bytes that open like the record's first triple but
// do not make a whole record of a known version, alone, are a damaged patch: DeltaError.
std::optional<FileRecord> decode_record(ByteView trailing);

// Checks the files against the record: the old file before the rebuilt one, so that a
// wrong old file is named as such. Throws DeltaError of kind wrong_old_file,
// already_patched or wrong_new_file.
void check_old_file(const FileRecord& record, std::uint64_t old_hash);
void check_new_file(const FileRecord& record, std::uint64_t new_hash);

}  // namespace deltaforge::detail
