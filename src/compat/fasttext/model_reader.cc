/*
 * Takes a fastText binary apart in sequence, each function starting where the reader stands and
 * consuming its own fields. The reader's position is the one link between them, so calls must
 * follow the file's layout, and values of no interest are still read to move past them. A
 * truncated field gives an error that names it, while a variant the conversion cannot handle gives
 * a format error. The matrix shape is checked before memory is requested for it.
 */
#include "compat/fasttext/model_reader.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "compat/fasttext/delimited.h"
#include "io/coding.h"

namespace varn {

namespace {

// The smallest entry: an empty word's 0 byte, the frequency and the type.
constexpr uint64_t kMinEntryBytes = 1 + 8 + 1;

constexpr const char* kReadEmbeddings = "Cannot read embeddings";

}  // namespace

Status read_fasttext_header(BufReader& r) {
  VARN_TRY_ASSIGN(uint32_t magic, read_le<uint32_t>(r, "Cannot fastText read magic"));
  if (magic != kFastTextMagic) {
    return Error::format("Expected " + std::to_string(kFastTextMagic) +
                         " as magic, got: " + std::to_string(magic));
  }
  VARN_TRY_ASSIGN(uint32_t version, read_le<uint32_t>(r, "Cannot read fastText version"));
  // Older versions pass, down to 0; just those above the maximum are refused.
  if (version > kFastTextMaxVersion) {
    return Error::format("Expected " + std::to_string(kFastTextMaxVersion) +
                         " as version, got: " + std::to_string(version));
  }
  return Status::success();
}

Result<WordList> read_vocab_words(BufReader& r, bool lossy) {
  VARN_TRY_ASSIGN(uint32_t size, read_le<uint32_t>(r, "Cannot read vocabulary size"));
  VARN_TRY(read_le<uint32_t>(r, "Cannot read number of words"));
  VARN_TRY_ASSIGN(uint32_t labels, read_le<uint32_t>(r, "Cannot read number of labels"));
  if (labels != 0) return Error::format("fastText prediction models are not supported");
  VARN_TRY(read_le<uint64_t>(r, "Cannot read number of tokens"));
  VARN_TRY_ASSIGN(int64_t pruned, read_le<int64_t>(r, "Cannot read pruned vocabulary size"));
  // A negative size stands for "not pruned", so 0 is refused too.
  if (pruned >= 0) return Error::format("Pruned vocabularies are not supported");

  WordList words;
  // At 10 bytes or more per entry, the bytes left limit how many entries can follow: 1000 bytes
  // hold at most 100, whatever the count claims.
  words.reserve(bounded_reservation(r, size, kMinEntryBytes), 0);
  for (uint32_t i = 0; i < size; ++i) {
    VARN_TRY_ASSIGN(std::string word, read_delimited_string(r, 0, lossy));
    VARN_TRY(read_le<uint64_t>(r, "Cannot read word frequency"));
    VARN_TRY_ASSIGN(uint8_t type, read_le<uint8_t>(r, "Cannot read entry type"));
    if (type != 0) return Error::format("Non-word entry");
    // File order matters: word i owns row i of the matrix.
    words.push_back(word);
  }
  return words;
}

Status read_quantization_flag(BufReader& r) {
  VARN_TRY_ASSIGN(uint8_t quantized, read_le<uint8_t>(r, "Cannot read quantization information"));
  // Values other than 1 count as unquantized.
  if (quantized == 1) return Error::format("Quantized fastText models are not supported");
  return Status::success();
}

Result<MatrixExtent> read_matrix_extent(BufReader& r) {
  VARN_TRY_ASSIGN(uint64_t rows, read_le<uint64_t>(r, "Cannot read number of embedding matrix rows"));
  VARN_TRY_ASSIGN(uint64_t cols,
                  read_le<uint64_t>(r, "Cannot read number of embedding matrix columns"));
  uint64_t values = 0, bytes = 0;
  // Both products can overflow: 2^32 x 2^32 already fails as a count of values, while 2^62 x 1
  // passes that step and fails when multiplied by 4 bytes.
  if (!checked_mul(rows, cols, values) || !checked_mul(values, sizeof(float), bytes)) {
    return Error::read_error(
        kReadEmbeddings,
        IoError::custom(IoError::Kind::InvalidData,
                        "a matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                            " values cannot be represented"));
  }
  // The shape comes from the file: refuse it unless the file still holds
  // that much data.
  VARN_TRY(ensure_remaining(r, bytes, kReadEmbeddings));
  return MatrixExtent{rows, cols, bytes};
}

Result<NdArray> read_embeddings(BufReader& r) {
  VARN_TRY_ASSIGN(MatrixExtent extent, read_matrix_extent(r));
  const uint64_t rows = extent.rows, cols = extent.cols, bytes = extent.bytes;
  Matrix matrix;
  try {
    matrix = Matrix(static_cast<size_t>(rows), static_cast<size_t>(cols));
  } catch (const std::bad_alloc&) {
    return Error::read_error(kReadEmbeddings,
                             IoError::custom(IoError::Kind::OutOfMemory,
                                             "cannot allocate the embedding matrix"));
  } catch (const std::length_error&) {
    // A standard container throws this, not bad_alloc, when the count exceeds its maximum size;
    // both become the same out-of-memory error.
    return Error::read_error(kReadEmbeddings,
                             IoError::custom(IoError::Kind::OutOfMemory,
                                             "cannot allocate the embedding matrix"));
  }
  // The platform is little-endian: the file's values are used as they are.
  if (auto err = r.read_exact(matrix.data(), static_cast<size_t>(bytes))) {
    return Error::read_error(kReadEmbeddings, *err);
  }
  return NdArray(std::move(matrix));
}

}  // namespace varn
