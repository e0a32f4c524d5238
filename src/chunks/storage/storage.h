// What every storage offers the container, and the row type it hands out.
//
// Every storage kind provides:
//   static constexpr std::string_view kKindName;     // "MmapArray", ...
//   Shape shape() const;                              // (rows, dims)
//   EmbeddingRow embedding(uint64_t idx) const;       // row idx
//   Matrix embeddings(std::span<const uint64_t>) const; // selected rows
//   void add_row_to(uint64_t idx, float* acc) const;  // acc += row idx
//   static constexpr ChunkIdentifier chunk_identifier(); // NdArray, QuantizedArray
//   Status write_chunk(BufWriter& w) const;           // its chunk, straight from where it lies
// and a dense kind, whose rows lie contiguous and row-major in memory, also
//   DenseRows dense_rows() const;  // read in place (array/ndarray.h)
// A kind that sums many rows better than one by one (the quantized kinds)
// also offers
//   void add_rows_to(std::span<const uint64_t>, float* acc) const;
// A row index at or beyond `rows` is an internal fault: nothing outside the
// storage is ever read. The `Storage` concept below checks the common
// operations; kinds that own a matrix get them from the view they lend
// (DenseStorage over DenseRows, QuantizedStorage over QuantizedRows).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "chunks/chunk.h"
#include "error/error.h"
#include "io/writer.h"
#include "util/matrix.h"

namespace varn {

struct Shape {
  uint64_t rows;
  uint64_t dims;
};

// One row of a storage: borrows the storage's memory (valid while the storage
// lives) or owns a reconstruction. Only ever read.
class EmbeddingRow {
 public:
  static EmbeddingRow borrowed(const float* data, size_t len) { return EmbeddingRow(data, len); }
  static EmbeddingRow owned(std::vector<float> values) {
    EmbeddingRow r(nullptr, values.size());
    r.owned_ = std::move(values);
    r.data_ = r.owned_.data();
    return r;
  }
  EmbeddingRow(EmbeddingRow&& other) noexcept
      : data_(other.data_), len_(other.len_), owned_(std::move(other.owned_)) {
    if (!owned_.empty()) data_ = owned_.data();
  }
  EmbeddingRow(const EmbeddingRow&) = delete;

  const float* data() const { return data_; }
  size_t size() const { return len_; }
  float operator[](size_t i) const { return data_[i]; }
  std::span<const float> span() const { return {data_, len_}; }

 private:
  EmbeddingRow(const float* data, size_t len) : data_(data), len_(len) {}
  const float* data_;
  size_t len_;
  std::vector<float> owned_;
};

// Faults with the message of a row beyond the storage's `rows`.
[[noreturn]] void row_out_of_bounds(uint64_t idx, uint64_t rows);

// Faults unless idx < rows. Inline, as every row a lookup reads passes here:
// the common case is one comparison, with no call around which the caller
// must keep its values.
inline void check_row(uint64_t idx, uint64_t rows) {
  if (idx >= rows) [[unlikely]]
    row_out_of_bounds(idx, rows);
}

// The operations above, checked by the compiler for every kind StorageWrap
// holds.
template <class S>
concept Storage =
    requires(const S& s, uint64_t idx, std::span<const uint64_t> rows, float* acc, BufWriter& w) {
      { S::kKindName } -> std::convertible_to<std::string_view>;
      { S::chunk_identifier() } -> std::same_as<ChunkIdentifier>;
      { s.shape() } -> std::same_as<Shape>;
      { s.embedding(idx) } -> std::same_as<EmbeddingRow>;
      { s.embeddings(rows) } -> std::same_as<Matrix>;
      s.add_row_to(idx, acc);
      { s.write_chunk(w) } -> std::same_as<Status>;
    };

}  // namespace varn
