#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/mmap.h"
#include "io/parallel_writes.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::ReaderOver;
using testing::TempFile;

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Each byte is its index times 7, modulo 256. As 7 is odd, the pattern repeats only after 256
  // bytes, so a slightly wrong offset shows up in the data.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

TEST(BufReader, TracksPositionAcrossBufferRefillsAndSeeks) {
  auto content = counting_bytes(20000);
  ReaderOver r(content);
  std::vector<uint8_t> got(3);
  ASSERT_TRUE(r->read_exact(got.data(), 3).ok());
  EXPECT_EQ(r->position(), 3u);
  // A read that straddles the buffer's end, then one larger than the buffer.
  std::vector<uint8_t> big(8190 + 9000);
  ASSERT_TRUE(r->read_exact(big.data(), big.size()).ok());
  EXPECT_EQ(r->position(), 3u + big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), content.begin() + 3));
  EXPECT_EQ(r->remaining(), content.size() - 3 - big.size());
  // Seeking back inside and outside the buffered range.
  ASSERT_TRUE(r->seek(1).ok());
  uint8_t b;
  ASSERT_TRUE(r->read_exact(&b, 1).ok());
  EXPECT_EQ(b, content[1]);
  ASSERT_TRUE(r->skip(15000).ok());
  ASSERT_TRUE(r->read_exact(&b, 1).ok());
  EXPECT_EQ(b, content[15002]);
  EXPECT_EQ(r->position(), 15003u);
}

TEST(BufReader, ShortReadIsEndOfFile) {
  ReaderOver r(counting_bytes(5));
  uint8_t buf[8];
  auto err = r->read_exact(buf, 8);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind(), IoError::Kind::UnexpectedEof);
}

TEST(BufReader, ReadUntilDelimiter) {
  std::vector<uint8_t> content = {'a', 'b', 0, 'c'};
  ReaderOver r(content);
  std::string s;
  ASSERT_TRUE(r->read_until(0, s).ok());
  EXPECT_EQ(s, std::string("ab\0", 3));
  s.clear();
  ASSERT_TRUE(r->read_until(0, s).ok());
  EXPECT_EQ(s, "c");
}

// Data moves in blocks whatever the size seen at open: a file that grew
// since (or that reports no size, as the files of /proc do), and a caller
// that takes a byte at a time.
TEST(BufReader, ReadsInBlocksPastTheSizeSeenAtOpen) {
  TempFile file;
  file.write(counting_bytes(10));
  File in = File::open_read(file.path()).value();
  BufReader r(in.fd());
  EXPECT_EQ(r.read_size(1 << 20), 1u << 16);  // 10 bytes, but a block asked for
  {
    std::ofstream grow(file.path(), std::ios::app | std::ios::binary);
    grow << std::string(1 << 20, 'x');
  }
  std::vector<char> buf(1 << 20);
  const uint64_t before = testing::read_calls();
  size_t total = 0;
  for (;;) {
    auto got = r.read_up_to(buf.data(), r.read_size(buf.size()));
    ASSERT_TRUE(got.ok());
    if (got.value() == 0) break;
    total += got.value();
  }
  EXPECT_EQ(total, (1u << 20) + 10);
  EXPECT_LT(testing::read_calls() - before, 64u);  // 1 MiB in blocks of 64 KiB, not 1 M reads

  File proc = File::open_read("/proc/self/maps").value();
  BufReader maps(proc.fd());
  ASSERT_EQ(maps.file_size(), std::optional<uint64_t>(0));
  EXPECT_EQ(maps.read_size(1 << 20), 1u << 16);

  // A byte at a time through read_up_to: one read(2) per buffer, not per byte.
  file.write(counting_bytes(100000));
  File again = File::open_read(file.path()).value();
  BufReader bytes(again.fd());
  const uint64_t start = testing::read_calls();
  char c;
  size_t n = 0;
  while (bytes.read_up_to(&c, 1).value() == 1) ++n;
  EXPECT_EQ(n, 100000u);
  EXPECT_LT(testing::read_calls() - start, 64u);
}

