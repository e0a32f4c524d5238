#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunks/vocab/subword/subword_vocab.h"
#include "chunks/vocab/wrappers/vocab_wrap.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::ReaderOver;
using testing::written_bytes;

WordList word_list(std::initializer_list<std::string_view> words) {
  WordList list;
  for (auto w : words) list.push_back(w);
  return list;
}

FastTextSubwordVocab fasttext_vocab(std::initializer_list<std::string_view> words,
                                    uint64_t buckets, uint32_t min_n = 3, uint32_t max_n = 6) {
  return FastTextSubwordVocab(word_list(words), min_n, max_n, FastTextIndexer(buckets), "<", ">");
}

TEST(FastTextSubwordVocab, WritesTheChunkByteForByte) {
  auto vocab = fasttext_vocab({"a", "bc"}, 2000000);
  auto bytes = written_bytes([&](BufWriter& w) { return vocab.write_chunk(w); });
  std::vector<uint8_t> expected = Bytes()
                                      .u32(7)
                                      .u64(31)
                                      .u64(2)
                                      .u32(3)
                                      .u32(6)
                                      .u32(2000000)
                                      .vstr("a")
                                      .vstr("bc")
                                      .take();
  ASSERT_EQ(bytes.size(), 43u);
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace varn
