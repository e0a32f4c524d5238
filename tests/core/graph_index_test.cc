// The graph index after the chunks: written and read back, searched over
// the mapped rows (a complete graph finds what the exact scan finds), and
// refused when damaged, by the load, the whole check and the search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "embeddings/similarity.h"
#include "index/graph.h"
#include "index/indexed_file.h"
#include "index/search.h"
#include "test_embeddings.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::normal_values;
using testing::simple_file;
using testing::TempFile;

// Each word is its row's number behind a "w", so the n words are distinct and word i belongs to
// row i of the matrix stored with them.
std::vector<std::string> names(size_t n) {
  std::vector<std::string> words(n);
  for (size_t i = 0; i < n; ++i) words[i] = "w" + std::to_string(i);
  return words;
}

// A graph of one layer in which every node lists every other: a search of
// it sees every row.
struct CompleteGraph {
  // Gives every node exactly n slots: its n - 1 neighbours and one filler. For n = 3 the offsets
  // are 0, 3, 6, 9 and the neighbours are 1 2 -1, 0 2 -1, 0 1 -1. There are n + 1 offsets, the
  // last being the end of the list.
  explicit CompleteGraph(uint64_t n) : levels(n, 1) {
    const uint32_t slots = static_cast<uint32_t>(n);
    layer_starts = {0, slots};
    for (uint64_t i = 0; i <= n; ++i) offsets.push_back(i * slots);
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = 0; j < n; ++j) {
        if (j != i) neighbours.push_back(static_cast<int32_t>(j));
      }
      // Takes the slot freed by leaving out the node itself. Without it the lists would fall out
      // of step with the offsets, which advance by n.
      neighbours.push_back(-1);
    }
  }
  // Reads the members as they stand at the call, so damage done to the graph before it shows in
  // the view.
  GraphView view() const {
    GraphView g;
    // There is one more start than there are layers: {0, n} gives top layer 0, three entries give
    // 1. Fewer than two entries would wrap the subtraction around.
    g.top_layer = static_cast<uint32_t>(layer_starts.size() - 2);
    g.entry_point = entry_point;
    g.params = {static_cast<uint32_t>(layer_starts[1] / 2), 10};
    g.nodes = levels.size();
    g.offsets = offsets;
    g.neighbours = neighbours;
    g.layer_starts = layer_starts;
    g.levels = levels;
    return g;
  }
  std::vector<uint64_t> offsets;
  std::vector<int32_t> neighbours;
  std::vector<uint32_t> layer_starts;
  std::vector<uint8_t> levels;
  uint64_t entry_point = 0;
};

// Throws because gtest's ASSERT macros cannot be used in a function that returns a value. A graph
// that is refused is not a failed load: the file comes back with index.graph empty, and the tests
// look at index.problem.
IndexedFile load_indexed(const std::string& path) {
  auto loaded = load_indexed_file(path, RowCheck::kOnLoad);
  if (!loaded.ok()) throw std::runtime_error("no load");
  return std::move(loaded.value());
}

// A matrix of rows of every scale the exact scan handles: ordinary rows, a
// zero row, a row too small for float sums of squares.
std::vector<float> matrix(size_t n, size_t d) {
  // Rows 3 and 5 are overwritten below, so n must be at least 6; the smallest caller passes
  // exactly 6.
  std::vector<float> values = normal_values(n * d, 11);
  for (size_t j = 0; j < d; ++j) values[3 * d + j] = 0.0f;
  for (size_t j = 0; j < d; ++j) values[5 * d + j] *= 1e-30f;
  return values;
}

TEST(GraphIndex, CompleteGraphFindsTheExactAnswersAfterARoundTrip) {
  const size_t n = 40, d = 19;  // a width that leaves a tail after the vector loop
  TempFile plain(simple_file(names(n), matrix(n, d), d)), out;
  const LoadedEmbeddings source = testing::load_or_throw(plain.path());
  const CompleteGraph graph(n);
  auto written = write_indexed_file(out.path(), source, graph.view(), nullptr);
  ASSERT_TRUE(written.ok());

  const IndexedFile file = load_indexed(out.path());
  ASSERT_TRUE(file.index.graph) << file.index.problem;
  EXPECT_TRUE(check_graph(file.index.graph->view()).ok());
  QueryBatch batch;
  batch.vectors = Matrix(n, d);
  for (size_t i = 0; i < n; ++i) {
    // The queries are the stored rows themselves, scaled to unit length. Row 3 is all zeros and
    // stays so, which puts a zero query through both searches as well.
    file.embeddings.storage().row_into(i, VecView::contiguous(batch.vectors.row(i), d));
    l2_normalize(batch.vectors.row(i), d);
    // One entry per query, in query order: query i leaves out row i, the row it was made from.
    batch.skip.push_back({i});
  }
  // The second range cuts rows off both ends of the 40, so the graph search must also respect a
  // limit on rows while it walks nodes outside it.
  for (RowRange range : {RowRange{}, RowRange{2, 35}}) {
    auto exact = most_similar(file.embeddings, batch, 7, range);
    auto approx =
        approximate_most_similar(file.embeddings, file.index.graph->view(), batch, 7, 1, range);
    ASSERT_TRUE(approx.ok());
    for (size_t q = 0; q < n; ++q) {
      // Fatal on a mismatch, because the loop below indexes the approximate results by the length
      // of the exact ones.
      ASSERT_EQ(approx.value()[q].size(), exact[q].size()) << q;
      for (size_t i = 0; i < exact[q].size(); ++i) {
        EXPECT_EQ(approx.value()[q][i].row, exact[q][i].row) << q << " " << i;
        EXPECT_NEAR(approx.value()[q][i].score, exact[q][i].score, 1e-5);
      }
    }
  }
}

