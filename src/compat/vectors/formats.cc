/*
 * Ties three word-vector formats to their readers. In each entry `sniff` judges the first bytes,
 * `read` returns the embeddings and `convert` writes them for a job. The last two go through the
 * same reader function, so a change to the parsing reaches both. Whatever was read then passes
 * through word_vectors_embeddings, which drops repeated words and builds the container.
 */
#include "compat/vectors/formats.h"

#include "compat/convert.h"
#include "compat/text/text_vectors.h"
#include "compat/vectors/word_vectors.h"
#include "compat/word2vec/binary.h"

namespace varn {

namespace {

using ReadVectors = Result<WordVectors> (*)(BufReader&, Observer*);

Result<ImportedEmbeddings> import(Result<WordVectors> read) {
  if (!read.ok()) return std::move(read).error();
  // Moved, as word_vectors_embeddings takes the words and row blocks over. Words a, b, a come out
  // as two rows, the first a kept, with `duplicates` 1 in the metadata.
  return ImportedEmbeddings(word_vectors_embeddings(std::move(read).value()));
}

// A conversion that reports a malformed input as the reader words it: its
// message already names the line (text) or the byte (binary) where the
// fault is, which the reader's last read does not tell (text is read in
// pieces of megabytes).
std::optional<ConvertFailure> convert_with(ConvertJob& job, std::string_view name,
                                           ReadVectors read) {
  auto vectors = read(job.reader, &job.observer);
  // Must come before the error check: a stopped reader also returns an error, and the stop would
  // be taken for a fault in the input.
  if (job.observer.stopped()) {
    return ConvertFailure::stopped();
  }
  if (!vectors.ok()) return ConvertFailure::input(std::move(vectors).error());
  return write_imported(job, name,
                        ImportedEmbeddings(word_vectors_embeddings(std::move(vectors).value())));
}

// Gives the reader the two-parameter shape of ReadVectors; its third parameter, the handling of
// bad UTF-8, keeps its default.
Result<WordVectors> read_binary(BufReader& r, Observer* observer) {
  return read_word2vec_binary(r, observer);
}
Result<WordVectors> read_with_header(BufReader& r, Observer* observer) {
  return read_text_vectors(r, TextHeader::Present, observer);
}
Result<WordVectors> read_without_header(BufReader& r, Observer* observer) {
  return read_text_vectors(r, TextHeader::Absent, observer);
}

}  // namespace

// The name appears again in `convert`, where it goes to write_imported; keep the two alike.
const InputFormat kWord2VecBinaryFormat{
    .name = "word2vec-binary",
    .description =
        "word2vec binary vectors (.bin): a header 'WORDS DIMS', then each word, a "
        "space and its float32 values",
    .sniff = sniff_word2vec_binary,
    .read = [](BufReader& r, const ConvertOptions&,
               Observer* observer) { return import(read_binary(r, observer)); },
    .convert = [](ConvertJob& job) { return convert_with(job, "word2vec-binary", read_binary); },
    .checked_when_named = true,
};

const InputFormat kWord2VecTextFormat{
    .name = "word2vec-text",
    .description = "text vectors with a header line 'WORDS DIMS' (word2vec text, fastText .vec)",
    .sniff = sniff_text_vectors_with_header,
    .read = [](BufReader& r, const ConvertOptions&,
               Observer* observer) { return import(read_with_header(r, observer)); },
    .convert = [](ConvertJob& job) { return convert_with(job, "word2vec-text", read_with_header); },
    .checked_when_named = true,
};

const InputFormat kGloveFormat{
    .name = "glove",
    .description = "text vectors without a header (GloVe .txt): a word and its values a line",
    .sniff = sniff_glove,
    .read = [](BufReader& r, const ConvertOptions&,
               Observer* observer) { return import(read_without_header(r, observer)); },
    .convert = [](ConvertJob& job) { return convert_with(job, "glove", read_without_header); },
    .checked_when_named = true,
};

}  // namespace varn
