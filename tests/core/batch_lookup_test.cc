// Batch lookups over every vocabulary kind with a dense matrix: bit for bit
// what one call per word gives, across chunk and thread boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/batch.h"
#include "embeddings/load_file.h"
#include "test_embeddings.h"
#include "test_support.h"
#include "util/normalize.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::TempFile;

struct Kind {
  std::string name;
  uint32_t id;    // vocabulary chunk identifier
  Bytes chunk;    // its chunk
  uint64_t rows;  // rows the vocabulary addresses
};

std::vector<std::string> vocabulary() {
  std::vector<std::string> words = {
      "", "a", "river", "rivers", "wörld", "日本語", std::string(30, 'q'), "x y"};
  for (int i = 0; i < 300; ++i) words.push_back("w" + std::to_string(i * 7919));
  return words;
}

Bytes bucketed(uint32_t id, uint32_t min_n, uint32_t max_n, uint32_t buckets) {
  Bytes b;
  const auto words = vocabulary();
  b.u32(id).u64(0).u64(words.size()).u32(min_n).u32(max_n).u32(buckets);
  for (const auto& w : words) b.vstr(w);
  return b;
}

std::vector<Kind> kinds() {
  const uint64_t n = vocabulary().size();
  std::vector<Kind> out;
  out.push_back({"fastText", 7, bucketed(7, 3, 6, 1000), n + 1000});
  out.push_back({"fastText, n-grams longer than most words", 7, bucketed(7, 9, 9, 50), n + 50});
  out.push_back({"hash buckets", 3, bucketed(3, 3, 6, 10), n + 1024});
  {
    Bytes b;
    const auto words = vocabulary();
    const std::vector<std::pair<std::string, uint64_t>> ngrams = {
        {"<ri", 5}, {"riv", 9}, {"ver", 5}, {"ers", 2}, {"rs>", 7}, {"<w1", 3}, {"örl", 1}};
    b.u32(8).u64(0).u64(words.size()).u64(ngrams.size()).u32(3).u32(4);
    for (const auto& w : words) b.vstr(w);
    for (const auto& [g, i] : ngrams) b.vstr(g).u64(i);
    out.push_back({"explicit n-grams", 8, b, n + 6});  // six distinct stored indices
  }
  {
    Bytes b;
    b.u32(9).u64(0).u32(3).u32(5).u64(700).u32(2).u32(42).vstr("<").vstr(">");
    out.push_back({"floret", 9, b, 700});
  }
  return out;
}

std::vector<uint8_t> file_of(const Kind& kind, uint32_t dims) {
  Bytes b;
  b.str("LxWv").u32(0).u32(2).u32(kind.id).u32(2);
  b.raw(kind.chunk.data().data(), kind.chunk.size());
  b.u32(2).u64(0).u64(kind.rows).u32(dims).u32(10).pad4();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (uint64_t k = 0; k < kind.rows * dims; ++k) b.f32(value(rng));
  return b.take();
}

// A word of 20,000 characters: with n-grams of 3 to 6 characters, some
// 80,000 rows, more than a block of them.
std::string long_word() {
  std::string word;
  for (int i = 0; word.size() < 20000; ++i) word += "riverbank" + std::to_string(i % 97) + "ß";
  return word;
}

// Known words, unknown ones (non-ASCII, long, empty) and repetitions, in an
// order that mixes them; enough for several chunks and worker threads.
std::vector<std::string> queries() {
  const auto known = vocabulary();
  std::vector<std::string> out;
  std::mt19937 rng(11);
  for (int i = 0; i < 4000; ++i) {
    switch (rng() % 4) {
      case 0:
      case 1: out.push_back(known[rng() % known.size()]); break;
      case 2: out.push_back("unk" + std::to_string(rng() % 5000) + (i % 7 == 0 ? "ß→" : "")); break;
      default:
        out.push_back(i % 50 == 0 ? std::string(200 + i % 13, 'z')
                                  : "riverbank" + std::to_string(i));
    }
  }
  out.push_back("");
  out.push_back("ab");
  // Long unknown words, summed on their own: just past the bound, and of
  // more n-gram rows than a block (Embeddings::kSubwordBlock).
  out.push_back(std::string(1025, 'r'));
  out.push_back(long_word());
  return out;
}

TEST(LookupBatch, EqualsOneCallPerWordBitForBitForEveryVocabularyKind) {
  const auto words = queries();
  const std::vector<std::string_view> views(words.begin(), words.end());
  for (const Kind& kind : kinds()) {
    for (uint32_t dims : {5u, 300u}) {
      SCOPED_TRACE(kind.name + ", " + std::to_string(dims) + " dimensions");
      TempFile file(file_of(kind, dims));
      auto loaded = load_embeddings_file(file.path(), RowCheck::kOnLoad);
      ASSERT_TRUE(loaded.ok());
      const LoadedEmbeddings& e = loaded.value();

      // Every other column of a buffer twice as wide, filled with a marker.
      const size_t n = words.size();
      std::vector<float> buffer(n * dims * 2, 9.0f);
      MatView out{reinterpret_cast<char*>(buffer.data()),
                  static_cast<ptrdiff_t>(2 * dims * sizeof(float)), 2 * sizeof(float), n, dims};
      std::unique_ptr<bool[]> found(new bool[n]);
      const size_t hits = lookup_batch(e, views, out, found.get());

      size_t expected_hits = 0, unknown_found = 0, missing = 0;
      std::vector<float> one(dims), got(dims);
      for (size_t i = 0; i < n; ++i) {
        std::fill(one.begin(), one.end(), 0.0f);
        const bool ok = e.embedding_into(words[i], VecView::contiguous(one.data(), dims));
        ASSERT_EQ(found[i], ok) << words[i];
        for (size_t j = 0; j < dims; ++j) got[j] = out.row(i).get(j);
        ASSERT_EQ(std::memcmp(got.data(), one.data(), dims * sizeof(float)), 0) << words[i];
        ASSERT_EQ(buffer[i * dims * 2 + 1], 9.0f);  // the columns between are untouched
        expected_hits += ok;
        unknown_found += ok && !e.vocab().word_row(words[i]);
        missing += !ok;
      }
      EXPECT_EQ(hits, expected_hits);
      // The cases are there: words with subword vectors, and (where n-grams
      // can be missing) words without any vector.
      if (kind.id != 1) EXPECT_GT(unknown_found, 0u);
      if (kind.name.find("longer") != std::string::npos) EXPECT_GT(missing, 0u);
    }
  }
}

// A word of more n-gram rows than a block gets them summed a block at a
// time, in the order a single list of them would give: the same sum.
TEST(LookupBatch, ALongUnknownWordIsSummedInTheOrderOfItsRows) {
  const Kind kind = kinds().front();  // fastText, n-grams of 3 to 6 characters
  TempFile file(file_of(kind, 5));
  const LoadedEmbeddings e = testing::load_or_throw(file.path());
  const std::string word = long_word();
  const auto rows = e.vocab().subword_indices(word);
  ASSERT_TRUE(rows.has_value());
  ASSERT_GT(rows->size(), LoadedEmbeddings::kSubwordBlock);
  std::vector<float> want(5, 0.0f);
  for (uint64_t row : *rows) e.storage().add_row_to(row, want.data());
  l2_normalize(want.data(), want.size());
  const auto got = e.embedding(word);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::memcmp(got->data(), want.data(), 5 * sizeof(float)), 0);
}

}  // namespace
}  // namespace varn
