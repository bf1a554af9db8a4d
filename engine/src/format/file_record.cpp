/*
 * Stores the hashes of the old and the new file as control triples whose lengths are zero, with
 * the payload spread over the low bytes of their seeks. Encoding and decoding share one offset
 * mapping, and decoding re-encodes what it found to prove that the remaining bytes are as
 * expected. The two checks then compare the recorded hashes with those of the actual files,
 * computed in one go or piece by piece.
 */
#include "file_record.hpp"

#include <algorithm>
#include <array>

// Header-only, so that the Windows build needs no library of it.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace deltaforge::detail {
namespace {

// A seek has eight bytes; the last, which holds the sign in this format, stays zero.
constexpr std::size_t bytes_per_seek = 7;
constexpr std::array<std::uint8_t, 2> marker{'D', 'F'};
constexpr std::uint8_t version = 1;
constexpr std::size_t version_at = marker.size();
constexpr std::size_t old_hash_at = version_at + 1;
constexpr std::size_t new_hash_at = old_hash_at + 8;
constexpr std::size_t payload_size = new_hash_at + 8;
// Both lengths of the first triple, then the marker: what tells a record from other bytes.
constexpr std::size_t opening_size = 16 + marker.size();

// The payload is 2 + 1 + 8 + 8 = 19 bytes, which needs three triples: two carry only 14, three
// carry 21.
static_assert(payload_size <= record_triples * bytes_per_seek && payload_size > (record_triples - 1) * bytes_per_seek);

// Lowest byte first, whatever the machine's own byte order; get_hash reads it back from the top
// byte down.
void put_hash(std::uint64_t hash, std::uint8_t* out) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(hash >> (8 * i));
}

std::uint64_t get_hash(const std::uint8_t* in) {
  std::uint64_t hash = 0;
  for (std::size_t i = 8; i-- > 0;) hash = (hash << 8) | in[i];
  return hash;
}

// Where payload byte `index` sits among the record's control bytes.
std::size_t payload_offset(std::size_t index) {
  // Skips the triples before it and the 16 bytes of lengths in its own: index 9 is byte 2 of the
  // second seek, at 24 + 16 + 2 = 42.
  return (index / bytes_per_seek) * 24 + 16 + index % bytes_per_seek;
}

// Compares only the bytes present, so a record cut short within its opening still counts as one
// and is reported as cut off. Empty input would match too, which is why decode_record tests for it
// first.
bool opens_like_record(ByteView trailing) {
  for (std::size_t i = 0; i < std::min(trailing.size(), opening_size); ++i) {
    const std::uint8_t expected = i < 16 ? 0 : marker[i - 16];
    if (trailing[i] != expected) return false;
  }
  return true;
}

}  // namespace

std::uint64_t file_hash(ByteView data) { return XXH3_64bits(data.data(), data.size()); }

struct FileHasher::State {
  XXH3_state_t xxh3;
};

FileHasher::FileHasher() : state_(std::make_unique<State>()) { XXH3_64bits_reset(&state_->xxh3); }

// Defined here because destroying the unique_ptr needs State to be complete.
FileHasher::~FileHasher() = default;

// Pieces must come in file order; where the cuts fall does not change the hash, so it equals
// file_hash of the whole.
void FileHasher::add(ByteView piece) { XXH3_64bits_update(&state_->xxh3, piece.data(), piece.size()); }

std::uint64_t FileHasher::hash() const { return XXH3_64bits_digest(&state_->xxh3); }

FileRecord record_of(ByteView old_data, ByteView new_data) { return {file_hash(old_data), file_hash(new_data)}; }

Bytes encode_record(const FileRecord& record) {
  std::array<std::uint8_t, payload_size> payload{};
  std::copy(marker.begin(), marker.end(), payload.begin());
  payload[version_at] = version;
  put_hash(record.old_hash, payload.data() + old_hash_at);
  put_hash(record.new_hash, payload.data() + new_hash_at);
  Bytes bytes(record_size, 0);  // lengths 0, and each seek's unused high bytes 0
  for (std::size_t i = 0; i < payload_size; ++i) bytes[payload_offset(i)] = payload[i];
  return bytes;
}

// Bytes that don't open like a record give nullopt, not an error. The size must be settled before
// the payload is picked out, since its offsets assume a full record.
std::optional<FileRecord> decode_record(ByteView trailing) {
  if (trailing.empty() || !opens_like_record(trailing)) return std::nullopt;
  if (trailing.size() < record_size) throw DeltaError(DeltaErrorKind::record_cut_off);
  if (trailing.size() > record_size) throw DeltaError(DeltaErrorKind::record_overlong);
  std::array<std::uint8_t, payload_size> payload{};
  for (std::size_t i = 0; i < payload_size; ++i) payload[i] = trailing[payload_offset(i)];
  // Tested before the comparison below, which encodes with this version and would call any other
  // one malformed.
  if (payload[version_at] != version) throw DeltaError(DeltaErrorKind::record_version_unknown);
  const FileRecord record{get_hash(payload.data() + old_hash_at), get_hash(payload.data() + new_hash_at)};
  // Every other byte is zero, as this record's own bytes show.
  const Bytes expected = encode_record(record);
  if (!std::equal(expected.begin(), expected.end(), trailing.begin())) throw DeltaError(DeltaErrorKind::record_malformed);
  return record;
}

// The old hash is compared first, so a patch between identical files passes instead of being
// reported as already applied.
void check_old_file(const FileRecord& record, std::uint64_t old_hash) {
  if (old_hash == record.old_hash) return;
  if (old_hash == record.new_hash) {
    throw DeltaError(DeltaErrorKind::already_patched);
  }
  throw DeltaError(DeltaErrorKind::wrong_old_file);
}

void check_new_file(const FileRecord& record, std::uint64_t new_hash) {
  if (new_hash != record.new_hash) throw DeltaError(DeltaErrorKind::wrong_new_file);
}

}  // namespace deltaforge::detail
