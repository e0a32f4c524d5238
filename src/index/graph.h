// A graph index of the word rows (HNSW: layered neighbour lists) kept in a
// section of its own after the last chunk of an embeddings file.
//
// Readers of the file read the chunks the header lists and stop there, so
// the section is invisible to them: a file with an index loads wherever one
// without loads. The section holds the graph alone (no copy of the vectors):
// its search reads the word rows from the file's own matrix mapping.
//
// Layout, all little-endian, starting right after the last chunk:
//
//   magic "LxWvHNSW" (8 bytes; read as a chunk identifier it is no known
//     kind, so a norms reader that meets it gives up as at any other bytes)
//   u32 version (1), u32 m, u32 ef_construction, u32 top layer
//   u64 nodes (the word rows indexed), u64 dims, u64 sample hash: the
//     fingerprint of the matrix the graph was built over
//   u64 entry point, u64 neighbour slots, u64 body length
//   zero bytes up to a file offset that is a multiple of 8, then the body:
//     offsets   (nodes + 1) x u64: node i's slots are [offsets[i], offsets[i+1])
//     neighbours  slots x i32: the slots, layer after layer; -1 ends a list
//     layer starts (top layer + 2) x u32: layer l of a node takes its slots
//       [layer_starts[l], layer_starts[l + 1]) counted from the node's offset
//     levels    nodes x u8: the number of layers node i is in (1 or more)
//   (the body length counts the bytes from the first offset to the last level)
//
// This is the graph faiss's IndexHNSW builds, read out as flat arrays.
// A section is hostile until read: its header is checked on load (sizes
// against the file, the fingerprint against the matrix), each node the
// search visits when it visits it (check_graph() checks every node at once).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "embeddings/mmap/mmap_embeddings.h"
#include "error/error.h"
#include "io/mmap.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

inline constexpr char kGraphMagic[8] = {'L', 'x', 'W', 'v', 'H', 'N', 'S', 'W'};
inline constexpr uint32_t kGraphVersion = 1;
// Bounds that no sound graph reaches: more layers than 2^64 nodes could
// fill, lists longer than any library builds.
inline constexpr uint32_t kMaxGraphLayers = 64;
inline constexpr uint32_t kMaxLayerSlots = 4096;
inline constexpr uint32_t kMaxGraphM = 2048;

// What identifies the matrix a graph indexes.
struct Fingerprint {
  uint64_t nodes = 0;  // word rows
  uint64_t dims = 0;
  // Of a fixed sample of the word rows as stored (values, or codes and norms).
  uint64_t sample_hash = 0;

  bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of the word rows of `embeddings`.
Fingerprint fingerprint(const LoadedEmbeddings& embeddings);
// The same, the sampled rows of a mapped storage read from `fd` (the file
// it maps) rather than from the mapping; nullopt when they cannot be read.
std::optional<Fingerprint> fingerprint_from_file(const LoadedEmbeddings& embeddings, int fd);

// How a graph was built.
struct GraphParams {
  uint32_t m = 0;
  uint32_t ef_construction = 0;
};

// A graph over borrowed arrays (as faiss gives them, or as mapped), with the
// checks the search relies on.
struct GraphView {
  GraphParams params;
  uint64_t nodes = 0;
  uint32_t top_layer = 0;
  uint64_t entry_point = 0;
  std::span<const uint64_t> offsets;       // nodes + 1
  std::span<const int32_t> neighbours;     // offsets[nodes] slots at least
  std::span<const uint32_t> layer_starts;  // top_layer + 2
  std::span<const uint8_t> levels;         // nodes

  // The slots of node `node` at `layer`, or an error naming what is wrong
  // with them (a node at or past `nodes` is the caller's fault). Neighbour
  // ids in them are not checked: the search checks each it reads.
  Result<std::span<const int32_t>> slots(uint64_t node, uint32_t layer) const;
};

// Every node's layers, slots and neighbour ids, and the entry point: a
// Format error describing the first fault found. O(size of the graph).
Status check_graph(const GraphView& graph);

// A graph read from a file, over a mapping of its section.
class GraphIndex {
 public:
  GraphIndex(Mapping mapping, GraphView view, Fingerprint fp, uint64_t bytes)
      : mapping_(std::move(mapping)), view_(view), fingerprint_(fp), section_bytes_(bytes) {}

  const GraphView& view() const { return view_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }
  // Bytes of the section in the file (header and body).
  uint64_t section_bytes() const { return section_bytes_; }

 private:
  Mapping mapping_;  // owns the memory the view borrows
  GraphView view_;
  Fingerprint fingerprint_;
  uint64_t section_bytes_ = 0;
};

// The outcome of looking for a graph: none (no section: the file ends, or
// other bytes follow the chunks), one that fits the matrix, or one that
// cannot be used, with the reason (damaged, of another version, stale).
struct GraphLookup {
  std::optional<GraphIndex> graph;
  std::string problem;  // empty unless a section was found and refused
};

// Reads the section at the reader's position (right after the last chunk)
// and checks it against `embeddings`. Never fails: a section that cannot be
// used says why in `problem`.
GraphLookup read_graph_section(BufReader& r, const LoadedEmbeddings& embeddings);

// Where the graph section at the reader's position ends, from its header
// alone (nothing of it checked but that it lies within the file); nullopt
// when no section starts there or its header cannot be read.
std::optional<uint64_t> graph_section_end(BufReader& r);

// Writes `graph` as a section for a matrix of fingerprint `fp`, at the
// writer's position (which must be right after the last chunk).
Status write_graph_section(BufWriter& w, const GraphView& graph, const Fingerprint& fp);

}  // namespace varn
