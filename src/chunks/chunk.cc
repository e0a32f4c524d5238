/*
 * Reads and writes the framing around chunk bodies: the file header, identifier and element type
 * numbers, and alignment padding. Numbers read from a file go through chunk_identifier_from, so a
 * bad one ends in an Error, while chunk_kind faults on a number beyond the table. The checks
 * consume what they read, so calls must follow the file's layout; peek_chunk_identifier alone
 * seeks back.
 */
#include "chunks/chunk.h"

#include <algorithm>
#include <string>

#include "io/coding.h"
#include "util/fault.h"
#include "util/utf8.h"

namespace varn {

namespace {
constexpr char kMagic[4] = {'L', 'x', 'W', 'v'};
constexpr uint32_t kVersion = 0;
}  // namespace

const ChunkKind& chunk_kind(ChunkIdentifier id) {
  const auto number = static_cast<uint32_t>(id);
  // A cast can give the enum a number without a row. With ten rows, 9 passes and 10 faults before
  // the table is indexed.
  if (number > kMaxChunkIdentifier) {
    fault("No chunk kind has the identifier " + std::to_string(number));
  }
  return kChunkKinds[number];
}

std::optional<ChunkIdentifier> chunk_identifier_from(uint32_t number) {
  // The bound must be tested first: it keeps the role lookup inside the table. 10 fails on the
  // bound, 0 on its role.
  if (number > kMaxChunkIdentifier || kChunkKinds[number].role == ChunkRole::Header) {
    return std::nullopt;
  }
  return kChunkKinds[number].id;
}

std::string_view chunk_name(ChunkIdentifier id) {
  const auto number = static_cast<uint32_t>(id);
  return number <= kMaxChunkIdentifier ? kChunkKinds[number].name : "Unknown";
}

Status ensure_chunk_type(BufReader& r, ChunkIdentifier expected) {
  VARN_TRY_ASSIGN(uint32_t number, read_le<uint32_t>(r, "Cannot read chunk identifier"));
  auto id = chunk_identifier_from(number);
  if (!id) return Error::unknown_chunk_identifier(number);
  if (*id != expected) {
    return Error::format(
        "Invalid chunk identifier, expected: " + std::string(chunk_name(expected)) +
        ", got: " + std::string(chunk_name(*id)));
  }
  return Status::success();
}

Result<ChunkIdentifier> peek_chunk_identifier(BufReader& r, std::string_view read_desc,
                                              std::string_view seek_desc) {
  uint64_t start = r.position();
  VARN_TRY_ASSIGN(uint32_t number, read_le<uint32_t>(r, read_desc));
  auto id = chunk_identifier_from(number);
  if (!id) return Error::unknown_chunk_identifier(number);
  // Reached only on success; after an unknown identifier the reader stays past the four bytes.
  VARN_TRY(seek_to(r, start, seek_desc));
  return *id;
}

Status ensure_data_type(BufReader& r, uint32_t expected) {
  VARN_TRY_ASSIGN(uint32_t got, read_le<uint32_t>(r, "Cannot read type identifier"));
  if (got != expected) {
    return Error::format("Invalid type, expected: " + std::to_string(expected) +
                         ", got: " + std::to_string(got));
  }
  return Status::success();
}

Status skip_padding(BufReader& r, uint64_t elem_size) {
  // `elem_size` must not be zero, as padding() divides by it. For 4-byte elements, position 10
  // skips 2 bytes and position 12 skips 4.
  return skip_bytes(r, padding(r.position(), elem_size), "Cannot skip padding");
}

Status write_padding(BufWriter& w, uint64_t pad) {
  // `pad` must not exceed these 8 bytes, which holds for padding() with elements of up to 8 bytes.
  static constexpr char zeros[8] = {};
  return write_bytes(w, zeros, static_cast<size_t>(pad), "Cannot write padding");
}

Result<Header> Header::read_chunk(BufReader& r) {
  char magic[4];
  VARN_TRY_READ(r.read_exact(magic, 4), "Cannot read magic");
  if (!std::equal(magic, magic + 4, kMagic)) {
    return Error::format("Expected 'LxWv' as magic, got: " +
                         utf8_lossy(std::string_view(magic, 4)));
  }
  VARN_TRY_ASSIGN(uint32_t version, read_le<uint32_t>(r, "Cannot read model version"));
  if (version != kVersion) {
    return Error::format("Unknown lexiweave version: " + std::to_string(version));
  }
  VARN_TRY_ASSIGN(uint32_t n, read_le<uint32_t>(r, "Cannot read chunk identifiers length"));
  std::vector<ChunkIdentifier> ids;
  // Room only for what the file can hold; a larger count then fails at the
  // end of the data below.
  ids.reserve(bounded_reservation(r, n, 4));
  // Order and duplicates are kept, and a count of 0 gives an empty list.
  for (uint32_t i = 0; i < n; ++i) {
    VARN_TRY_ASSIGN(uint32_t number, read_le<uint32_t>(r, "Cannot read chunk identifier"));
    auto id = chunk_identifier_from(number);
    if (!id) return Error::unknown_chunk_identifier(number);
    ids.push_back(*id);
  }
  return Header(std::move(ids));
}

// Must mirror read_chunk field by field: two identifiers take 12 + 2 * 4 = 20 bytes. Identifiers
// are not checked here, but read_chunk refuses any that chunk_identifier_from does not accept.
Status Header::write_chunk(BufWriter& w) const {
  VARN_TRY(write_bytes(w, kMagic, 4, "Cannot write magic"));
  VARN_TRY(write_le<uint32_t>(w, kVersion, "Cannot write model version"));
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(ids_.size()),
                              "Cannot write chunk identifiers length"));
  for (ChunkIdentifier id : ids_) {
    VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(id), "Cannot write chunk identifier"));
  }
  return Status::success();
}

}  // namespace varn
