#include "index/indexed_file.h"

#include "embeddings/write_file.h"
#include "io/file.h"
#include "io/reader.h"

namespace varn {

Result<IndexedFile> read_indexed_file(BufReader& reader, RowCheck rows_check) {
  uint64_t chunks_end = 0;
  auto loaded = mmap_embeddings(reader, rows_check, &chunks_end);
  if (!loaded.ok()) return std::move(loaded).error();
  IndexedFile out{std::move(loaded).value(), {}};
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
        VARN_TRY_WRITE(w.flush(), "Cannot write embeddings file");
        return Status::success();
      },
      last_stage);
}

}  // namespace varn
