#include "chunks/storage/quantized/quantized_array.h"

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

void QuantizedRows::add_row_to(uint64_t idx, float* acc) const {
  std::vector<float> row(quantizer_.reconstructed_len());
  reconstruct(idx, row.data());
  for (size_t j = 0; j < row.size(); ++j) acc[j] += row[j];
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
