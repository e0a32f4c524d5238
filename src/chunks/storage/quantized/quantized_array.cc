#include "chunks/storage/quantized/quantized_array.h"

#include <algorithm>
#include <limits>
#include <string>

#include "io/coding.h"
#include "util/fault.h"

namespace varn {

std::span<const uint8_t> QuantizedRows::codes_of(uint64_t idx) const {
  check_row(idx, rows_);
  const uint64_t q = quantizer_.quantized_len();
  return {codes_ + idx * q, static_cast<size_t>(q)};
}

void QuantizedRows::reconstruct(uint64_t idx, float* out) const {
  quantizer_.reconstruct(codes_of(idx), out);
  if (norms_) {
    const float norm = norms_[idx];
    const uint64_t r = quantizer_.reconstructed_len();
    for (uint64_t j = 0; j < r; ++j) out[j] *= norm;
  }
}

EmbeddingRow QuantizedRows::embedding(uint64_t idx) const {
  std::vector<float> out(quantizer_.reconstructed_len());
  reconstruct(idx, out.data());
  return EmbeddingRow::owned(std::move(out));
}

namespace {

// A buffer of at least `len` values for the calling thread, kept for its
// next rows: summing an unknown word's rows allocates nothing once warm.
float* scratch(size_t len) {
  thread_local std::vector<float> buffer;
  if (buffer.size() < len) buffer.resize(len);
  return buffer.data();
}

}  // namespace

void QuantizedRows::row_into(uint64_t idx, const VecView& target) const {
  const size_t r_len = quantizer_.reconstructed_len();
  fault_unless_equal(target.len, r_len, "A row is written into a target of its length");
  float* row = scratch(r_len);
  reconstruct(idx, row);
  target.assign(row);
}

void QuantizedRows::add_row_to(uint64_t idx, float* acc) const {
  const uint64_t one[] = {idx};
  add_rows_to(one, acc);
}

void QuantizedRows::add_rows_to(std::span<const uint64_t> rows, float* acc) const {
  const ProductQuantizer& pq = quantizer_;
  const size_t r_len = pq.reconstructed_len();
  // Without a projection the scaled centroids go straight into `acc`; with
  // one they are summed apart and rotated back once.
  float* sum = acc;
  if (pq.has_projection()) {
    sum = scratch(2 * r_len);
    std::fill(sum, sum + r_len, 0.0f);
  }
  // The rows of a word are scattered over the matrix: ask for all their codes
  // and norms first, so that the misses overlap instead of coming one by one.
  const uint64_t q = pq.quantized_len();
  for (uint64_t idx : rows) {
    if (idx >= rows_) continue;  // codes_of reports it below
    const uint8_t* codes = codes_ + idx * q;
    for (uint64_t b = 0; b < q; b += 64) __builtin_prefetch(codes + b);
    __builtin_prefetch(codes + q - 1);
    if (norms_) __builtin_prefetch(norms_ + idx);
  }
  // The rows a block at a time (each value's additions in row order), every
  // row's centroids added to one subquantizer's values at a time.
  constexpr size_t kBlock = 64;
  const uint8_t* codes[kBlock];
  float scales[kBlock];
  for (size_t first = 0; first < rows.size(); first += kBlock) {
    const size_t n = std::min(kBlock, rows.size() - first);
    for (size_t r = 0; r < n; ++r) {
      codes[r] = codes_of(rows[first + r]).data();
      scales[r] = norm_of(rows[first + r]);
    }
    pq.add_centroids_of_rows(codes, scales, n, sum);
  }
  if (pq.has_projection()) {
    float* rotated = sum + r_len;
    pq.project(sum, rotated);
    for (size_t j = 0; j < r_len; ++j) acc[j] += rotated[j];
  }
}

Status QuantizedRows::check_codes() const {
  const uint64_t q = quantizer_.quantized_len(), k = quantizer_.centroids();
  if (k >= 256) return Status::success();
  const uint64_t n = rows_ * q;
  for (uint64_t b = 0; b < n; ++b) {
    if (codes_[b] >= k) {
      return Error::format("Code " + std::to_string(codes_[b]) + " of row " +
                           std::to_string(b / q) + ", subquantizer " + std::to_string(b % q) +
                           ", chooses no centroid of a codebook of " + std::to_string(k));
    }
  }
  return Status::success();
}

Matrix QuantizedRows::embeddings(std::span<const uint64_t> rows) const {
  const uint64_t q = quantizer_.quantized_len();
  // Gather the selected code rows, checking every index before any
  // reconstruction.
  std::vector<uint8_t> codes(rows.size() * q);
  for (size_t k = 0; k < rows.size(); ++k) {
    std::span<const uint8_t> row = codes_of(rows[k]);
    std::copy(row.begin(), row.end(), codes.begin() + static_cast<ptrdiff_t>(k * q));
  }
  Matrix out = quantizer_.reconstruct_batch(codes);
  if (norms_) {
    for (size_t k = 0; k < rows.size(); ++k) {
      const float norm = norms_[rows[k]];
      float* row = out.row(k);
      for (size_t j = 0; j < out.cols(); ++j) row[j] *= norm;
    }
  }
  return out;
}

namespace {

// Reads `count` f32 values, refusing a count whose bytes overflow or exceed
// what the file still holds before allocating for it.
Result<std::vector<float>> read_f32s(BufReader& r, uint64_t count, std::string_view desc) {
  uint64_t bytes;
  if (!checked_mul(count, sizeof(float), bytes)) {
    return Error::read_error(
        desc, IoError::custom(IoError::Kind::InvalidData,
                              std::to_string(count) + " values do not fit in 64 bits"));
  }
  VARN_TRY(ensure_remaining(r, bytes, desc));
  std::vector<float> values(static_cast<size_t>(count));
  if (count == 0) return values;  // an empty vector has no buffer to read into
  VARN_TRY_READ(r.read_exact(values.data(), static_cast<size_t>(bytes)), desc);
  return values;
}

// A count of the quantizer as the u32 field it is stored in.
Result<uint32_t> u32_field(uint64_t value, std::string_view desc) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    return Error::write_error(desc,
                              IoError::custom(IoError::Kind::InvalidInput,
                                              std::to_string(value) + " does not fit in 32 bits"));
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

Status QuantizedRows::write_chunk(BufWriter& w) const {
  const ProductQuantizer& pq = quantizer_;
  VARN_TRY_ASSIGN(uint32_t q,
                  u32_field(pq.quantized_len(), "Cannot write quantized embedding length"));
  VARN_TRY_ASSIGN(uint32_t r,
                  u32_field(pq.reconstructed_len(), "Cannot write reconstructed embedding length"));
  VARN_TRY_ASSIGN(uint32_t k, u32_field(pq.centroids(), "Cannot write number of centroids"));
  // Every part is in memory (or mapped) already, so its size fits.
  const std::span<const float> projection = pq.projection();
  const std::span<const float> codebooks = pq.codebooks();
  const uint64_t projection_bytes = projection.size() * sizeof(float);
  const uint64_t codebook_bytes = codebooks.size() * sizeof(float);
  const uint64_t norms_bytes = norms_ ? rows_ * sizeof(float) : 0;
  const uint64_t code_bytes = rows_ * q;

  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(ChunkIdentifier::QuantizedArray),
                              "Cannot write quantized embedding matrix chunk identifier"));
  // The f32 parts follow 44 bytes after this position, which keeps its
  // residue modulo 4.
  VARN_TRY_ASSIGN(uint64_t pos,
                  writer_position(w, "Cannot get file position for computing padding"));
  const uint64_t pad = padding(pos, sizeof(float));
  VARN_TRY(
      write_le<uint64_t>(w, 36 + pad + projection_bytes + codebook_bytes + norms_bytes + code_bytes,
                         "Cannot write quantized embedding matrix chunk length"));
  VARN_TRY(write_le<uint32_t>(w, pq.has_projection() ? 1 : 0,
                              "Cannot write quantized embedding matrix projection"));
  VARN_TRY(write_le<uint32_t>(w, norms_ ? 1 : 0, "Cannot write quantized embedding matrix norms"));
  VARN_TRY(write_le<uint32_t>(w, q, "Cannot write quantized embedding length"));
  VARN_TRY(write_le<uint32_t>(w, r, "Cannot write reconstructed embedding length"));
  VARN_TRY(write_le<uint32_t>(w, k, "Cannot write number of centroids"));
  VARN_TRY(write_le<uint64_t>(w, rows_, "Cannot write number of quantized embeddings"));
  VARN_TRY(write_le<uint32_t>(w, TypeId<uint8_t>::value,
                              "Cannot write quantized embedding matrix code type identifier"));
  VARN_TRY(write_le<uint32_t>(w, TypeId<float>::value,
                              "Cannot write quantized embedding matrix value type identifier"));
  VARN_TRY(write_padding(w, pad));
  VARN_TRY(write_bytes(w, projection.data(), projection_bytes, "Cannot write projection matrix"));
  VARN_TRY(write_bytes(w, codebooks.data(), codebook_bytes, "Cannot write subquantizer codebooks"));
  if (norms_) VARN_TRY(write_bytes(w, norms_, norms_bytes, "Cannot write norms"));
  VARN_TRY(write_bytes(w, codes_, code_bytes, "Cannot write quantized embedding matrix"));
  return Status::success();
}

