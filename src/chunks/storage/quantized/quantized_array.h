// Product-quantized matrix with its codes held in memory.
//
// Chunk (identifier 4), all little-endian:
//   u64 chunk length (not used when reading)
//   u32 projection flag | u32 norms flag (non-zero: present)
//   u32 Q (code bytes per row) | u32 R (rebuilt length, a multiple of Q)
//   u32 K (centroids per subquantizer) | u64 N (rows)
//   u32 code type id 1 (u8) | u32 value type id 10 (f32)
//   pad zero bytes (1 to 4) so the f32 parts start at a multiple of 4
//   [R x R f32 projection, row-major] | Q x K x (R / Q) f32 codebooks
//   [N f32 norms] | N x Q u8 codes, row-major
// The chunk length is 36 + pad + the sizes of the parts after the padding.
//
// Rows are rebuilt on every lookup: the chosen centroids are concatenated,
// rotated back by the projection (if any) and scaled by the row's norm (if
// any). Files are loaded as MmapQuantizedArray (mmap/), which maps the codes;
// this in-memory kind shares its lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chunks/chunk.h"
#include "chunks/storage/quantized/product_quantizer.h"
#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/table_memory.h"

namespace varn {

// The chunk's fields before the norms and codes, read here beside their
// writer (QuantizedRows::write_chunk): the quantizer (its projection and
// codebooks read, every size checked against what the file holds), whether
// per-row norms follow, and the number of rows. The reader then stands on
// the norms, or on the codes when there are none.
struct QuantizedChunkHead {
  ProductQuantizer quantizer;
  bool has_norms;
  uint64_t rows;
};
Result<QuantizedChunkHead> read_quantized_chunk_head(BufReader& r);

// What a similarity scan derives from a storage's codes on its first use and
// keeps while the storage lives (embeddings/quantized_scan.cc fills it): the
// codes regrouped in blocks of rows, and each row's inverse norm. A storage
// and its copies, which hold the same codes, share one.
struct QuantizedScanCache {
  std::once_flag once;
  TableMemory blocks;  // huge pages where the kernel gives them: fewer faults
  std::vector<float> inverse;
};

// The storage operations over a code matrix held anywhere: N rows of Q codes
// at `codes`, and optionally one norm per row. Borrows everything.
class QuantizedRows {
 public:
  QuantizedRows(const ProductQuantizer& quantizer, const uint8_t* codes, uint64_t rows,
                const float* norms, QuantizedScanCache* scan_cache = nullptr)
      : quantizer_(quantizer), codes_(codes), rows_(rows), norms_(norms), scan_cache_(scan_cache) {}

  Shape shape() const { return {rows_, quantizer_.reconstructed_len()}; }
  // An owned reconstruction of row `idx`.
  EmbeddingRow embedding(uint64_t idx) const;
  // Reconstructions of the selected rows, the projection applied to all of
  // them as one matrix product.
  Matrix embeddings(std::span<const uint64_t> rows) const;
  // Writes the reconstruction of row `idx` into `target` (R values), through
  // a buffer of the calling thread: nothing is allocated once it is warm.
  void row_into(uint64_t idx, const VecView& target) const;
  // Adds the reconstruction of row `idx` to `acc` (R values); nothing is
  // allocated once the calling thread has rebuilt a row of this length.
  void add_row_to(uint64_t idx, float* acc) const;
  // Adds the reconstructions of `rows` to `acc`. The scaled centroids are
  // summed first and the projection (if any) applied once to the sum, as
  // P (n1 r1 + n2 r2) = n1 P r1 + n2 P r2: an unknown word's n-gram rows
  // cost one matrix-vector product, not one each.
  void add_rows_to(std::span<const uint64_t> rows, float* acc) const;

  // A Format error naming the first code at or beyond K (the centroids per
  // subquantizer), which would choose no centroid. Codes are bytes, so with
  // K of 256 or more there is nothing to read.
  Status check_codes() const;

  // Writes the QuantizedArray chunk: the quantizer's projection (if any)
  // and codebooks, the norms (if any) and the codes, each straight from
  // where it lies (the codes in pieces of at most kPollBytes, the writer's
  // observer asked after each).
  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::QuantizedArray; }
  Status write_chunk(BufWriter& w) const;

 private:
  // The Q codes of row `idx`; faults unless idx < N.
  std::span<const uint8_t> codes_of(uint64_t idx) const;
  // The norm of row `idx` (1 without norms).
  float norm_of(uint64_t idx) const { return norms_ ? norms_[idx] : 1.0f; }
  void reconstruct(uint64_t idx, float* out) const;

  const ProductQuantizer& quantizer_;
  const uint8_t* codes_;
  uint64_t rows_;
  const float* norms_;  // nullptr: no norms
  QuantizedScanCache* scan_cache_;

 public:
  const ProductQuantizer& quantizer() const { return quantizer_; }
  // The N x Q codes and the N norms (nullptr: none), read in place.
  const uint8_t* codes() const { return codes_; }
  const float* norms() const { return norms_; }
  // The owner's scan cache; nullptr for rows that no storage keeps (a scan
  // then reads the codes as they lie).
  QuantizedScanCache* scan_cache() const { return scan_cache_; }
};

// The storage operations of a kind that owns a quantizer and its codes (in
// memory or mapped) and lends them as QuantizedRows: the owner supplies
// rows(), this base answers the rest through that view.
template <class Owner>
class QuantizedStorage {
 public:
  Shape shape() const { return view().shape(); }
  EmbeddingRow embedding(uint64_t idx) const { return view().embedding(idx); }
  Matrix embeddings(std::span<const uint64_t> idx) const { return view().embeddings(idx); }
  void add_row_to(uint64_t idx, float* acc) const { view().add_row_to(idx, acc); }
  void add_rows_to(std::span<const uint64_t> idx, float* acc) const {
    view().add_rows_to(idx, acc);
  }
  void row_into(uint64_t idx, const VecView& target) const { view().row_into(idx, target); }

  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::QuantizedArray; }
  // Writes the chunk, the codes straight from where they lie.
  Status write_chunk(BufWriter& w) const { return view().write_chunk(w); }

 private:
  QuantizedRows view() const { return static_cast<const Owner&>(*this).rows(); }
};

// A product-quantized matrix with its codes in memory.
class QuantizedArray : public QuantizedStorage<QuantizedArray> {
 public:
  // `codes` is an N x Q row-major code matrix; `norms`, when present, holds
  // N values. Faults when the sizes disagree.
  QuantizedArray(ProductQuantizer quantizer, std::vector<uint8_t> codes,
                 std::optional<std::vector<float>> norms);

  static constexpr std::string_view kKindName = "QuantizedArray";

  const ProductQuantizer& quantizer() const { return quantizer_; }

  // The codes and norms, read in place.
  QuantizedRows rows() const {
    return QuantizedRows(quantizer_, codes_.data(), codes_.size() / quantizer_.quantized_len(),
                         norms_ ? norms_->data() : nullptr, scan_cache_.get());
  }

 private:
  ProductQuantizer quantizer_;
  std::vector<uint8_t> codes_;
  std::optional<std::vector<float>> norms_;
  std::shared_ptr<QuantizedScanCache> scan_cache_ = std::make_shared<QuantizedScanCache>();
};

}  // namespace varn
