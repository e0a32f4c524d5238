// Loading an embeddings file with its matrix memory-mapped.
#pragma once

#include "chunks/storage/wrappers/storage_wrap.h"
#include "chunks/vocab/wrappers/vocab_wrap.h"
#include "embeddings/embeddings.h"
#include "error/error.h"
#include "io/reader.h"

namespace varn {

using LoadedEmbeddings = Embeddings<VocabWrap, StorageWrap>;

// Reads the header, the metadata when the header lists it first, the
// vocabulary, maps the storage, and tries the norms (a missing or damaged
// norms chunk just means no norms). The reader must be over an open file.
Result<LoadedEmbeddings> mmap_embeddings(BufReader& r);

}  // namespace varn