Result<QuantizedChunkHead> read_quantized_chunk_head(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::QuantizedArray));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read quantized embedding matrix chunk length"));
  VARN_TRY_ASSIGN(uint32_t projection_flag,
                  read_le<uint32_t>(r, "Cannot read quantized embedding matrix projection"));
  VARN_TRY_ASSIGN(uint32_t norms_flag,
                  read_le<uint32_t>(r, "Cannot read quantized embedding matrix norms"));
  VARN_TRY_ASSIGN(uint32_t quantized_len,
                  read_le<uint32_t>(r, "Cannot read quantized embedding length"));
  VARN_TRY_ASSIGN(uint32_t reconstructed_len,
                  read_le<uint32_t>(r, "Cannot read reconstructed embedding length"));
  VARN_TRY_ASSIGN(uint32_t centroids, read_le<uint32_t>(r, "Cannot read number of subquantizers"));
  VARN_TRY_ASSIGN(uint64_t rows,
                  read_le<uint64_t>(r, "Cannot read number of quantized embeddings"));
  VARN_TRY(check_quantizer_invariants(quantized_len, reconstructed_len));
  VARN_TRY(ensure_data_type<uint8_t>(r));
  VARN_TRY(ensure_data_type<float>(r));
  VARN_TRY(skip_padding(r, sizeof(float)));

  const uint64_t q = quantized_len;
  const uint64_t len = reconstructed_len;
  const uint64_t sub_len = len / q;

  std::optional<std::vector<float>> projection;
  if (projection_flag != 0) {
    VARN_TRY_ASSIGN(projection, read_f32s(r, len * len, "Cannot read projection matrix"));
  }

  // Q x K x d: Q and K are below 2^32 and d <= R < 2^32, so the product may
  // overflow 64 bits; read_f32s then refuses its byte size.
  uint64_t codebook_values;
  if (!checked_mul(q, centroids, codebook_values) ||
      !checked_mul(codebook_values, sub_len, codebook_values)) {
    return Error::read_error(
        "Cannot read subquantizer",
        IoError::custom(IoError::Kind::InvalidData, "codebook size does not fit in 64 bits"));
  }
  VARN_TRY_ASSIGN(std::vector<float> codebooks,
                  read_f32s(r, codebook_values, "Cannot read subquantizer"));
  return QuantizedChunkHead{
      ProductQuantizer(q, centroids, sub_len, std::move(codebooks), std::move(projection)),
      norms_flag != 0, rows};
}

QuantizedArray::QuantizedArray(ProductQuantizer quantizer, std::vector<uint8_t> codes,
                               std::optional<std::vector<float>> norms)
    : quantizer_(std::move(quantizer)), codes_(std::move(codes)), norms_(std::move(norms)) {
  const uint64_t q = quantizer_.quantized_len();
  fault_unless_equal(codes_.size() % q, 0,
                     "Quantized codes must have one code per subquantizer in every row");
  if (norms_) {
    fault_unless_equal(norms_->size(), codes_.size() / q,
                       "Quantized matrix and norms must have the same number of rows");
  }
}

}  // namespace varn
