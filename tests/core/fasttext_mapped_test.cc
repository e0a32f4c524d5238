// The conversion from a mapping of the model: the same bytes as reading the
// whole model into memory, whichever way it copies and however it splits
// the work, and a read error, never a crash, when the model shrinks under
// it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "compat/fasttext/convert.h"
#include "compat/fasttext/import.h"
#include "compat/fasttext/mapped.h"
#include "compat/fasttext/model_reader.h"
#include "io/fault_guard.h"
#include "io/mmap.h"
#include "test_support.h"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A skip-gram model of `words` words ("w0", "w1", ... and a few non-ASCII
// ones) over `buckets` buckets of `dims` values, deterministic pseudo-random.
std::string synthetic_model(uint32_t words, uint32_t buckets, uint32_t dims, uint32_t min_n = 3,
                            uint32_t max_n = 6) {
  Bytes b;
  b.u32(kFastTextMagic).u32(12);
  b.u32(dims).u32(5).u32(5).u32(1).u32(5).u32(1).u32(2).u32(2);
  b.u32(buckets).u32(min_n).u32(max_n).u32(100).f64(1e-4);
  b.u32(words).u32(words).u32(0).u64(99).i64(-1);
  const char* extra[] = {"über", "日本", "é", "a"};
  for (uint32_t i = 0; i < words; ++i) {
    std::string w = i < 4 ? extra[i] : "w" + std::to_string(i);
    b.str(w).u8(0).u64(3).u8(0);
  }
  const uint64_t rows = uint64_t{words} + buckets;
  b.u8(0).u64(rows).u64(dims);
  uint32_t state = 12345;
  for (uint64_t i = 0; i < rows * dims; ++i) {
    state = state * 1103515245u + 12345u;
    b.f32(static_cast<float>(static_cast<int32_t>(state >> 8) % 2001 - 1000) / 997.0f);
  }
  b.u8(0).u64(0).u64(dims);
  const auto& data = b.data();
  return std::string(data.begin(), data.end());
}

// What read_fasttext_private and write_embeddings make of the model: the
// way a model from a pipe is converted, and was converted before.
std::string read_whole_and_write(const std::string& model_path) {
  File in = File::open_read(model_path).value();
  BufReader r(in.fd());
  try {
    auto read = read_fasttext_private(r, false);
    if (!read.ok()) return "failed: " + read.error().display();
    return testing::written_bytes_string(
        [&](BufWriter& w) { return read.value().write_embeddings(w); });
  } catch (const InternalFault& fault) {
    return "fault: " + fault.message();
  }
}

// What the conversion from a mapping makes of it, the way `options` says.
std::string mapped_convert(const std::string& model_path, const MappedConvertOptions& options) {
  File in = File::open_read(model_path).value();
  BufReader r(in.fd());
  auto prefix = read_fasttext_prefix(r, false);
  if (!prefix.ok()) return "failed: " + prefix.error().display();
  auto mapped = MappedFastText::map(in.fd(), std::move(prefix).value());
  if (!mapped.ok()) return "failed: " + mapped.error().display();
  try {
    mapped.value().check_computable();
  } catch (const InternalFault& fault) {
    return "fault: " + fault.message();
  }
  return testing::written_bytes_string(
      [&](BufWriter& w) { return mapped.value().write_embeddings(w, nullptr, options); });
}

