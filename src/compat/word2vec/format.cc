/*
 * Registers the word2vec binary reader as an input format, with one shared read function behind
 * both importing and converting.
 */
#include "compat/word2vec/format.h"

#include "compat/vectors/convert.h"
#include "compat/word2vec/binary.h"

namespace varn {

namespace {

// Adapts the reader to the signature convert_word_vectors is given; of the options, only the
// handling of words that are not UTF-8 is passed on.
Result<WordVectors> read_binary(BufReader& r, const ConvertOptions& options, Observer* observer) {
  return read_word2vec_binary(r, observer, options.unicode_errors);
}

}  // namespace

const InputFormat kWord2VecBinaryFormat{
    .name = "word2vec-binary",
    .description =
        "word2vec binary vectors (.bin): a header 'WORDS DIMS', then each word, a "
        "space and its float32 values",
    .sniff = sniff_word2vec_binary,
    .read =
        [](BufReader& r, const ConvertOptions& options, Observer* observer) {
          return import_word_vectors(read_binary(r, options, observer));
        },
    .convert =
        [](ConvertJob& job) { return convert_word_vectors(job, "word2vec-binary", read_binary); },
    .checked_when_named = true,
};

}  // namespace varn
