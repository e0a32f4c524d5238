// Loading an embeddings file together with its graph index, and writing a
// file with one.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "embeddings/load_file.h"
#include "embeddings/mmap/mmap_embeddings.h"
#include "error/error.h"
#include "error/io_error.h"
#include "index/graph.h"
#include "io/atomic_output.h"
#include "io/observer.h"

namespace varn {

// Whether a file's word table (chunks/vocab/word_table.h) was found, and
// used for its vocabulary or why not.
struct WordTableStatus {
  bool found = false;
  bool used = false;
  uint64_t section_bytes = 0;
  std::string problem;  // empty when used or not found
};

struct IndexedFile {
  LoadedEmbeddings embeddings;
  GraphLookup index;  // the graph after the chunks, if any, or why it is not used
  WordTableStatus words;
};

// mmap_embeddings over `r` (a reader over an open file, at its start), then
// the section after the chunks, mapped from the same file. A missing,
// damaged or stale index never fails the read: `index` then holds no graph,
// and says why for a section that was found but refused. A word table
// after the chunks and the graph is offered to the vocabulary reader; one
// that is missing, damaged or does not match the vocabulary never fails the
// read either: the vocabulary is then built in memory, and `words` says why.
Result<IndexedFile> read_indexed_file(BufReader& r, RowCheck rows);

// load_embeddings_file (embeddings/load_file.h), then the section after the
// chunks, mapped from the same descriptor. A missing, damaged or stale index
// never fails the load: `index` then holds no graph, and says why for a
// section that was found but refused.
Result<IndexedFile, FileError> load_indexed_file(const std::string& path, RowCheck rows);

// Writes `embeddings` (its chunks as they are) followed by `graph` and the
// word table of its vocabulary (when it has words) at `path` through the
// one atomic output path. The graph must index the word rows of
// `embeddings`: it is checked whole first (check_graph), a Format error
// refusing it before anything is written. `observer` and `last_stage` as for
// write_embeddings_file.
WriteStatus write_indexed_file(const std::string& path, const LoadedEmbeddings& embeddings,
                               const GraphView& graph, Observer* observer,
                               std::string_view last_stage = {});

}  // namespace varn
