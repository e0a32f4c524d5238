/*
 * Turns byte codes back into vectors: the constructor checks the array sizes once, and the later
 * pointer arithmetic relies on those checks. Codes pass a range check, then the gather templates
 * copy or accumulate the chosen centroids, and a projection, when present, multiplies the
 * concatenated result. Single rows, batches and plain accumulation share that path up to the
 * projection, which accumulation leaves to its caller. The codebooks and projection stay unchanged
 * after construction; the one piece of state filled later is the scan tables, computed under a
 * once flag that copies share.
 */
#include "chunks/storage/quantized/product_quantizer.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "util/fault.h"

#ifdef VARN_HAVE_EIGEN
#include <Eigen/Core>
#endif

namespace varn {

// The zero test has to come before the modulo. For example, 300 values over 150 codes pass with
// subvectors of 2, while 300 over 7 leave a remainder of 6 and give an error. A reconstructed
// length of 0 passes here and is caught by the constructor, as its subvector length is then 0.
Status check_quantizer_invariants(uint64_t quantized_len, uint64_t reconstructed_len) {
  if (quantized_len == 0) {
    fault("Attempted to construct a product quantizer with a quantized embedding length of 0.");
  }
  if (reconstructed_len % quantized_len != 0) {
    return Error::format("Reconstructed embedding length (" + std::to_string(reconstructed_len) +
                         ") not a multiple of the quantized embedding length: (" +
                         std::to_string(quantized_len) + ")");
  }
  return Status::success();
}

// A once_flag can be neither copied nor moved, so it lives behind a shared pointer to keep the
// quantizer itself copyable and movable.
struct ProductQuantizer::LazyTables {
  std::once_flag once;
  ScanTables tables;
};

ProductQuantizer::ProductQuantizer(uint64_t quantizers, uint64_t centroids, uint64_t sub_len,
                                   std::vector<float> codebooks,
                                   std::optional<std::vector<float>> projection)
    : quantizers_(quantizers),
      centroids_(centroids),
      sub_len_(sub_len),
      codebooks_(std::move(codebooks)),
      projection_(std::move(projection)),
      tables_(std::make_shared<LazyTables>()) {
  if (quantizers_ == 0 || centroids_ == 0 || sub_len_ == 0) {
    fault("Attempted to construct a product quantizer without quantizers.");
  }
  // The product is checked at each step because a wrapped value could match a short vector: 2^32
  // quantizers times 2^32 centroids wraps to 0, which an empty codebook would satisfy.
  uint64_t values;
  if (__builtin_mul_overflow(quantizers_, centroids_, &values) ||
      __builtin_mul_overflow(values, sub_len_, &values)) {
    fault("Codebook size of a product quantizer does not fit in 64 bits");
  }
  fault_unless_equal(codebooks_.size(), values,
                     "Codebooks must hold quantizers x centroids x subvector length values");
  if (projection_) {
    // R <= Q x K x d, which fits; R x R may not.
    uint64_t r = reconstructed_len();
    uint64_t square;
    if (__builtin_mul_overflow(r, r, &square)) {
      fault("Projection size of a product quantizer does not fit in 64 bits");
    }
    fault_unless_equal(projection_->size(), square,
                       "Projection must be a square matrix of the reconstructed length");
  }
}

namespace {

// out[i * D + k] (+)= scale * centroid k of subquantizer i chosen by codes[i],
// for subvectors of D values known at compile time (the inner loop unrolls
// and vectorizes) or, with D = 0, of `d` values.
template <size_t D, bool kAdd>
void gather_centroids(const float* codebooks, uint64_t q, uint64_t k, uint64_t d,
                      const uint8_t* codes, float scale, float* out) {
  const uint64_t len = D == 0 ? d : D;
  for (uint64_t i = 0; i < q; ++i) {
    // With k = 256 and len = 2, code 5 of subquantizer 3 selects centroid 3 * 256 + 5 = 773, at
    // float offset 1546; its two values land at out[6] and out[7].
    const float* centroid = codebooks + (i * k + codes[i]) * len;
    float* part = out + i * len;
    for (uint64_t j = 0; j < len; ++j) {
      if constexpr (kAdd) {
        part[j] += scale * centroid[j];
      } else {
        // Plain copying ignores `scale` and overwrites, so `out` needs no initial contents.
        part[j] = centroid[j];
      }
    }
  }
}

template <bool kAdd>
void gather(const float* codebooks, uint64_t q, uint64_t k, uint64_t d, const uint8_t* codes,
            float scale, float* out) {
  // The runtime length picks a compile-time one; lengths without a case, such as 7 or 12, take the
  // generic loop and give the same values.
  switch (d) {
    case 1: return gather_centroids<1, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 2: return gather_centroids<2, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 3: return gather_centroids<3, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 4: return gather_centroids<4, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 5: return gather_centroids<5, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 6: return gather_centroids<6, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 8: return gather_centroids<8, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 10: return gather_centroids<10, kAdd>(codebooks, q, k, d, codes, scale, out);
    default: return gather_centroids<0, kAdd>(codebooks, q, k, d, codes, scale, out);
  }
}

}  // namespace

void ProductQuantizer::check_codes(const uint8_t* codes) const {
  // Codes are bytes: with 256 centroids or more every code is one.
  if (centroids_ >= 256) return;
  // An unchecked code would read a wrong centroid without any sign of it: with 16 centroids, code
  // 20 of subquantizer 0 would land on centroid 4 of subquantizer 1, and in the last subquantizer
  // it would run past the codebooks.
  for (uint64_t i = 0; i < quantizers_; ++i) {
    uint64_t c = codes[i];
    if (c >= centroids_) {
      fault("Code " + std::to_string(c) + " of subquantizer " + std::to_string(i) +
            " is out of range for a codebook of " + std::to_string(centroids_) + " centroids");
    }
  }
}

void ProductQuantizer::concat_centroids(const uint8_t* codes, float* out) const {
  check_codes(codes);
  gather<false>(codebooks_.data(), quantizers_, centroids_, sub_len_, codes, 1.0f, out);
}

// The whole row is checked before the first addition to `acc`.
void ProductQuantizer::add_centroids(const uint8_t* codes, float scale, float* acc) const {
  check_codes(codes);
  gather<true>(codebooks_.data(), quantizers_, centroids_, sub_len_, codes, scale, acc);
}

// `out` must not overlap `r`: both variants write results while input values are still being read.
void ProductQuantizer::project(const float* r, float* out) const {
  if (!projection_) fault("A product quantizer without a projection has nothing to project with");
  const size_t r_len = reconstructed_len();
  const float* p = projection_->data();
#ifdef VARN_HAVE_EIGEN
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajor> pm(p, r_len, r_len);
  Eigen::Map<const Eigen::VectorXf> rv(r, r_len);
  Eigen::Map<Eigen::VectorXf> vv(out, r_len);
  vv.noalias() = pm * rv;
#else
  for (size_t j = 0; j < r_len; ++j) {
    float sum = 0.0f;
    for (size_t i = 0; i < r_len; ++i) sum += p[j * r_len + i] * r[i];
    out[j] = sum;
  }
#endif
}

// Concurrent first callers wait until one of them has filled the tables. If an allocation throws,
// the flag stays unset and the next call computes everything again.
const ProductQuantizer::ScanTables& ProductQuantizer::scan_tables() const {
  std::call_once(tables_->once, [&] {
    ScanTables& t = tables_->tables;
    t.centroid_squares.resize(quantizers_ * centroids_);
    for (uint64_t c = 0; c < quantizers_ * centroids_; ++c) {
      const float* centroid = codebooks_.data() + c * sub_len_;
      // Squares are summed in double and narrowed once, which keeps rounding error from building
      // up over the subvector.
      double square = 0.0;
      for (uint64_t k = 0; k < sub_len_; ++k) square += double{centroid[k]} * centroid[k];
      t.centroid_squares[c] = static_cast<float>(square);
    }
    if (!projection_) {
      t.rotation = true;
      return;
    }
    // P^T P = s^2 I, to float precision: the Gram matrix of P's columns.
    const size_t r_len = reconstructed_len();
    const float* p = projection_->data();
    std::vector<double> gram(r_len * r_len, 0.0);
    // Each row of P adds its outer product to the Gram matrix, so P is read in memory order. The
    // work grows with the cube of the length: 300 values mean 27 million multiply-adds, paid once.
    for (size_t row = 0; row < r_len; ++row) {
      const float* pr = p + row * r_len;
      for (size_t i = 0; i < r_len; ++i) {
        const double pi = pr[i];
        double* g = gram.data() + i * r_len;
        for (size_t j = 0; j < r_len; ++j) g[j] += pi * pr[j];
      }
    }
    double trace = 0.0;
    for (size_t i = 0; i < r_len; ++i) trace += gram[i * r_len + i];
    // The mean of the diagonal estimates s^2. A rotation scaled by 2 has 4 in every diagonal
    // place, so the mean is 4 and the scale becomes 2.
    const double square = trace / static_cast<double>(r_len);
    // An all-zero matrix would pass the comparison below with a tolerance of 0, so a positive mean
    // is required first.
    bool rotation = std::isfinite(square) && square > 0.0;
    for (size_t i = 0; rotation && i < r_len; ++i) {
      for (size_t j = 0; j < r_len; ++j) {
        const double want = i == j ? square : 0.0;
        // The tolerance is relative to s^2, so scaling P doesn't change the verdict. The negated
        // form also rejects NaN, for which every ordered comparison is false.
        if (!(std::abs(gram[i * r_len + j] - want) <= 1e-4 * square)) {
          rotation = false;
          break;
        }
      }
    }
    t.rotation = rotation;
    t.scale = rotation ? static_cast<float>(std::sqrt(square)) : 1.0f;
  });
  return tables_->tables;
}

void ProductQuantizer::reconstruct(std::span<const uint8_t> codes, float* out) const {
  fault_unless_equal(codes.size(), quantizers_, "A row must have one code per subquantizer");
  const size_t r_len = reconstructed_len();
  if (!projection_) {
    concat_centroids(codes.data(), out);
    return;
  }
  // The projection can't work in place, so the concatenated centroids need a buffer of their own.
  std::vector<float> concat(r_len);
  concat_centroids(codes.data(), concat.data());
  project(concat.data(), out);
}

std::vector<float> ProductQuantizer::reconstruct(std::span<const uint8_t> codes) const {
  std::vector<float> out(reconstructed_len());
  reconstruct(codes, out.data());
  return out;
}

Matrix ProductQuantizer::reconstruct_batch(std::span<const uint8_t> codes) const {
  fault_unless_equal(codes.size() % quantizers_, 0,
                     "A code matrix must have one code per subquantizer in every row");
  const size_t m = codes.size() / quantizers_;
  const size_t r_len = reconstructed_len();
  Matrix concat(m, r_len);
  for (size_t row = 0; row < m; ++row) {
    concat_centroids(codes.data() + row * quantizers_, concat.row(row));
  }
  // Without a projection the concatenated rows are already the result; an empty batch returns here
  // with 0 rows.
  if (!projection_ || m == 0) return concat;
  Matrix out(m, r_len);
  const float* p = projection_->data();
#ifdef VARN_HAVE_EIGEN
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajor> pm(p, r_len, r_len);
  Eigen::Map<const RowMajor> xm(concat.data(), m, r_len);
  Eigen::Map<RowMajor> ym(out.data(), m, r_len);
  // Vectors are rows here, so v = P r becomes its transpose, r^T P^T, for all rows at once.
  ym.noalias() = xm * pm.transpose();
#else
  for (size_t row = 0; row < m; ++row) {
    const float* x = concat.row(row);
    float* y = out.row(row);
    for (size_t j = 0; j < r_len; ++j) {
      float sum = 0.0f;
      for (size_t i = 0; i < r_len; ++i) sum += p[j * r_len + i] * x[i];
      y[j] = sum;
    }
  }
#endif
  return out;
}

}  // namespace varn