TEST(MappedConversion, SameBytesAsReadingTheWholeModel) {
  TempDir dir;
  std::vector<std::string> models;
  // Real models trained by fastText (the fuzzers' seeds), and synthetic ones
  // of many blocks, with words whose n-grams reach past the first page.
  const fs::path seeds = fs::path(VARN_FUZZ_REGRESSIONS_DIR).parent_path() / "seeds" / "fasttext";
  for (const auto& entry : fs::directory_iterator(seeds)) models.push_back(entry.path());
  models.push_back(dir / "many.bin");
  write_text(models.back(), synthetic_model(1200, 2000, 7));
  models.push_back(dir / "minn4.bin");
  write_text(models.back(), synthetic_model(50, 20, 3, 4, 5));
  models.push_back(dir / "no-buckets.bin");
  write_text(models.back(), synthetic_model(0, 30, 4));

  const std::vector<MappedConvertOptions> ways = {
      {},
      {.copy_in_kernel = false},
      {.threads = 1, .block_bytes = 200},
      {.copy_in_kernel = false, .threads = 3, .block_bytes = 4096},
  };
  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    const std::string expected = read_whole_and_write(model);
    ASSERT_EQ(expected.rfind("failed", 0), std::string::npos) << expected;
    for (const auto& way : ways) EXPECT_TRUE(mapped_convert(model, way) == expected);
    // The whole conversion of a regular file goes this way, and faults
    // where reading the whole model does (a model trained without
    // subwords: maximum n-gram length 0).
    if (expected.starts_with("fault: ")) {
      EXPECT_EQ("fault: " + testing::fault_message([&] {
                  (void)convert_fasttext_file(model, dir / "out.lw", nullptr);
                }),
                expected);
      continue;
    }
    ASSERT_FALSE(convert_fasttext_file(model, dir / "out.lw", nullptr));
    EXPECT_TRUE(read_text(dir / "out.lw") == expected);
  }
}

// Cuts the model short once the conversion has mapped it, when it announces
// that it starts writing.
class TruncateWhenWriting final : public Observer {
 public:
  TruncateWhenWriting(std::string path, off_t size) : path_(std::move(path)), size_(size) {}
  void stage(std::string_view line) override {
    if (line.starts_with("Writing")) EXPECT_EQ(::truncate(path_.c_str(), size_), 0);
  }

 private:
  std::string path_;
  off_t size_;
};

TEST(MappedConversion, AModelThatShrinksWhileMappedIsAReadError) {
  TempDir dir;
  const std::string model = synthetic_model(3000, 3000, 8);
  const std::string model_path = dir / "m.bin", out = dir / "out.lw";
  write_text(out, "old");
  write_text(model_path, model);
  File probe_file = File::open_read(model_path).value();
  BufReader probe(probe_file.fd());
  const uint64_t matrix_offset = read_fasttext_prefix(probe, false).value().matrix_offset;
  // Cut at the matrix (the word rows' pages fault), at its last page (the
  // copy of the bucket rows ends early), and inside the output matrix that
  // follows (nothing read is missing: no failure).
  struct Case {
    off_t size;
    bool fails;
  };
  const off_t end_of_matrix = static_cast<off_t>(model.size() - 1 - 8 - 8);
  for (const Case& c : {Case{static_cast<off_t>(matrix_offset), true},
                        Case{end_of_matrix - 4096 - 100, true}, Case{end_of_matrix, false}}) {
    SCOPED_TRACE(c.size);
    write_text(model_path, model);
    TruncateWhenWriting truncate(model_path, c.size);
    auto failure = convert_fasttext_file(model_path, out, &truncate);
    if (!c.fails) {
      EXPECT_FALSE(failure);
      write_text(out, "old");
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, ConvertFailure::Kind::Input);
    EXPECT_EQ(failure->display(), "Cannot read embeddings");
    EXPECT_EQ(read_text(out), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"m.bin", "out.lw"}));
  }
  // Copying from the mapping instead of in the kernel: the same.
  for (off_t size : {static_cast<off_t>(matrix_offset), end_of_matrix - 4096 - 100}) {
    write_text(model_path, model);
    File in = File::open_read(model_path).value();
    BufReader r(in.fd());
    auto mapped = MappedFastText::map(in.fd(), read_fasttext_prefix(r, false).value());
    ASSERT_TRUE(mapped.ok());
    ASSERT_EQ(::truncate(model_path.c_str(), size), 0);
    auto written = testing::written_bytes_string([&](BufWriter& w) {
      Status st = mapped.value().write_embeddings(w, nullptr, {.copy_in_kernel = false});
      EXPECT_FALSE(st.ok());
      EXPECT_TRUE(mapped.value().input_failed());
      if (!st.ok()) EXPECT_EQ(st.error().display(), "Cannot read embeddings");
      return Status::success();
    });
  }
}

