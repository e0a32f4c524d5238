#include "embeddings/mmap/mmap_embeddings.h"

#include <string>

namespace varn {

namespace {

// Every row the vocabulary can hand out must exist; otherwise a word that
// is listed would fail on lookup instead of the file failing here.
Status check_addressed_rows(const VocabWrap& vocab, const StorageWrap& storage) {
  const uint64_t addressed = vocab.vocab_len();
  const uint64_t rows = storage.shape().rows;
  if (addressed <= rows) return Status::success();
  const uint64_t words = vocab.words_len();
  std::string what = std::to_string(words) + " words";
  if (addressed > words) what += " and " + std::to_string(addressed - words) + " subword rows";
  return Error::format("The vocabulary addresses " + std::to_string(addressed) + " rows (" + what +
                       "), but the matrix has " + std::to_string(rows));
}

}  // namespace

Result<LoadedEmbeddings> mmap_embeddings(BufReader& r, RowCheck rows_check, uint64_t* chunks_end,
                                         WordTableUse* words) {
  VARN_TRY_ASSIGN(Header header, Header::read_chunk(r));
  const auto& ids = header.chunk_identifiers();
  if (ids.empty()) return Error::format("Embedding file does not contain chunks");

  std::optional<Metadata> metadata;
  if (ids.front() == ChunkIdentifier::Metadata) {
    VARN_TRY_ASSIGN(Metadata m, Metadata::read_chunk(r));
    metadata = std::move(m);
  }
  VARN_TRY_ASSIGN(VocabWrap vocab, VocabWrap::read_chunk(r, words));
  VARN_TRY_ASSIGN(StorageWrap storage, StorageWrap::mmap_chunk(r));

  uint64_t end = r.position();
  std::optional<NdNorms> norms;
  if (auto read = NdNorms::read_chunk(r); read.ok()) {
    norms = std::move(read).value();
    end = r.position();
  }

  const bool strict = rows_check == RowCheck::kOnLoad;
  if (norms && norms->size() != vocab.words_len()) {
    // Norms belong to the words one for one: any other count says the chunk
    // is damaged, and a reader that takes one norm per word would run past
    // its end.
    if (strict) {
      return Error::format("The norms chunk holds " + std::to_string(norms->size()) +
                           " norms for " + std::to_string(vocab.words_len()) + " words");
    }
    norms.reset();
  }
  if (strict) {
    VARN_TRY(check_addressed_rows(vocab, storage));
    VARN_TRY(storage.check_codes());
  }
  if (chunks_end) *chunks_end = end;
  return LoadedEmbeddings::unchecked(std::move(metadata), std::move(vocab), std::move(storage),
                                     std::move(norms));
}

}  // namespace varn
