// What all chunks share: identifiers, element type identifiers, alignment
// padding and the file header.
//
// File layout: the header, then chunks back to back. A chunk is
//   u32 identifier | u64 length of what follows | body
// Readers parse each body by its own counts; the length field is written
// exactly but never used to skip.
#pragma once

#include <concepts>
#include <cstdint>
#include <iterator>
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

// The place a chunk takes in an embeddings file.
enum class ChunkRole { Header, Vocab, Storage, Metadata, Norms };

struct ChunkKind {
  ChunkIdentifier id;
  std::string_view name;
  ChunkRole role;
  // A storage whose rows are rebuilt from codes, not read in place.
  bool quantized = false;
};

// Every chunk kind, in the order of their identifiers: the one list the
// valid identifiers, the names and the roles (is_vocab, is_storage) derive
// from. A new kind is a row here and an identifier above.
inline constexpr ChunkKind kChunkKinds[] = {
    {ChunkIdentifier::Header, "Header", ChunkRole::Header},
    {ChunkIdentifier::SimpleVocab, "SimpleVocab", ChunkRole::Vocab},
    {ChunkIdentifier::NdArray, "NdArray", ChunkRole::Storage},
    {ChunkIdentifier::BucketSubwordVocab, "BucketSubwordVocab", ChunkRole::Vocab},
    {ChunkIdentifier::QuantizedArray, "QuantizedArray", ChunkRole::Storage, /*quantized=*/true},
    {ChunkIdentifier::Metadata, "Metadata", ChunkRole::Metadata},
    {ChunkIdentifier::NdNorms, "NdNorms", ChunkRole::Norms},
    {ChunkIdentifier::FastTextSubwordVocab, "FastTextSubwordVocab", ChunkRole::Vocab},
    {ChunkIdentifier::ExplicitSubwordVocab, "ExplicitSubwordVocab", ChunkRole::Vocab},
    {ChunkIdentifier::FloretSubwordVocab, "FloretSubwordVocab", ChunkRole::Vocab},
};

static_assert(
    [] {
      for (uint32_t i = 0; i < std::size(kChunkKinds); ++i) {
        if (static_cast<uint32_t>(kChunkKinds[i].id) != i) return false;
      }
      return true;
    }(),
    "kChunkKinds: row i is the kind of identifier i");

// The largest identifier of a chunk.
inline constexpr uint32_t kMaxChunkIdentifier = std::size(kChunkKinds) - 1;

// The row of `id` in kChunkKinds (an internal fault for a number beyond it).
const ChunkKind& chunk_kind(ChunkIdentifier id);
inline bool is_vocab(ChunkIdentifier id) { return chunk_kind(id).role == ChunkRole::Vocab; }
inline bool is_storage(ChunkIdentifier id) { return chunk_kind(id).role == ChunkRole::Storage; }

// The identifier for a number read from a file: only those of the table's
// chunks (1 to kMaxChunkIdentifier); the header's is none.
std::optional<ChunkIdentifier> chunk_identifier_from(uint32_t number);
// The name of the kind of `id` ("SimpleVocab"; "Unknown" beyond the table).
std::string_view chunk_name(ChunkIdentifier id);

// Reads a u32 identifier and accepts only `expected`.
Status ensure_chunk_type(BufReader& r, ChunkIdentifier expected);

// Reads the identifier of the chunk at the reader's position (one that
// chunk_identifier_from accepts) and seeks back to the chunk's start, so
// that the reader of the chosen kind sees the identifier again. `read_desc`
// and `seek_desc` describe the two steps.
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
constexpr uint64_t padding(uint64_t pos, uint64_t elem_size) { return elem_size - pos % elem_size; }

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

// Any chunk that can be written, borrowed (it must outlive the reference):
// a value whose kind has chunk_identifier() and
// `Status write_chunk(BufWriter&) const`. Lets one writer take every
// vocabulary, storage, norms and metadata kind, in memory or loaded from a
// file, without knowing them. It also remembers the counts the file's
// consistency depends on, where the kind has them: rows() is a vocabulary's
// vocab_len(), a storage's number of rows or the number of norms; words() a
// vocabulary's words_len().
class ChunkRef {
 public:
  template <class C>
    requires(!std::same_as<C, ChunkRef>) && requires(const C& c, BufWriter& w) {
      { c.write_chunk(w) } -> std::same_as<Status>;
      { c.chunk_identifier() } -> std::convertible_to<ChunkIdentifier>;
    }
  ChunkRef(const C& chunk)
      : chunk_(&chunk), id_(chunk.chunk_identifier()), write_([](const void* c, BufWriter& w) {
          return static_cast<const C*>(c)->write_chunk(w);
        }) {
    if constexpr (requires { chunk.vocab_len(); }) {
      rows_ = chunk.vocab_len();
      words_ = chunk.words_len();
    } else if constexpr (requires { chunk.shape().rows; }) {
      rows_ = chunk.shape().rows;
    } else if constexpr (requires { chunk.size(); }) {
      rows_ = chunk.size();
    }
  }

  ChunkIdentifier chunk_identifier() const { return id_; }
  Status write_chunk(BufWriter& w) const { return write_(chunk_, w); }
  std::optional<uint64_t> rows() const { return rows_; }
  std::optional<uint64_t> words() const { return words_; }

 private:
  const void* chunk_;
  ChunkIdentifier id_;
  Status (*write_)(const void*, BufWriter&);
  std::optional<uint64_t> rows_;
  std::optional<uint64_t> words_;
};

}  // namespace varn
