// The conversion as a whole: which file a failure concerns and why, the
// refusal to replace the input, and stops.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "compat/fasttext/convert.h"
#include "compat/fasttext/model_reader.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::read_text;
using testing::StopAt;
using testing::TempDir;
using testing::write_text;

// A small model: two words, two buckets, two dimensions.
std::string tiny_model() {
  testing::Bytes b;
  b.u32(kFastTextMagic).u32(12);
  b.u32(2).u32(5).u32(5).u32(1).u32(5).u32(1).u32(2).u32(2);
  b.u32(2).u32(3).u32(6).u32(100).f64(1e-4);
  b.u32(2).u32(2).u32(0).u64(99).i64(-1);
  for (const char* w : {"ab", "c"}) b.str(w).u8(0).u64(3).u8(0);
  // Four rows by two columns: a row per word, then a row per bucket, 2 + 2 = 4, which is why eight
  // floats follow.
  b.u8(0).u64(4).u64(2);
  for (int i = 0; i < 8; ++i) b.f32(static_cast<float>(i + 1));
  b.u8(0).u64(0).u64(2);
  const auto& data = b.data();
  return std::string(data.begin(), data.end());
}

TEST(ConvertFastText, RefusesToReplaceItsInputThroughAnyPath) {
  TempDir dir;
  const std::string model = dir / "m.bin";
  write_text(model, tiny_model());
  // The links give the file two more names, so comparing path strings would not reveal that input
  // and output are one file. The symlink's target is relative to its own directory, hence the bare
  // name.
  ASSERT_EQ(::link(model.c_str(), (dir / "hard.bin").c_str()), 0);
  ASSERT_EQ(::symlink("m.bin", (dir / "soft.bin").c_str()), 0);
  for (const char* out : {"m.bin", "hard.bin", "soft.bin"}) {
    auto failure = convert_fasttext_file(model, dir / out, nullptr);
    ASSERT_TRUE(failure) << out;
    EXPECT_EQ(failure->kind, ConvertFailure::Kind::SameFile);
    EXPECT_EQ(failure->display(), "Input and output are the same file");
  }
  // ... also when the input is named through the link.
  auto failure = convert_fasttext_file(dir / "soft.bin", model, nullptr);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ConvertFailure::Kind::SameFile);
  // The refusal has to come before the output is opened for writing, or the model could already be
  // truncated.
  EXPECT_EQ(read_text(model), tiny_model());
}

TEST(ConvertFastText, TellsWhichSideFailedAndWhy) {
  TempDir dir;
  const std::string model = dir / "m.bin", out = dir / "out.lw";
  write_text(model, tiny_model());
  // An empty result means success. This run also leaves the out.lw that the stop checks below
  // compare against.
  ASSERT_FALSE(convert_fasttext_file(model, out, nullptr));

  auto missing = convert_fasttext_file(dir / "missing.bin", out, nullptr);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, ConvertFailure::Kind::Input);
  EXPECT_EQ(missing->os_code(), ENOENT);
  EXPECT_EQ(missing->display(), "No such file or directory (os error 2)");

  // Opening the file works and only its content is wrong, so the failure carries no OS code.
  write_text(dir / "junk.bin", "junk");
  auto junk = convert_fasttext_file(dir / "junk.bin", out, nullptr);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->kind, ConvertFailure::Kind::Input);
  EXPECT_EQ(junk->os_code(), std::nullopt);

  // The parent directory does not exist, which gives the same ENOENT as the missing input; the
  // kind tells the two apart.
  auto nowhere = convert_fasttext_file(model, dir / "no/out.lw", nullptr);
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(nowhere->kind, ConvertFailure::Kind::Output);
  EXPECT_EQ(nowhere->os_code(), ENOENT);

  // Stopped at any question: reported as such, the old output untouched.
  const std::string before = read_text(out);
  // A run that completed despite the stop would return no failure and trip the assertion, so even
  // this tiny conversion must be stoppable at all three values.
  for (int n = 1; n <= 3; ++n) {
    StopAt stop(n);
    auto stopped = convert_fasttext_file(model, out, &stop);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->kind, ConvertFailure::Kind::Cancelled);
  }
  EXPECT_EQ(read_text(out), before);
  // The failed and stopped runs may leave neither a partial output nor a temporary file.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"junk.bin", "m.bin", "out.lw"}));
}

}  // namespace
}  // namespace varn
