// Writing the known words of an embeddings file back out in the word2vec
// formats, so that the vectors go back to any tool: gensim's
// load_word2vec_format, the word2vec tool, fastText's readers of .vec files.
//
// Each word gets the vector it had before it was scaled to unit length:
// its row times its norm, where the file keeps norms (the row as it is
// otherwise). Subword rows are not written.
#pragma once

#include <optional>
#include <string>

#include "compat/format.h"
#include "embeddings/mmap/mmap_embeddings.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/writer.h"

namespace varn {

enum class ExportFormat {
  Word2VecBinary,  // "N D\n", then per word: its bytes, ' ', D little-endian f32, '\n'
  Word2VecText,    // "N D\n", then per word: its bytes, then ' ' and each value, '\n'
};

// Writes the known words of `embeddings` in `format` through `w` (not
// flushed). Values are written in their shortest form that reads back as the
// same f32 ("0.1", "-2e-05", "nan", "inf"). A word the format cannot hold is
// refused with a Format error naming it: one with a space, in either format
// (a space ends a word in the binary format, and the readers of the text
// format, gensim's and varn's, take a word and exactly as many numbers as
// the header says); one starting with a line end in the binary format
// (readers strip line ends before a word); one with a line end in the text
// format. The writer's observer (if any) is told the bytes of the vectors
// written, 4 a value, against those of all of them (Observer::progress).
Status write_word2vec(BufWriter& w, const LoadedEmbeddings& embeddings, ExportFormat format);

// Loads the embeddings file at `input_path` and writes its known words in
// `format` at `output_path` through the atomic output path: on any failure
// or stop the output is left as it was. Stages "Exporting vectors\n" and
// "Done\n" (before the output is put in place: a stop there leaves it as it
// was). The input must not be the output.
std::optional<ConvertFailure> export_word2vec_file(const std::string& input_path,
                                                   const std::string& output_path,
                                                   ExportFormat format, Observer* observer);

}  // namespace varn
