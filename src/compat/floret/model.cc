/*
 * Turns a floret .bin model into embeddings and registers the format that does so. The prefix is
 * read first and leaves the reader at the matrix data; the mode in its header then decides whether
 * the rows go the fastText way or become a hashed n-gram table with no word rows.
 */
#include "compat/floret/model.h"

#include <string>
#include <utility>

#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "compat/fasttext/family.h"
#include "compat/floret/vocab.h"
#include "io/coding.h"

namespace varn {

Result<ImportedEmbeddings> read_floret_model(BufReader& r, const ConvertOptions& options,
                                             Observer* observer) {
  VARN_TRY_ASSIGN(ModelPrefix prefix,
                  read_model_prefix(r, ModelLayout::Floret, convert_policy(options.supervised)));
  if (prefix.header.floret_mode == kFloretModeFastText) {
    return read_fasttext_rows(r, std::move(prefix), "floret", observer);
  }
  const Config& c = prefix.header.config;
  r.mark_item();
  // Tested only after the fastText branch, so a quantized model in that mode is still passed on to
  // read_fasttext_rows.
  if (prefix.quantized) {
    return unsupported_model("it is a quantized floret model in floret mode, which is not read");
  }
  VARN_TRY_ASSIGN(
      FloretSubwordVocab vocab,
      floret_vocab(c.bucket, c.min_n, c.max_n, prefix.header.hash_count, kFloretSeed, "<", ">"));
  // floret mode looks every word up through its hashed rows: the word rows
  // before them are not used.
  const uint64_t word_bytes = uint64_t{prefix.words.size()} * prefix.extent.cols * sizeof(float);
  // The reader stands at the first word row, so this must precede the read below: 1000 words of
  // 300 columns skip 1,200,000 bytes. The shape check has already ensured that c.bucket rows
  // follow.
  VARN_TRY(skip_bytes(r, word_bytes, "Cannot read embeddings"));
  VARN_TRY_ASSIGN(Matrix rows, read_matrix_rows(r, c.bucket, prefix.extent.cols));
  return ImportedEmbeddings(Embeddings<FloretSubwordVocab, NdArray>(
      model_metadata(prefix.header, "floret"), std::move(vocab), NdArray(std::move(rows)),
      std::nullopt));
}

const InputFormat kFloretFormat{
    .name = "floret",
    .description = "floret binary model (.bin), floret or fastText mode",
    .sniff = looks_like_floret_model,
    .read = read_floret_model,
};

}  // namespace varn