TEST(MappedConversion, StopsAtAnyQuestionAndLeavesTheOldOutput) {
  TempDir dir;
  const std::string model = dir / "m.bin", out = dir / "out.lw";
  write_text(model, synthetic_model(2000, 2000, 8));
  write_text(out, "old");
  for (int n = 1; n <= 4; ++n) {
    testing::StopAt stop(n);
    auto stopped = convert_fasttext_file(model, out, &stop);
    ASSERT_TRUE(stopped) << n;
    EXPECT_EQ(stopped->kind, ConvertFailure::Kind::Cancelled) << n;
  }
  EXPECT_EQ(read_text(out), "old");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"m.bin", "out.lw"}));
}

// Keeps the counts the conversion reports.
class Counts final : public Observer {
 public:
  void progress(uint64_t done, uint64_t total) override { counts.emplace_back(done, total); }
  std::vector<std::pair<uint64_t, uint64_t>> counts;
};

TEST(MappedConversion, CountsTheMatrixBytesWrittenTheCopiedOnesIncluded) {
  TempDir dir;
  const std::string model_path = dir / "m.bin";
  write_text(model_path, synthetic_model(2000, 3000, 8));
  // The word rows in blocks of about 4 KB, the bucket rows (3000 rows of 8
  // values) copied in the kernel and from the mapping.
  const uint64_t matrix_bytes = uint64_t{2000 + 3000} * 8 * sizeof(float);
  for (bool in_kernel : {true, false}) {
    SCOPED_TRACE(in_kernel);
    File in = File::open_read(model_path).value();
    BufReader r(in.fd());
    auto mapped = MappedFastText::map(in.fd(), read_fasttext_prefix(r, false).value());
    ASSERT_TRUE(mapped.ok());
    Counts counts;
    (void)testing::written_bytes_string([&](BufWriter& w) {
      return mapped.value().write_embeddings(
          w, &counts, {.copy_in_kernel = in_kernel, .threads = 2, .block_bytes = 4096});
    });
    ASSERT_GT(counts.counts.size(), 2000u * 8 * 4 / 4096);  // every block and the end
    uint64_t last = 0;
    for (const auto& [done, total] : counts.counts) {
      EXPECT_EQ(total, matrix_bytes);
      EXPECT_GE(done, last);
      EXPECT_LE(done, total);
      last = done;
    }
    EXPECT_EQ(last, matrix_bytes);
  }
}

// The guard on its own: a fault inside its range is a failed call, as often
// as it happens; one elsewhere reaches the handler that was there before.
TEST(FaultGuard, TurnsFaultsInItsRangeIntoFailures) {
  TempDir dir;
  const std::string path = dir / "f";
  write_text(path, std::string(3 * 4096, 'x'));
  File f = File::open_read(path).value();
  auto mapped = Mapping::map(f.fd(), 0, 3 * 4096);
  ASSERT_TRUE(mapped.ok());
  const Mapping& m = mapped.value();
  volatile uint8_t sink = 0;
  auto read_last_page = [&] { sink = sink + m.data()[2 * 4096 + 1]; };
  EXPECT_TRUE(guard_mapped_reads(m.data(), m.size(), read_last_page));
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(guard_mapped_reads(m.data(), m.size(), read_last_page));
  // Outside any guard's range the fault is not the guard's: by default it
  // still kills.
  EXPECT_DEATH((void)guard_mapped_reads(m.data(), 4096, read_last_page), "");
}

int g_previous_calls = 0;
void count_sigbus(int, siginfo_t*, void*) { ++g_previous_calls; }

TEST(FaultGuard, PassesOtherSignalsOnAndPutsTheHandlerBack) {
  struct sigaction counting = {}, saved = {};
  counting.sa_sigaction = count_sigbus;
  counting.sa_flags = SA_SIGINFO;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &counting, &saved), 0);
  int here = 0;
  auto raise_bus = [] { raise(SIGBUS); };
  EXPECT_TRUE(guard_mapped_reads(&here, sizeof here, raise_bus));
  EXPECT_EQ(g_previous_calls, 1);
  struct sigaction after = {};
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, count_sigbus);
  sigaction(SIGBUS, &saved, nullptr);
}

}  // namespace
}  // namespace varn