// The bare file ends with its chunks; the other has eleven more bytes that do not form an index
// section. Both must load normally.
TEST(GraphIndex, NoSectionOrOtherBytesAfterTheChunksIsNoIndex) {
  const size_t n = 8, d = 2;
  std::vector<uint8_t> bytes = simple_file(names(n), matrix(n, d), d);
  TempFile bare(bytes);
  bytes.insert(bytes.end(), {'L', 'x', 'W', 'v', 'H', 'N', 'S', 'X', 0, 0, 0});
  TempFile other(bytes);
  for (const TempFile* f : {&bare, &other}) {
    const IndexedFile file = load_indexed(f->path());
    EXPECT_FALSE(file.index.graph);
    // An empty problem tells a file without an index from one whose index was refused, where the
    // text gives the reason.
    EXPECT_EQ(file.index.problem, "");
  }
}

TEST(GraphIndex, DamagedGraphsAreRefusedByTheCheckTheSearchAndTheWriter) {
  const size_t n = 6, d = 4;
  TempFile plain(simple_file(names(n), matrix(n, d), d)), out;
  const LoadedEmbeddings e = testing::load_or_throw(plain.path());
  struct Case {
    const char* name;
    void (*damage)(CompleteGraph&);
    // Looked for in the message of check_graph only; an error from the search just has to say
    // "damaged".
    const char* text;
    bool search_meets_it = true;  // else the search reads nothing of the damage
  } cases[] = {
      {"neighbour out of range", [](CompleteGraph& g) { g.neighbours[0] = 6; }, "neighbour 6"},
      {"node in no layer", [](CompleteGraph& g) { g.levels[0] = 0; }, "0 layers"},
      {"node in too many layers", [](CompleteGraph& g) { g.levels[0] = 9; }, "9 layers"},
      {"slots past the list", [](CompleteGraph& g) { g.offsets[6] = 1000; }, "outside"},
      {"layers ending before they start",
       [](CompleteGraph& g) {
         // Three starts make the view's top layer 1, whose slots then run from 6 back to 2. Layer
         // 0 keeps its slots 0 to 6 and every node still has one level, so the search succeeds.
         g.layer_starts = {0, 6, 2};
       },
       "layer 1 has slots 6 to 2", false},
      {"entry point outside", [](CompleteGraph& g) { g.entry_point = 6; }, "entry point"},
  };
  for (const Case& c : cases) {
    // A fresh graph for each case, so that one kind of damage cannot hide or cause the failure
    // expected of the next.
    CompleteGraph graph(n);
    c.damage(graph);
    Status checked = check_graph(graph.view());
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_NE(checked.error().display().find(c.text), std::string::npos)
        << c.name << ": " << checked.error().display();
    auto written = write_indexed_file(out.path(), e, graph.view(), nullptr);
    // The error is a variant, and a refused graph must arrive as its Error alternative.
    EXPECT_TRUE(!written.ok() && std::holds_alternative<Error>(written.error())) << c.name;
    EXPECT_EQ(out.read().size(), 0u) << c.name;  // the output is left as it was

    QueryBatch batch;
    batch.vectors = Matrix(1, d);
    batch.vectors.row(0)[0] = 1.0f;
    auto found = approximate_most_similar(e, graph.view(), batch, 3, 10);
    if (!c.search_meets_it) {
      EXPECT_TRUE(found.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_NE(found.error().display().find("damaged"), std::string::npos) << c.name;
  }
}

TEST(GraphIndex, AStaleSectionSaysSo) {
  const size_t n = 8, d = 4;
  std::vector<float> values = matrix(n, d);
  TempFile plain(simple_file(names(n), values, d)), indexed;
  const LoadedEmbeddings e = testing::load_or_throw(plain.path());
  const CompleteGraph graph(n);
  ASSERT_TRUE(write_indexed_file(indexed.path(), e, graph.view(), nullptr).ok());
  // The same section after a matrix whose last row changed (a sampled row).
  std::vector<uint8_t> bytes = indexed.read();
  const std::vector<uint8_t> old_plain = plain.read();
  values[(n - 1) * d] += 1.0f;
  std::vector<uint8_t> changed = simple_file(names(n), values, d);
  // With equal sizes the changed matrix file covers exactly the old one, and the section behind it
  // keeps its place and its bytes.
  ASSERT_EQ(changed.size(), old_plain.size());
  std::copy(changed.begin(), changed.end(), bytes.begin());
  TempFile stale(bytes);
  const IndexedFile file = load_indexed(stale.path());
  // The load itself succeeds and only the graph is dropped, so the embeddings stay usable without
  // it.
  EXPECT_FALSE(file.index.graph);
  EXPECT_NE(file.index.problem.find("stale"), std::string::npos) << file.index.problem;
}

}  // namespace
}  // namespace varn
