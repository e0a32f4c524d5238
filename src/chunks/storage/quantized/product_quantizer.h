// Product quantizer: rebuilds vectors from per-subquantizer byte codes.
//
// A vector of R values is split into Q subvectors of d = R / Q values. Each
// subquantizer i has a codebook of K centroids (K x d values); a row is stored
// as Q byte codes, code i choosing a centroid of subquantizer i. Rebuilding a
// row concatenates the chosen centroids and, when the quantizer carries a
// projection P (R x R, row-major), rotates the result back: v = P r.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chunks/storage/storage.h"
#include "error/error.h"

namespace varn {

// Checks the lengths read from a quantized matrix chunk before they size
// anything: a reconstructed length that is not a multiple of the quantized
// length is a format error. A quantized length of 0 cannot give a quantizer
// at all and is an internal fault (it would otherwise divide by zero).
Status check_quantizer_invariants(uint64_t quantized_len, uint64_t reconstructed_len);

class ProductQuantizer {
 public:
  // `codebooks` holds Q x K x d values, index (i * K + c) * d + k;
  // `projection`, when present, R x R values, element (j, i) at j * R + i.
  // Faults when Q, K or d is 0 or when a size does not match.
  ProductQuantizer(uint64_t quantizers, uint64_t centroids, uint64_t sub_len,
                   std::vector<float> codebooks, std::optional<std::vector<float>> projection);

  // Q: subquantizers, i.e. code bytes per row.
  uint64_t quantized_len() const { return quantizers_; }
  // R = Q x d: values per rebuilt row.
  uint64_t reconstructed_len() const { return quantizers_ * sub_len_; }
  // K: centroids per subquantizer.
  uint64_t centroids() const { return centroids_; }
  bool has_projection() const { return projection_.has_value(); }
  // The Q x K x d codebook values, index (i * K + c) * d + k.
  std::span<const float> codebooks() const { return codebooks_; }
  // The R x R projection, row-major; empty without one.
  std::span<const float> projection() const {
    return projection_ ? std::span<const float>(*projection_) : std::span<const float>();
  }

  // Rebuilds one row from its Q codes into `out` (R values). A code at or
  // beyond K is an internal fault.
  void reconstruct(std::span<const uint8_t> codes, float* out) const;
  std::vector<float> reconstruct(std::span<const uint8_t> codes) const;

  // Rebuilds an M x Q code matrix (row-major, M = codes.size() / Q) into an
  // M x R matrix; the projection is applied as one matrix product over all
  // rows. Each row equals `reconstruct` of its codes up to the rounding of
  // a different summation order.
  Matrix reconstruct_batch(std::span<const uint8_t> codes) const;

  // Adds `scale` times the centroids chosen by one row of Q codes to `acc`
  // (R values), without the projection. A code at or beyond K is an
  // internal fault.
  void add_centroids(const uint8_t* codes, float scale, float* acc) const;
  // Adds scales[r] times the centroids chosen by codes[r] (Q codes each) to
  // `acc` (R values), for each of the n rows, without the projection: the
  // same additions, in the same order for every value, as add_centroids
  // row after row, but a subquantizer at a time, its part of `acc` held in
  // registers while every row's centroid is added to it. A code at or beyond
  // K is an internal fault.
  void add_centroids_of_rows(const uint8_t* const* codes, const float* scales, size_t n,
                             float* acc) const;
  // out = P r (R values each); requires a projection.
  void project(const float* r, float* out) const;

  // What a similarity scan over the codes needs, computed on first use (in
  // a thread-safe way) and kept: whether the projection is a rotation, and
  // the squared norms of the centroids.
  struct ScanTables {
    // Without a projection, or with one that is a rotation times a scale s
    // (P^T P = s^2 I): |P r| = s |r| and q . P r = (P^T q) . r, so a row's
    // cosine with a query comes from per-subquantizer sums.
    bool rotation = false;
    float scale = 1.0f;
    // Q x K: |centroid c of subquantizer i|^2 at i * K + c.
    std::vector<float> centroid_squares;
  };
  const ScanTables& scan_tables() const;

 private:
  // Concatenates the centroids chosen by one row of codes into `out`.
  void concat_centroids(const uint8_t* codes, float* out) const;
  // Faults unless every code of the row is below K.
  void check_codes(const uint8_t* codes) const;

  uint64_t quantizers_;
  uint64_t centroids_;
  uint64_t sub_len_;
  std::vector<float> codebooks_;
  std::optional<std::vector<float>> projection_;
  // Shared by copies, which hold the same codebooks and projection.
  struct LazyTables;
  std::shared_ptr<LazyTables> tables_;
};

}  // namespace varn
