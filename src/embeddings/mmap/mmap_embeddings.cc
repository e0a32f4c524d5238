/*
 * Builds the container in one forward pass over the reader, so the calls must stay in the order of
 * the file's chunks.
 */
#include "embeddings/mmap/mmap_embeddings.h"

namespace varn {

Result<LoadedEmbeddings> mmap_embeddings(BufReader& r) {
  VARN_TRY_ASSIGN(Header header, Header::read_chunk(r));
  const auto& ids = header.chunk_identifiers();
  if (ids.empty()) return Error::format("Embedding file does not contain chunks");

  std::optional<Metadata> metadata;
  if (ids.front() == ChunkIdentifier::Metadata) {
    VARN_TRY_ASSIGN(Metadata m, Metadata::read_chunk(r));
    metadata = std::move(m);
  }
  VARN_TRY_ASSIGN(VocabWrap vocab, VocabWrap::read_chunk(r));
  VARN_TRY_ASSIGN(StorageWrap storage, StorageWrap::mmap_chunk(r));

  std::optional<NdNorms> norms;
  if (auto read = NdNorms::read_chunk(r); read.ok()) norms = std::move(read).value();

  // The checking constructor would fault on mismatched row counts; load_embeddings_file compares
  // them afterwards and can return an error instead.
  return LoadedEmbeddings::unchecked(std::move(metadata), std::move(vocab), std::move(storage),
                                     std::move(norms));
}

}  // namespace varn
