/*
 * Reads an embeddings file in two passes and writes one in a single pass. The read first hops over
 * the chunks by their lengths to look for a word table, because the table has to be in hand when
 * the vocabulary is built. It then rewinds, maps the chunks, and reads the graph from where that
 * second pass says they end. Both directions depend on one order: chunks, graph, word table.
 */
#include "index/indexed_file.h"

#include "chunks/chunk.h"
#include "chunks/vocab/word_table.h"
#include "embeddings/write_file.h"
#include "io/file.h"
#include "io/reader.h"

namespace varn {

namespace {

// The word table after the chunks (and after the graph, if any): the
// chunks are skipped by their length fields, which the readers of the
// chunks never trust; a wrong one only means that no table is found where
// it says. The reader is left anywhere.
WordTableLookup find_word_table(BufReader& r) {
  auto header = Header::read_chunk(r);
  if (!header.ok()) return {};
  for (size_t i = 0; i < header.value().chunk_identifiers().size(); ++i) {
    uint32_t id;
    uint64_t len;
    // An identifier and a length take 4 + 8 = 12 bytes, so with 11 left the walk gives up. A
    // length beyond the remaining bytes is refused before the skip.
    if (r.remaining() < sizeof id + sizeof len || !r.read_exact(&id, sizeof id).ok() ||
        !r.read_exact(&len, sizeof len).ok() || len > r.remaining() || !r.skip(len).ok()) {
      return {};
    }
  }
  const uint64_t chunks_end = r.position();
  const std::optional<uint64_t> graph_end = graph_section_end(r);
  // Looking for a graph may have moved the reader, so it seeks even when there is none, back to
  // the end of the chunks.
  if (!r.seek(graph_end.value_or(chunks_end)).ok()) return {};
  return read_word_table_section(r);
}

}  // namespace

Result<IndexedFile> read_indexed_file(BufReader& reader, RowCheck rows_check) {
  const uint64_t start = reader.position();
  WordTableLookup table = find_word_table(reader);
  VARN_TRY_READ(reader.seek(start), "Cannot seek to embeddings file start");
  WordTableUse use;
  // Borrowed from `table`, which must stay alive and unmoved through the mapping call below.
  use.table = table.table ? &*table.table : nullptr;
  uint64_t chunks_end = 0;
  auto loaded = mmap_embeddings(reader, rows_check, &chunks_end, &use);
  if (!loaded.ok()) return std::move(loaded).error();
  IndexedFile out{std::move(loaded).value(), {}, {}};
  // A table that was refused still counts as found, its own problem taking precedence over one met
  // while using it.
  out.words.found = table.table.has_value() || !table.problem.empty();
  out.words.used = use.used;
  out.words.section_bytes = table.table ? table.table->section_bytes() : 0;
  out.words.problem = !table.problem.empty() ? table.problem : use.problem;
  if (!reader.seek(chunks_end).ok()) return out;  // no index can be read: none
  out.index = read_graph_section(reader, out.embeddings);
  return out;
}

Result<IndexedFile, FileError> load_indexed_file(const std::string& path, RowCheck rows_check) {
  VARN_TRY_ASSIGN(File file, File::open_regular(path));
  constexpr size_t kReadBlock = 64 << 10;  // as load_embeddings_file reads
  BufReader reader(file.fd(), kReadBlock);
  return read_indexed_file(reader, rows_check);
}

WriteStatus write_indexed_file(const std::string& path, const LoadedEmbeddings& embeddings,
                               const GraphView& graph, Observer* observer,
                               std::string_view last_stage) {
  const Fingerprint fp = fingerprint(embeddings);
  // check_graph() sees the graph alone, so its size is compared with the matrix here.
  if (graph.nodes != fp.nodes) {
    return Error::format("The index has " + std::to_string(graph.nodes) + " nodes for " +
                         std::to_string(fp.nodes) + " word rows");
  }
  if (auto checked = check_graph(graph); !checked.ok()) return std::move(checked).error();
  return write_file_atomically(
      path, observer,
      [&](BufWriter& w) -> Status {
        VARN_TRY(write_embeddings(w, embeddings.file_parts()));
        VARN_TRY(write_graph_section(w, graph, fp));
        const WordList& words = embeddings.vocab().words();
        if (!words.empty()) VARN_TRY(write_word_table_section(w, words));
        // Flushed inside the callback so that a failed last write is returned as its error.
        VARN_TRY_WRITE(w.flush(), "Cannot write embeddings file");
        return Status::success();
      },
      last_stage);
}

}  // namespace varn
