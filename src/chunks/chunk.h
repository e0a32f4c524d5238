// What all chunks share: identifiers, element type identifiers, alignment
// padding and the file header.
//
// File layout: the header, then chunks back to back. A chunk is
//   u32 identifier | u64 length of what follows | body
// Readers parse each body by its own counts; the length field is written
// exactly but never used to skip.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

enum class ChunkIdentifier : uint32_t {
  Header = 0,  // never valid as a chunk identifier inside a file
  SimpleVocab = 1,
  NdArray = 2,
  BucketSubwordVocab = 3,
  QuantizedArray = 4,
  Metadata = 5,
  NdNorms = 6,
  FastTextSubwordVocab = 7,
  ExplicitSubwordVocab = 8,
  FloretSubwordVocab = 9,
};

// The identifier for a number read from a file: only 1 to 9 are chunks.
std::optional<ChunkIdentifier> chunk_identifier_from(uint32_t number);
std::string_view chunk_name(ChunkIdentifier id);

// Reads a u32 identifier and accepts only `expected`.
Status ensure_chunk_type(BufReader& r, ChunkIdentifier expected);

// Reads the identifier of the chunk at the reader's position (1 to 9) and
// seeks back to the chunk's start, so that the reader of the chosen kind sees
// the identifier again. `read_desc` and `seek_desc` describe the two steps.
Result<ChunkIdentifier> peek_chunk_identifier(BufReader& r, std::string_view read_desc,
                                              std::string_view seek_desc);

// Element type identifiers of numeric arrays.
template <class T>
struct TypeId;
template <>
struct TypeId<float> {
  static constexpr uint32_t value = 10;
};
template <>
struct TypeId<uint8_t> {
  static constexpr uint32_t value = 1;
};

// Reads a u32 type identifier and accepts only `expected`.
Status ensure_data_type(BufReader& r, uint32_t expected);

template <class T>
Status ensure_data_type(BufReader& r) {
  return ensure_data_type(r, TypeId<T>::value);
}

// Zero bytes placed before numeric data at absolute position `pos` so that
// the data starts at a multiple of `elem_size`: always 1 to elem_size bytes.
constexpr uint64_t padding(uint64_t pos, uint64_t elem_size) {
  return elem_size - pos % elem_size;
}

// Reads the position and skips the padding before data of `elem_size`.
Status skip_padding(BufReader& r, uint64_t elem_size);
// Writes `pad` zero bytes ("Cannot write padding").
Status write_padding(BufWriter& w, uint64_t pad);

// The file header: magic "LxWv", u32 version 0, u32 count, count u32
// identifiers in the order the chunks are stored.
class Header {
 public:
  explicit Header(std::vector<ChunkIdentifier> ids) : ids_(std::move(ids)) {}

  static Result<Header> read_chunk(BufReader& r);
  Status write_chunk(BufWriter& w) const;

  const std::vector<ChunkIdentifier>& chunk_identifiers() const { return ids_; }

 private:
  std::vector<ChunkIdentifier> ids_;
};

}  // namespace varn
