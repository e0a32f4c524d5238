// Replays every input the fuzzers found a fault with (fuzz/regressions/<target>/)
// and the seed files (fuzz/seeds/<target>/) through the same harness the fuzz
// targets use. Each must end in an Error or an internal fault; under the
// sanitizer build an out-of-bounds access or a leak fails the run as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(VARN_FUZZ_REGRESSIONS_DIR).parent_path();

std::vector<fs::path> inputs_of(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"regressions", "seeds"}) {
    fs::path dir = kFuzzDir / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class Run>
void replay(const std::string& target, Run run) {
  auto files = inputs_of(target);
  ASSERT_FALSE(files.empty()) << "no inputs under " << (kFuzzDir / "seeds" / target);
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    std::vector<uint8_t> data = contents(path);
    try {
      run(data.data(), data.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "escaped exception: " << e.what();
    }
  }
}

TEST(FuzzRegressions, EmbeddingsFiles) { replay("embeddings", varn::fuzz::run_embeddings_file); }

TEST(FuzzRegressions, FastTextModels) { replay("fasttext", varn::fuzz::run_fasttext_model); }

TEST(FuzzRegressions, Word2VecBinaryFiles) { replay("word2vec", varn::fuzz::run_word2vec_binary); }

TEST(FuzzRegressions, TextVectorFiles) { replay("text", varn::fuzz::run_text_vectors); }

TEST(FuzzRegressions, CompressedInputs) { replay("compressed", varn::fuzz::run_wrapped_input); }

}  // namespace

namespace {

// The TOML parser's whitespace test is undefined for many non-ASCII
// characters; the metadata reader keeps them away from it without changing
// what a valid document means.
varn::Result<varn::Metadata> read_metadata(const std::string& text) {
  varn::testing::ReaderOver r(varn::testing::Bytes().u32(5).u64(text.size()).str(text).take());
  return varn::Metadata::read_chunk(*r);
}

TEST(FuzzRegressions, MetadataWithNonAsciiText) {
  struct Valid {
    std::string text, key, value;
  };
  for (const Valid& c : std::vector<Valid>{
           {"k = \"über ¡\" # ¡ comment ¡\n", "k", "über ¡"},
           {"k = 'é¡'\n", "k", "é¡"},
           {"\"ü¡\" = '''\n¡é'''\n", "ü¡", "¡é"},
           // Line-ending backslashes followed by non-ASCII characters.
           {"k = \"\"\"a \\\n   ¡b\"\"\"\n", "k", "a ¡b"},
           {"k = \"\"\"a \\  \r\n\n\té\"\"\"\n", "k", "a é"},
           {"k = \"\"\"\\\"¡\"\"\"\"\n", "k", "\"¡\""},
           {"a.\"¡\" = [\"x\", {k = '¡'}]\n", "a", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto m = read_metadata(c.text);
    ASSERT_TRUE(m.ok()) << m.error().debug();
    EXPECT_EQ(m.value().table()[c.key].value_or(std::string()), c.value);
  }
  for (const std::string text :
       {"k = 1¡\n", "k = ¡\n", "¡ = 1\n", "k = \"\"\"\\¡\"\"\"\n", "k = \"\"\"a \\ ¡\"\"\"\n",
        "k = [1,\u3000 2]\n", "k = 0\"s\"¡\n", "k = tru\"¡\"\n", "k = 1.\"¡\"\n"}) {
    SCOPED_TRACE(text);
    auto m = read_metadata(text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(
        m.error().display().rfind("Invalid file format Cannot deserialize TOML metadata: ", 0), 0u)
        << m.error().display();
  }
}

}  // namespace

TEST(FuzzRegressions, AnyInput) { replay("convert", varn::fuzz::run_any_input); }

TEST(FuzzRegressions, IndexedFiles) { replay("index", varn::fuzz::run_indexed_file); }
