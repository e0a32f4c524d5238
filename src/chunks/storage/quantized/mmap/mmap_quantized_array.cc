#include "chunks/storage/quantized/mmap/mmap_quantized_array.h"

#include <string>

#include "chunks/chunk.h"
#include "io/coding.h"

namespace varn {

Result<MmapQuantizedArray> MmapQuantizedArray::mmap_chunk(BufReader& r) {
  VARN_TRY_ASSIGN(QuantizedChunkHead head, read_quantized_chunk_head(r));
  const uint64_t rows = head.rows;
  const uint64_t q = head.quantizer.quantized_len();
  ProductQuantizer quantizer = std::move(head.quantizer);
  const bool norms_flag = head.has_norms;

  // The norms (one per row, as many as the rows of the matrix) are mapped
  // like the codes: loading reads the codebooks and the projection only.
  std::optional<Mapping> norms;
  if (norms_flag) {
    uint64_t norm_bytes;
    if (!checked_mul(rows, sizeof(float), norm_bytes)) {
      return Error::read_error(
          "Cannot read norms",
          IoError::custom(IoError::Kind::InvalidData,
                          std::to_string(rows) + " values do not fit in 64 bits"));
    }
    VARN_TRY(ensure_remaining(r, norm_bytes, "Cannot read norms"));
    const uint64_t at = r.position();
    // Padded chunks keep every f32 array on a 4-byte boundary of the file,
    // and the mapping starts on a page: the values are aligned.
    if (at % alignof(float) != 0) {
      return Error::read_error(
          "Cannot read norms",
          IoError::custom(IoError::Kind::InvalidData,
                          "norms at offset " + std::to_string(at) + " are not aligned to 4 bytes"));
    }
    VARN_TRY_ASSIGN_READ(norms, Mapping::map(r.fd(), at, norm_bytes), "Cannot read norms");
    VARN_TRY(skip_bytes(r, norm_bytes, "Cannot read norms"));
  }

  const uint64_t start = r.position();
  uint64_t code_bytes;
  if (!checked_mul(rows, q, code_bytes)) {
    return Error::read_error(
        "Cannot memory map quantized embedding matrix",
        IoError::custom(IoError::Kind::InvalidData, "code matrix of " + std::to_string(rows) +
                                                        " x " + std::to_string(q) +
                                                        " bytes does not fit in 64 bits"));
  }
  // The mapping refuses a range that reaches past the end of the file.
  VARN_TRY_ASSIGN_READ(Mapping mapped, Mapping::map(r.fd(), start, code_bytes),
                       "Cannot memory map quantized embedding matrix");
  MmapQuantizedArray array(std::move(quantizer), std::move(mapped), std::move(norms));
  VARN_TRY(skip_bytes(r, code_bytes, "Cannot skip quantized embedding matrix"));
  return array;
}

}  // namespace varn
