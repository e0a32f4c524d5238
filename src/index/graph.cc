/*
 * Ties a neighbour graph to the embeddings it was built over and carries it to and from a section
 * of a file. Writing lays out a magic, fixed fields, padding and four arrays; reading checks the
 * fields, compares a fingerprint of sampled rows with the current matrix, and maps the arrays in
 * place. Loading makes only checks that do not grow with the graph, so GraphView::slots() tests a
 * node's offsets on each access, and check_graph walks the whole graph through it. The reader and
 * the writer must agree on field order, array order and alignment.
 */
#include "index/graph.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <vector>

#include "chunks/chunk.h"
#include "embeddings/similarity.h"
#include "io/coding.h"

namespace varn {

namespace {

// Rows hashed into the fingerprint: evenly spread over the word rows, the
// first and the last among them. Reading them costs a few hundred
// kilobytes at most on load.
constexpr uint64_t kSampleRows = 128;

// The fixed fields after the magic: 4 u32 and 6 u64.
constexpr uint64_t kHeaderBytes = 8 + 4 * 4 + 6 * 8;

// A running 64-bit FNV-1a hash: each byte is xored in before the multiplication, so the order of
// the add calls matters. The result is stored in index sections, so a change to the hashing makes
// existing ones read as stale.
struct Fnv1a {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  // Hashes the value's bytes as they lie in memory, so the result depends on the machine's byte
  // order.
  void add_u64(uint64_t v) { add(&v, sizeof v); }
};

// Rounds up to a multiple of 8: 172 becomes 176, and 176 stays as it is.
uint64_t align8(uint64_t pos) { return (pos + 7) & ~uint64_t{7}; }

std::string node_text(uint64_t node) { return "node " + std::to_string(node); }

}  // namespace

namespace {

// The fingerprint, each sampled run of bytes `n` at `p` of storage `s`
// hashed through `add(s, p, n)`, which returns false when it cannot take them.
template <class Add>
std::optional<Fingerprint> sampled_fingerprint(const LoadedEmbeddings& embeddings, Add&& add) {
  Fingerprint fp;
  fp.nodes = word_rows(embeddings);
  fp.dims = embeddings.dims();
  Fnv1a hash;
  hash.add_u64(fp.nodes);
  hash.add_u64(fp.dims);
  // With no rows or no dimensions the hash covers the two counts alone.
  if (fp.nodes && fp.dims) {
    const uint64_t samples = std::min(kSampleRows, fp.nodes);
    for (uint64_t k = 0; k < samples; ++k) {
      // Spreads the samples from row 0 to row nodes - 1. With 1000 nodes and 128 samples, k = 1
      // gives 999 / 127 = 7 and k = 127 gives 999. With 128 nodes or fewer, row equals k and each
      // row is hashed. A single sample is handled apart, as samples - 1 would divide by zero.
      const uint64_t row = samples == 1 ? 0 : k * (fp.nodes - 1) / (samples - 1);
      hash.add_u64(row);
      const bool taken = embeddings.storage().visit([&](const auto& s) {
        if constexpr (requires { s.rows().codes(); }) {
          // A quantized row as stored (its codes and norm), not as rebuilt:
          // the rebuilt values may differ in their last bits between builds.
          const auto rows = s.rows();
          const uint64_t q = rows.quantizer().quantized_len();
          if (!add(hash, s, rows.codes() + row * q, static_cast<size_t>(q))) return false;
          if (rows.norms()) return add(hash, s, rows.norms() + row, sizeof(float));
          // Without stored norms a 1 is hashed in their place, so such a matrix hashes like one
          // whose stored norms are all 1. It has no place in the storage, so it goes straight to
          // the hash and not through add.
          const float one = 1.0f;
          hash.add(&one, sizeof one);
          return true;
        } else if constexpr (requires { s.dense_rows(); }) {
          const float* values = s.dense_rows().row(row);
          return add(hash, s, values, static_cast<size_t>(fp.dims) * sizeof(float));
        } else {
          // These values come as a row object and not as a pointer into the storage, so they
          // bypass add; fingerprint_from_file also takes them from here and not from its own read.
          const EmbeddingRow values = s.embedding(row);
          hash.add(values.data(), values.size() * sizeof(float));
          return true;
        }
      });
      if (!taken) return std::nullopt;
    }
  }
  fp.sample_hash = hash.h;
  return fp;
}

}  // namespace

Fingerprint fingerprint(const LoadedEmbeddings& embeddings) {
  // The callback returns true each time, so the optional holds a value and can be dereferenced.
  return *sampled_fingerprint(embeddings, [](Fnv1a& hash, const auto&, const void* p, size_t n) {
    hash.add(p, n);
    return true;
  });
}

// Must hash the same bytes in the same order as fingerprint(), since the two results are compared.
// Storage that cannot tell a file offset is hashed from memory instead.
std::optional<Fingerprint> fingerprint_from_file(const LoadedEmbeddings& embeddings, int fd) {
  std::vector<uint8_t> buf;
  return sampled_fingerprint(embeddings, [&](Fnv1a& hash, const auto& s, const void* p, size_t n) {
    if constexpr (requires { s.file_offset(p); }) {
      // One read a sampled row: a page fault in the mapping costs
      // several times more, for every row of every load.
      buf.resize(n);
      size_t got = 0;
      while (got < n) {
        // pread may return fewer bytes than asked, so the loop goes on from got. An interrupted
        // call is repeated; the end of the file or another error gives up on the fingerprint. The
        // descriptor's own position does not move, so a reader sharing it is not disturbed.
        const ssize_t r =
            ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(s.file_offset(p) + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      hash.add(buf.data(), n);
    } else {
      hash.add(p, n);
    }
    return true;
  });
}

// Finds a node's slots in one layer by adding the layer's start to the node's offset. With
// offsets[node] = 100 and layer_starts 0, 32, 48, layer 1 covers slots 132 to 147. The caller must
// pass node < nodes, which is not tested here.
Result<std::span<const int32_t>> GraphView::slots(uint64_t node, uint32_t layer) const {
  const uint8_t level = levels[node];
  // A level is a count of layers, so a node of level 1 is in layer 0 alone, and the highest level
  // is top_layer + 1.
  if (level == 0 || level > top_layer + 1) {
    return Error::format("The index is damaged: " + node_text(node) + " is in " +
                         std::to_string(level) + " layers, not 1 to " +
                         std::to_string(top_layer + 1));
  }
  // Asking above a node's highest layer is no error: the node has no neighbours there.
  if (layer >= level) return std::span<const int32_t>();
  const uint64_t begin = offsets[node], end = offsets[node + 1];
  const uint64_t first = begin + layer_starts[layer], last = begin + layer_starts[layer + 1];
  // Together these give begin <= first <= last <= end <= neighbours.size(), which subspan needs. A
  // sum that wraps past 64 bits shows up as first < begin or last < first.
  if (begin > end || end > neighbours.size() || first < begin || last < first || last > end) {
    return Error::format("The index is damaged: the slots of " + node_text(node) +
                         " lie outside its list");
  }
  return neighbours.subspan(first, last - first);
}

// Validates a whole graph, in time that grows with its slots. The array sizes come first because
// the later steps index by nodes and top_layer without further tests.
Status check_graph(const GraphView& g) {
  if (g.offsets.size() != g.nodes + 1 || g.levels.size() != g.nodes ||
      g.layer_starts.size() != uint64_t{g.top_layer} + 2) {
    return Error::format("The index is damaged: its arrays do not fit its node count");
  }
  if (g.nodes == 0) return Error::format("The index is damaged: it has no nodes");
  if (g.layer_starts[0] != 0)
    return Error::format("The index is damaged: layer 0 does not start at 0");
  for (uint32_t l = 0; l <= g.top_layer; ++l) {
    // The order is tested before the difference is taken, as the unsigned subtraction would wrap.
    if (g.layer_starts[l + 1] < g.layer_starts[l] ||
        g.layer_starts[l + 1] - g.layer_starts[l] > kMaxLayerSlots) {
      return Error::format("The index is damaged: layer " + std::to_string(l) + " has slots " +
                           std::to_string(g.layer_starts[l]) + " to " +
                           std::to_string(g.layer_starts[l + 1]));
    }
  }
  if (g.entry_point >= g.nodes) {
    return Error::format("The index is damaged: its entry point " + std::to_string(g.entry_point) +
                         " is not a node");
  }
  for (uint64_t node = 0; node < g.nodes; ++node) {
    const uint8_t level = g.levels[node];
    for (uint32_t layer = 0; layer < level; ++layer) {
      VARN_TRY_ASSIGN(auto list, g.slots(node, layer));
      for (int32_t id : list) {
        // A negative id ends the list; the slots after it are not looked at.
        if (id < 0) break;
        if (static_cast<uint64_t>(id) >= g.nodes) {
          return Error::format("The index is damaged: " + node_text(node) + " lists neighbour " +
                               std::to_string(id) + " of " + std::to_string(g.nodes) + " nodes");
        }
        // A neighbour of level 2 is in layers 0 and 1, so listing it in layer 2 is refused. The
        // range test above must come first, as id indexes levels here.
        if (g.levels[id] <= layer) {
          return Error::format("The index is damaged: " + node_text(node) + " lists neighbour " +
                               std::to_string(id) + " in a layer the neighbour is not in");
        }
      }
    }
    // For level 0 the layer loop does not run, so without this call such a node would pass
    // unnoticed.
    if (level == 0) VARN_TRY(g.slots(node, 0));  // reports the level
  }
  if (g.levels[g.entry_point] != g.top_layer + 1) {
    return Error::format("The index is damaged: its entry point is not in its top layer");
  }
  return Status::success();
}

// Has three outcomes: a graph; a problem, when a section is there but cannot be used; or neither,
// when no section starts here. The reader must stand at the magic, and its position is not
// restored afterwards.
GraphLookup read_graph_section(BufReader& r, const LoadedEmbeddings& embeddings) {
  GraphLookup out;
  const uint64_t start = r.position();
  char magic[8];
  if (r.remaining() < sizeof magic || !r.read_exact(magic, sizeof magic).ok()) return out;
  if (std::memcmp(magic, kGraphMagic, sizeof magic) != 0) return out;  // other bytes: no index
  auto refuse = [&](std::string why) {
    // Moves out the result, so each call of refuse must be returned at once.
    out.problem = std::move(why);
    return std::move(out);
  };
  // The magic's 8 bytes are already consumed, which leaves 64 of the 72 header bytes to come.
  if (r.remaining() < kHeaderBytes - 8) return refuse("the index section is truncated");
  uint32_t u32s[4];
  uint64_t u64s[6];
  if (!r.read_exact(u32s, sizeof u32s).ok() || !r.read_exact(u64s, sizeof u64s).ok()) {
    return refuse("the index section cannot be read");
  }
  // The names follow the order in which write_graph_section fills its two arrays; a change there
  // must be made here and in graph_section_end too.
  const auto [version, m, ef_construction, top_layer] = u32s;
  const auto [nodes, dims, sample_hash, entry_point, slots, body] = u64s;
  if (version != kGraphVersion) {
    return refuse("the index is of version " + std::to_string(version) + ", this reader knows " +
                  std::to_string(kGraphVersion));
  }
  if (m == 0 || m > kMaxGraphM || top_layer >= kMaxGraphLayers) {
    return refuse("the index is damaged: m " + std::to_string(m) + ", top layer " +
                  std::to_string(top_layer));
  }
  const Fingerprint fp{nodes, dims, sample_hash};
  const std::optional<Fingerprint> read = fingerprint_from_file(embeddings, r.fd());
  if (!read) return refuse("the rows the index was built over cannot be read");
  const Fingerprint& now = *read;
  if (fp.nodes != now.nodes || fp.dims != now.dims) {
    return refuse("the index is stale: it was built for " + std::to_string(fp.nodes) +
                  " words of " + std::to_string(fp.dims) + " dimensions, the file has " +
                  std::to_string(now.nodes) + " of " + std::to_string(now.dims));
  }
  if (fp.sample_hash != now.sample_hash) {
    return refuse("the index is stale: the matrix changed since it was built");
  }
  if (nodes == 0 || entry_point >= nodes) return refuse("the index is damaged: no entry point");

  // The body's parts, their sizes checked against overflow and the file.
  const uint64_t body_start = align8(start + kHeaderBytes);
  uint64_t offsets_bytes, slot_bytes, expected;
  const uint64_t layer_bytes = (uint64_t{top_layer} + 2) * 4;
  if (!checked_mul(nodes + 1, 8, offsets_bytes) || !checked_mul(slots, 4, slot_bytes) ||
      __builtin_add_overflow(offsets_bytes, slot_bytes, &expected) ||
      __builtin_add_overflow(expected, layer_bytes + nodes, &expected) || expected != body) {
    return refuse("the index is damaged: its body length does not match its counts");
  }
  const uint64_t pad = body_start - (start + kHeaderBytes);
  // pad is compared first so that the subtraction cannot wrap, and body is held against the
  // difference because pad + body could overflow.
  if (r.remaining() < pad || body > r.remaining() - pad) {
    return refuse("the index section is truncated");
  }
  auto mapped = Mapping::map(r.fd(), body_start, body);
  if (!mapped.ok()) return refuse("the index cannot be mapped: " + mapped.error().display());
  Mapping mapping = std::move(mapped).value();
  const uint8_t* base = mapping.data();
  GraphView view;
  view.params = {m, ef_construction};
  view.nodes = nodes;
  view.top_layer = top_layer;
  view.entry_point = entry_point;
  // The spans point into the mapping, so the view must not outlive it. The arrays go from 8-byte
  // to 4-byte to single-byte elements, so with the body aligned to 8 each one is aligned without
  // padding in between.
  view.offsets = {reinterpret_cast<const uint64_t*>(base), nodes + 1};
  view.neighbours = {reinterpret_cast<const int32_t*>(base + offsets_bytes), slots};
  view.layer_starts = {reinterpret_cast<const uint32_t*>(base + offsets_bytes + slot_bytes),
                       uint64_t{top_layer} + 2};
  view.levels = {base + offsets_bytes + slot_bytes + layer_bytes, nodes};
  // The layer starts are few: checked here, so that a node's layer never
  // reaches past the node's slots by more than the checks of slots() see.
  if (view.layer_starts[0] != 0) return refuse("the index is damaged: layer 0 does not start at 0");
  for (uint32_t l = 0; l <= top_layer; ++l) {
    const uint32_t a = view.layer_starts[l], b = view.layer_starts[l + 1];
    if (b < a || b - a > kMaxLayerSlots) {
      return refuse("the index is damaged: layer " + std::to_string(l) + " has slots " +
                    std::to_string(a) + " to " + std::to_string(b));
    }
  }
  // Just the last offset is tested here; those before it are left to slots().
  if (view.offsets[nodes] > slots) return refuse("the index is damaged: its offsets run past it");
  if (view.levels[entry_point] != top_layer + 1) {
    return refuse("the index is damaged: its entry point is not in its top layer");
  }
  // The last argument is the section's full length, from the magic to the end of the body with the
  // padding counted.
  out.graph.emplace(std::move(mapping), view, fp, body_start + body - start);
  return out;
}

// Finds where a section ends from its stored body length alone. Version and fingerprint are not
// looked at, so the end of a stale index is found too. It gives nothing when the magic differs or
// the body would run past the data.
std::optional<uint64_t> graph_section_end(BufReader& r) {
  const uint64_t start = r.position();
  char magic[8];
  if (r.remaining() < kHeaderBytes || !r.read_exact(magic, sizeof magic).ok()) return std::nullopt;
  if (std::memcmp(magic, kGraphMagic, sizeof magic) != 0) return std::nullopt;
  uint32_t u32s[4];
  uint64_t u64s[6];
  if (!r.read_exact(u32s, sizeof u32s).ok() || !r.read_exact(u64s, sizeof u64s).ok()) {
    return std::nullopt;
  }
  const uint64_t body = u64s[5];
  const uint64_t pad = align8(start + kHeaderBytes) - (start + kHeaderBytes);
  if (r.remaining() < pad || body > r.remaining() - pad) return std::nullopt;
  return align8(start + kHeaderBytes) + body;
}

// The body length is computed from nodes, top_layer and the slot count, while the arrays are
// written at their own sizes, so the view's arrays must match those counts. fp.nodes must equal
// g.nodes, or the reader refuses the section.
Status write_graph_section(BufWriter& w, const GraphView& g, const Fingerprint& fp) {
  VARN_TRY_ASSIGN(uint64_t start, writer_position(w, "Cannot get index section position"));
  const uint64_t slots = g.neighbours.size();
  const uint64_t layer_bytes = (uint64_t{g.top_layer} + 2) * 4;
  // For 10 nodes, 320 slots and top_layer 1 this is 88 + 1280 + 12 + 10 = 1390 bytes.
  const uint64_t body = (g.nodes + 1) * 8 + slots * 4 + layer_bytes + g.nodes;
  VARN_TRY(write_bytes(w, kGraphMagic, sizeof kGraphMagic, "Cannot write index magic"));
  const uint32_t u32s[4] = {kGraphVersion, g.params.m, g.params.ef_construction, g.top_layer};
  const uint64_t u64s[6] = {fp.nodes, fp.dims, fp.sample_hash, g.entry_point, slots, body};
  VARN_TRY(write_bytes(w, u32s, sizeof u32s, "Cannot write index header"));
  VARN_TRY(write_bytes(w, u64s, sizeof u64s, "Cannot write index header"));
  // The padding depends on where the section starts, so its bytes cannot be moved to a position
  // with another remainder modulo 8.
  VARN_TRY(write_padding(w, align8(start + kHeaderBytes) - (start + kHeaderBytes)));
  VARN_TRY(write_bytes(w, g.offsets.data(), g.offsets.size_bytes(), "Cannot write index offsets"));
  VARN_TRY(write_bytes(w, g.neighbours.data(), g.neighbours.size_bytes(),
                       "Cannot write index neighbours"));
  VARN_TRY(write_bytes(w, g.layer_starts.data(), g.layer_starts.size_bytes(),
                       "Cannot write index layers"));
  VARN_TRY(write_bytes(w, g.levels.data(), g.levels.size_bytes(), "Cannot write index levels"));
  return Status::success();
}

}  // namespace varn
