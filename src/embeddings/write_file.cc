/*
 * Checks that the parts of an embeddings file fit together, then streams them out behind a header.
 * write_embeddings settles kinds and counts first, so a refusal leaves the writer untouched.
 * write_embeddings_file runs it inside the atomic output path, and may run it once beforehand
 * against a counting writer to learn the total for progress reports.
 */
#include "embeddings/write_file.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/fault.h"

namespace varn {

namespace {

// The caller tests the kind and passes the outcome, so the message is built just on a mismatch.
void check_kind(const ChunkRef& part, bool fits, const char* what) {
  if (!fits) {
    fault("A chunk of kind " + std::string(chunk_name(part.chunk_identifier())) +
          " cannot be the " + what + " of an embeddings file");
  }
}

}  // namespace

Status write_embeddings(BufWriter& w, const FileParts& parts) {
  check_kind(parts.vocab, is_vocab(parts.vocab.chunk_identifier()), "vocabulary");
  check_kind(parts.storage, is_storage(parts.storage.chunk_identifier()), "storage");
  if (parts.metadata) {
    check_kind(*parts.metadata, parts.metadata->chunk_identifier() == ChunkIdentifier::Metadata,
               "metadata");
  }
  if (parts.norms) {
    check_kind(*parts.norms, parts.norms->chunk_identifier() == ChunkIdentifier::NdNorms, "norms");
  }

  // A file the loader would refuse, or whose norms belong to other words.
  const auto addressed = parts.vocab.rows(), rows = parts.storage.rows();
  // Either count may be absent, and the check is then skipped. A vocabulary addressing 8 rows fits
  // a matrix of 10; one addressing 12 does not.
  if (addressed && rows && *addressed > *rows) {
    return Error::matrix_shape("the vocabulary addresses " + std::to_string(*addressed) +
                               " rows, the matrix has " + std::to_string(*rows));
  }
  if (parts.norms) {
    const auto norms = parts.norms->rows(), words = parts.vocab.words();
    if (norms && words && *norms != *words) {
      return Error::format("The norms chunk holds " + std::to_string(*norms) + " norms for " +
                           std::to_string(*words) + " words");
    }
  }

  // This order must stay that of the write_chunk calls below, as the header announces the sequence
  // in which the chunks follow.
  std::vector<ChunkIdentifier> ids;
  if (parts.metadata) ids.push_back(ChunkIdentifier::Metadata);
  ids.push_back(parts.vocab.chunk_identifier());
  ids.push_back(parts.storage.chunk_identifier());
  if (parts.norms) ids.push_back(ChunkIdentifier::NdNorms);
  VARN_TRY(Header(std::move(ids)).write_chunk(w));
  if (parts.metadata) VARN_TRY(parts.metadata->write_chunk(w));
  VARN_TRY(parts.vocab.write_chunk(w));
  VARN_TRY(parts.storage.write_chunk(w));
  if (parts.norms) VARN_TRY(parts.norms->write_chunk(w));
  return Status::success();
}

WriteStatus write_embeddings_file(const std::string& path, const FileParts& parts,
                                  Observer* observer, std::string_view last_stage,
                                  bool count_bytes) {
  uint64_t size = 0;
  if (count_bytes) {
    // With counting on, each part's write_chunk runs twice, so a part must give the same length
    // both times for the total to hold.
    BufWriter counter(BufWriter::kCounting);
    VARN_TRY(write_embeddings(counter, parts));
    size = counter.position().value();
  }
  return write_file_atomically(
      path, observer,
      [&](BufWriter& w) -> Status {
        if (count_bytes) w.report_progress(size);
        VARN_TRY(write_embeddings(w, parts));
        // Flushed here, so that a failing last write is reported as the write
        // failure it is.
        VARN_TRY_WRITE(w.flush(), "Cannot write embeddings file");
        return Status::success();
      },
      last_stage);
}

}  // namespace varn
