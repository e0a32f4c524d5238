#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_output.h"
#include "io/file.h"
#include "io/mmap.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::read_text;
using testing::StopAt;
using testing::TempDir;
using testing::write_text;

// Uses lstat, so a symbolic link gives its own inode and not its target's; 0 means the path could
// not be examined.
ino_t inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Status write_out(BufWriter& w, const std::string& text) {
  VARN_TRY_WRITE(w.write_all(text.data(), text.size()), "Cannot write");
  return Status::success();
}

// Each case runs with the unnamed file (O_TMPFILE) and with the named
// fallback that file systems without it get.
class AtomicOutputTest : public ::testing::TestWithParam<bool> {
 protected:
  bool unnamed() const { return GetParam(); }
  WriteStatus write(const std::string& path, const std::string& text,
                    Observer* observer = nullptr) {
    return write_file_atomically(
        path, observer, [&](BufWriter& w) { return write_out(w, text); }, {}, unnamed());
  }
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Files, AtomicOutputTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(AtomicOutputTest, CreatesAndReplacesWithANewFile) {
  const std::string out = dir / "out.lw";
  ASSERT_TRUE(write(out, "first").ok());
  EXPECT_EQ(read_text(out), "first");
  const ino_t first = inode(out);
  // A reader that mapped the old file keeps its bytes after the replacement.
  File old = File::open_regular(out).value();
  Mapping mapped = Mapping::map(old.fd(), 0, 5).value();
  ASSERT_TRUE(write(out, "second, longer").ok());
  EXPECT_EQ(read_text(out), "second, longer");
  EXPECT_NE(inode(out), first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), 5), "first");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.lw"});
}

TEST_P(AtomicOutputTest, FailuresAndStopsLeaveTheOldFileAndNoLeftovers) {
  const std::string out = dir / "out.lw";
  write_text(out, "old");
  auto failed = write_file_atomically(
      out, nullptr,
      [](BufWriter& w) -> Status {
        (void)write_out(w, "partial");
        return Error::format("the body failed");
      },
      {}, unnamed());
  ASSERT_TRUE(!failed.ok() && std::holds_alternative<Error>(failed.error()));
  EXPECT_EQ(std::get<Error>(failed.error()).display(), "Invalid file format the body failed");

  // Told to stop after the body, or after the flush to disk: nothing is
  // put in place.
  for (int n : {1, 2}) {
    StopAt stop(n);
    auto stopped = write(out, "new", &stop);
    ASSERT_TRUE(!stopped.ok() && std::holds_alternative<Error>(stopped.error()));
    EXPECT_EQ(std::get<Error>(stopped.error()).io_error().kind(), IoError::Kind::Interrupted);
    EXPECT_EQ(stop.asked(), n);
  }

  // Dropped without a commit.
  {
    auto created = AtomicOutput::create(out, unnamed());
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(::write(created.value().fd(), "x", 1), 1);
  }
  EXPECT_EQ(read_text(out), "old");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.lw"});
}

// The last stage is told once the file is complete and on disk, before it
// is put in place: an observer that stops there (a progress callback that
// raises at "Done") leaves the old output.
class LastStage final : public Observer {
 public:
  LastStage(std::string out, bool stop) : out_(std::move(out)), stop_(stop) {}
  void stage(std::string_view line) override {
    lines.emplace_back(line);
    seen = read_text(out_);
  }
  bool keep_going() override { return !(stop_ && !lines.empty()); }
  std::vector<std::string> lines;
  std::string seen;  // the output's content when the stage was told

 private:
  std::string out_;
  bool stop_;
};

TEST_P(AtomicOutputTest, TheLastStageComesBeforeTheFileIsInPlace) {
  const std::string out = dir / "out.lw";
  for (bool stop : {false, true}) {
    write_text(out, "old");
    LastStage observer(out, stop);
    auto outcome = write_file_atomically(
        out, &observer, [&](BufWriter& w) { return write_out(w, "new"); }, "Done\n", unnamed());
    EXPECT_EQ(observer.lines, std::vector<std::string>{"Done\n"});
    EXPECT_EQ(observer.seen, "old");
    if (stop) {
      ASSERT_TRUE(!outcome.ok() && std::holds_alternative<Error>(outcome.error()));
      EXPECT_EQ(std::get<Error>(outcome.error()).io_error().kind(), IoError::Kind::Interrupted);
    } else {
      EXPECT_TRUE(outcome.ok());
    }
    EXPECT_EQ(read_text(out), stop ? "old" : "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.lw"});
  }
}

TEST_P(AtomicOutputTest, ReplacesASymbolicLinkNotItsTarget) {
  const std::string target = dir / "target.lw", link = dir / "link.lw";
  write_text(target, "target");
  ASSERT_EQ(::symlink("target.lw", link.c_str()), 0);
  ASSERT_TRUE(write(link, "new").ok());
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_text(link), "new");
  EXPECT_EQ(read_text(target), "target");

  // A dangling link is replaced as well; nothing is created where it points.
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_TRUE(write(dir / "dangling", "x").ok());
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling", "link.lw", "target.lw"}));
}

TEST_P(AtomicOutputTest, RefusesToReplaceAnythingButARegularFile) {
  ASSERT_EQ(::mkdir((dir / "subdir").c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"subdir", "Is a directory (os error 21)"},
      {"fifo", "not a regular file (a FIFO)"},
      {"to-fifo", "not a regular file (a FIFO)"},
      {"null", "not a regular file (a character device)"},
  };
  for (const auto& [name, message] : cases) {
    auto outcome = write(dir / name, "x");
    ASSERT_TRUE(!outcome.ok() && std::holds_alternative<IoError>(outcome.error())) << name;
    EXPECT_EQ(std::get<IoError>(outcome.error()).display(), message);
    // The same refusal from the check made before any work.
    auto checked = check_output_path(dir / name);
    ASSERT_FALSE(checked.ok()) << name;
    EXPECT_EQ(checked.error().display(), message);
  }
  auto missing = write(dir / "no/out.lw", "x");
  ASSERT_TRUE(!missing.ok() && std::holds_alternative<IoError>(missing.error()));
  EXPECT_EQ(std::get<IoError>(missing.error()).os_code(), ENOENT);
  auto checked = check_output_path(dir / "no/out.lw");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().os_code(), ENOENT);
  write_text(dir / "file", "x");
  checked = check_output_path(dir / "file/out.lw");  // a file where its directory should be
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().os_code(), ENOTDIR);
  // A new file, or a regular file to replace: nothing to refuse, nothing made.
  EXPECT_TRUE(check_output_path(dir / "new.lw").ok());
  EXPECT_TRUE(check_output_path(dir / "file").ok());
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"fifo", "file", "null", "subdir", "to-fifo"}));
}

TEST_P(AtomicOutputTest, NewFilesGetTheDefaultPermissions) {
  mode_t old_mask = ::umask(027);
  auto outcome = write(dir / "out.lw", "x");
  ::umask(old_mask);
  ASSERT_TRUE(outcome.ok());
  struct stat st;
  ASSERT_EQ(::stat((dir / "out.lw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace varn
