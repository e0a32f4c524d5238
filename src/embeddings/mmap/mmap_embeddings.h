// Loading an embeddings file with its matrix memory-mapped.
#pragma once

#include "chunks/storage/wrappers/storage_wrap.h"
#include "chunks/vocab/wrappers/vocab_wrap.h"
#include "embeddings/embeddings.h"
#include "error/error.h"
#include "io/reader.h"

namespace varn {

using LoadedEmbeddings = Embeddings<VocabWrap, StorageWrap>;

// Which checks a load makes beyond reading the file.
enum class RowCheck {
  // A vocabulary that addresses rows the matrix lacks is accepted; a lookup
  // that reaches such a row faults (the _varn module's defined behaviour).
  // Norms that are not one per word are dropped, as a damaged norms chunk
  // is: the file loads without norms.
  kOnLookup,
  // Such a file is refused with a Format error when it is loaded, and so is
  // a norms chunk that does not hold one norm per word, and a code that
  // chooses no centroid of its codebook.
  kOnLoad,
};

// Reads the header, the metadata when the header lists it first, the
// vocabulary, maps the storage, and tries the norms (a missing or damaged
// norms chunk just means no norms), then makes the checks of `rows`. Either
// way the container never holds norms of another count than its words, so
// no later reader of the norms can go past them. The reader must be over an
// open file. `chunks_end`, when given, receives the position right after the
// last chunk read (the norms, or the matrix when there are none), where a
// section that readers of the chunks ignore may follow (index/graph.h).
// `words`, when given, offers the vocabulary reader a word table of the
// file (chunks/vocab/word_table.h) and says whether it was used.
Result<LoadedEmbeddings> mmap_embeddings(BufReader& r, RowCheck rows,
                                         uint64_t* chunks_end = nullptr,
                                         WordTableUse* words = nullptr);

}  // namespace varn
