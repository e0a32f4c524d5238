/*
 * Defines the two text vector formats over one parser, read_text_vectors, told apart by whether
 * the first line is a header. Reading into memory and converting directly go through the same
 * helper for each format, so both ways apply the same parsing rules and the same policy for words
 * that are not UTF-8.
 */
#include "compat/text/format.h"

#include "compat/text/text_vectors.h"
#include "compat/vectors/convert.h"

namespace varn {

namespace {

Result<WordVectors> read_with_header(BufReader& r, const ConvertOptions& options,
                                     Observer* observer) {
  // With a header, its counts bind the file: a row of another length, or more or fewer rows than
  // announced, is refused.
  return read_text_vectors(r, TextHeader::Present, observer,
                           {.unicode_errors = options.unicode_errors});
}
Result<WordVectors> read_without_header(BufReader& r, const ConvertOptions& options,
                                        Observer* observer) {
  // Here the first row sets the dimension, and later words may contain spaces.
  return read_text_vectors(r, TextHeader::Absent, observer,
                           {.unicode_errors = options.unicode_errors});
}

}  // namespace

const InputFormat kWord2VecTextFormat{
    .name = "word2vec-text",
    .description = "text vectors with a header line 'WORDS DIMS' (word2vec text, fastText .vec)",
    .sniff = sniff_text_vectors_with_header,
    .read =
        [](BufReader& r, const ConvertOptions& options, Observer* observer) {
          return import_word_vectors(read_with_header(r, options, observer));
        },
    .convert =
        [](ConvertJob& job) {
          // The helper is passed uncalled, as a function that takes the reader, options and
          // observer.
          return convert_word_vectors(job, "word2vec-text", read_with_header);
        },
    .checked_when_named = true,
};

// No input passes both sniffs: this one refuses a first line such as "1000 300", which the other
// requires.
const InputFormat kGloveFormat{
    .name = "glove",
    .description = "text vectors without a header (GloVe .txt): a word and its values a line",
    .sniff = sniff_glove,
    .read =
        [](BufReader& r, const ConvertOptions& options, Observer* observer) {
          return import_word_vectors(read_without_header(r, options, observer));
        },
    .convert =
        [](ConvertJob& job) { return convert_word_vectors(job, "glove", read_without_header); },
    .checked_when_named = true,
};

}  // namespace varn
