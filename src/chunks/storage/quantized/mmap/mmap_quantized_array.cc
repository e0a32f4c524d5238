#include "chunks/storage/quantized/mmap/mmap_quantized_array.h"

#include <string>

#include "chunks/chunk.h"
#include "io/coding.h"

namespace varn {

namespace {

// Reads `count` f32 values, refusing a count whose bytes overflow or exceed
// what the file still holds before allocating for it.
Result<std::vector<float>> read_f32s(BufReader& r, uint64_t count, std::string_view desc) {
  uint64_t bytes;
  if (!checked_mul(count, sizeof(float), bytes)) {
    return Error::read_error(desc, IoError::custom(IoError::Kind::InvalidData,
                                                   std::to_string(count) +
                                                       " values do not fit in 64 bits"));
  }
  VARN_TRY(ensure_remaining(r, bytes, desc));
  std::vector<float> values(static_cast<size_t>(count));
  if (count == 0) return values;  // an empty vector has no buffer to read into
  if (auto err = r.read_exact(values.data(), static_cast<size_t>(bytes))) {
    return Error::read_error(desc, *err);
  }
  return values;
}

}  // namespace

Result<MmapQuantizedArray> MmapQuantizedArray::mmap_chunk(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::QuantizedArray));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read quantized embedding matrix chunk length"));
  VARN_TRY_ASSIGN(uint32_t projection_flag,
                  read_le<uint32_t>(r, "Cannot read quantized embedding matrix projection"));
  VARN_TRY_ASSIGN(uint32_t norms_flag,
                  read_le<uint32_t>(r, "Cannot read quantized embedding matrix norms"));
  VARN_TRY_ASSIGN(uint32_t quantized_len, read_le<uint32_t>(r, "Cannot read quantized embedding length"));
  VARN_TRY_ASSIGN(uint32_t reconstructed_len,
                  read_le<uint32_t>(r, "Cannot read reconstructed embedding length"));
  VARN_TRY_ASSIGN(uint32_t centroids, read_le<uint32_t>(r, "Cannot read number of subquantizers"));
  VARN_TRY_ASSIGN(uint64_t rows, read_le<uint64_t>(r, "Cannot read number of quantized embeddings"));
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
    return Error::read_error("Cannot read subquantizer",
                             IoError::custom(IoError::Kind::InvalidData,
                                             "codebook size does not fit in 64 bits"));
  }
  VARN_TRY_ASSIGN(std::vector<float> codebooks,
                  read_f32s(r, codebook_values, "Cannot read subquantizer"));
  ProductQuantizer quantizer(q, centroids, sub_len, std::move(codebooks), std::move(projection));

  // The norms (one per row, as many as the rows of the matrix) are mapped
  // like the codes: loading reads the codebooks and the projection only.
  std::optional<Mapping> norms;
  if (norms_flag != 0) {
    uint64_t norm_bytes;
    if (!checked_mul(rows, sizeof(float), norm_bytes)) {
      return Error::read_error("Cannot read norms",
                               IoError::custom(IoError::Kind::InvalidData,
                                               std::to_string(rows) +
                                                   " values do not fit in 64 bits"));
    }
    VARN_TRY(ensure_remaining(r, norm_bytes, "Cannot read norms"));
    const uint64_t at = r.position();
    // Padded chunks keep every f32 array on a 4-byte boundary of the file,
    // and the mapping starts on a page: the values are aligned.
    if (at % alignof(float) != 0) {
      return Error::read_error("Cannot read norms",
                               IoError::custom(IoError::Kind::InvalidData,
                                               "norms at offset " + std::to_string(at) +
                                                   " are not aligned to 4 bytes"));
    }
    auto mapped_norms = Mapping::map(r.fd(), at, norm_bytes);
    if (auto* err = std::get_if<IoError>(&mapped_norms)) {
      return Error::read_error("Cannot read norms", *err);
    }
    norms = std::move(std::get<Mapping>(mapped_norms));
    VARN_TRY(skip_bytes(r, norm_bytes, "Cannot read norms"));
  }

  const uint64_t start = r.position();
  uint64_t code_bytes;
  if (!checked_mul(rows, q, code_bytes)) {
    return Error::read_error("Cannot memory map quantized embedding matrix",
                             IoError::custom(IoError::Kind::InvalidData,
                                             "code matrix of " + std::to_string(rows) + " x " +
                                                 std::to_string(q) +
                                                 " bytes does not fit in 64 bits"));
  }
  // The mapping refuses a range that reaches past the end of the file.
  auto mapped = Mapping::map(r.fd(), start, code_bytes);
  if (auto* err = std::get_if<IoError>(&mapped)) {
    return Error::read_error("Cannot memory map quantized embedding matrix", *err);
  }
  MmapQuantizedArray array(std::move(quantizer), std::move(std::get<Mapping>(mapped)),
                           std::move(norms));
  VARN_TRY(skip_bytes(r, code_bytes, "Cannot skip quantized embedding matrix"));
  return array;
}

}  // namespace varn
