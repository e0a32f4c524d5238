/*
 * Turns what a word-vector reader returned into an embeddings container, which is either handed
 * back to the caller or written out as a job's result.
 */
#include "compat/vectors/convert.h"

#include <utility>

#include "compat/convert.h"

namespace varn {

Result<ImportedEmbeddings> import_word_vectors(Result<WordVectors> read) {
  if (!read.ok()) return std::move(read).error();
  return ImportedEmbeddings(word_vectors_embeddings(std::move(read).value()));
}

std::optional<ConvertFailure> convert_word_vectors(ConvertJob& job, std::string_view name,
                                                   ReadWordVectors read) {
  auto vectors = read(job.reader, job.options, &job.observer);
  // Asked before the result is looked at: a reader that was told to stop returns an error as well,
  // which would otherwise be reported as malformed input.
  if (job.observer.stopped()) return ConvertFailure::stopped();
  if (!vectors.ok()) return ConvertFailure::input(std::move(vectors).error());
  return write_imported(job, name,
                        ImportedEmbeddings(word_vectors_embeddings(std::move(vectors).value())));
}

}  // namespace varn