TEST(Mapping, RefusesRangesPastTheEnd) {
  TempFile file(counting_bytes(100));
  File f = File::open_read(file.path()).value();
  auto ok = Mapping::map(f.fd(), 10, 90);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().data()[0], static_cast<uint8_t>(70));
  EXPECT_TRUE(Mapping::map(f.fd(), 100, 0).ok());
  EXPECT_FALSE(Mapping::map(f.fd(), 10, 91).ok());
  EXPECT_FALSE(Mapping::map(f.fd(), 101, 0).ok());
  EXPECT_FALSE(Mapping::map(f.fd(), 8, UINT64_MAX - 4).ok());
}

TEST(BufWriter, WritesLargeDataInPiecesAndAsksBetweenThem) {
  File null = File::open_write("/dev/null", false).value();
  // Zero pages from calloc: nothing is touched until written out.
  const size_t n = 2 * kPollBytes + 1;
  std::unique_ptr<char, decltype(&std::free)> data(static_cast<char*>(std::calloc(n, 1)),
                                                   &std::free);
  ASSERT_TRUE(data);
  testing::StopAt never(100);
  BufWriter w(null.fd());
  w.set_observer(&never);
  EXPECT_TRUE(w.write_all(data.get(), n).ok());
  EXPECT_EQ(never.asked(), 2);
  testing::StopAt first(1);
  w.set_observer(&first);
  auto err = w.write_all(data.get(), n);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind(), IoError::Kind::Interrupted);
  EXPECT_EQ(first.asked(), 1);
}

// Pieces written at their offsets by several threads, out of order and
// some waited for before their buffer is used again, make the file a single
// writer makes; a descriptor that cannot be written gives its error, once
// every write is done.
TEST(ParallelWrites, WritesPiecesAtTheirOffsetsAndGivesTheFirstFailure) {
  TempFile file;
  std::vector<uint8_t> want(3 * 1000 * 7 + 5);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i * 131 + i / 7);
  {
    File out = File::open_write(file.path(), false).value();
    ParallelWrites writes(out.fd(), 3);
    const char* data = reinterpret_cast<const char*>(want.data());
    // The pieces from the last to the first, each of 7,000 bytes or less.
    std::vector<uint64_t> tickets;
    for (size_t end = want.size(); end > 0;) {
      const size_t begin = end > 7000 ? end - 7000 : 0;
      tickets.push_back(writes.write(data + begin, end - begin, begin));
      end = begin;
    }
    writes.wait(tickets[1]);
    EXPECT_FALSE(writes.failed());
    EXPECT_TRUE(writes.finish().ok());
  }
  EXPECT_EQ(file.read(), want);

  File in = File::open_read(file.path()).value();
  for (const size_t threads : {2, 0}) {
    ParallelWrites refused(in.fd(), threads);
    const char byte = 'x';
    const uint64_t first = refused.write(&byte, 1, 0);
    refused.write(&byte, 1, 1);
    refused.wait(first);
    EXPECT_TRUE(refused.failed());
    auto err = refused.finish();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().os_code(), std::optional<int>(EBADF));
  }
  EXPECT_EQ(file.read(), want);
}

TEST(BufReader, WaitsForAFifoUntilTheObserverSaysStop) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // Opening does not wait for a writer.
  File in = File::open_input(fifo).value();
  testing::StopAt stop(2);
  auto err = wait_for_data(in.fd(), &stop);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind(), IoError::Kind::Interrupted);
  EXPECT_EQ(stop.asked(), 2);

  // A writer that wrote some bytes and went quiet: the reader waits for the
  // rest, asking, and stops when told.
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  ASSERT_TRUE(wait_for_data(in.fd(), nullptr).ok());
  BufReader r(in.fd());
  testing::StopAt stop_reading(1);
  r.set_observer(&stop_reading);
  char buf[8];
  auto read_err = r.read_exact(buf, sizeof buf);
  ASSERT_FALSE(read_err.ok());
  EXPECT_EQ(read_err.error().kind(), IoError::Kind::Interrupted);
  ::close(writer);

  // Loads refuse it at once.
  auto refused = File::open_regular(fifo);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "not a regular file (a FIFO)");
}

}  // namespace
}  // namespace varn
