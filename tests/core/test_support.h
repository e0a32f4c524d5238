// Helpers shared by the core tests: temporary files and byte builders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "error/error.h"
#include "io/file.h"
#include "io/observer.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/fault.h"

namespace varn::testing {

// Little-endian byte builder for hand-made files.
class Bytes {
 public:
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& u64(uint64_t v) { return raw(&v, 8); }
  Bytes& i64(int64_t v) { return raw(&v, 8); }
  Bytes& f32(float v) { return raw(&v, 4); }
  Bytes& f64(double v) { return raw(&v, 8); }
  Bytes& str(const std::string& s) { return raw(s.data(), s.size()); }
  // A vocabulary string: u32 length, then the bytes.
  Bytes& vstr(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).str(s); }
  Bytes& zeros(size_t n) {
    data_.insert(data_.end(), n, 0);
    return *this;
  }
  // Zero bytes so that the next byte sits at a multiple of 4 (1 to 4 bytes).
  Bytes& pad4() { return zeros(4 - data_.size() % 4); }
  Bytes& raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  size_t size() const { return data_.size(); }
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t> take() { return std::move(data_); }

 private:
  std::vector<uint8_t> data_;
};

// A file in the temporary directory, removed when the object goes away.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/varn-test-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = name;
  }
  explicit TempFile(const std::vector<uint8_t>& content) : TempFile() { write(content); }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::vector<uint8_t>& content) const {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  std::vector<uint8_t> read() const {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path_.c_str(), "rb");
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return out;
  }

 private:
  std::string path_;
};

// A fresh directory, removed with its content when the object goes away.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/varn-dir-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;

  // The path of `name` in the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// The read(2) calls the calling thread has made so far (the syscr line of
// /proc/thread-self/io; reading it costs a few of its own): a count, for
// tests that bound how a reader takes its data, never a time.
inline uint64_t read_calls() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  throw std::runtime_error("no syscr in /proc/thread-self/io");
}

// `n` values drawn from a standard normal distribution, the same for a seed.
inline std::vector<float> normal_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

inline void write_text(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An observer that says stop at its n-th question (1: the first) and counts
// the questions.
class StopAt final : public Observer {
 public:
  explicit StopAt(int n) : n_(n) {}
  bool keep_going() override { return ++asked_ < n_; }
  int asked() const { return asked_; }

 private:
  int n_;
  int asked_ = 0;
};

// An open file with a reader over it, for feeding bytes to chunk readers.
class ReaderOver {
 public:
  explicit ReaderOver(const std::vector<uint8_t>& content)
      : file_(content), fd_(File::open_read(file_.path()).value()), reader_(fd_.fd()) {}
  BufReader& operator*() { return reader_; }
  BufReader* operator->() { return &reader_; }

 private:
  TempFile file_;
  File fd_;
  BufReader reader_;
};

// Runs `write` against a writer over a fresh file and returns the bytes.
template <class F>
std::vector<uint8_t> written_bytes(F&& write, size_t prefix = 0) {
  TempFile file;
  {
    File out = File::open_write(file.path(), true).value();
    BufWriter w(out.fd());
    if (prefix) {
      std::vector<uint8_t> zeros(prefix, 0xAA);
      (void)w.write_all(zeros.data(), zeros.size());
    }
    Status st = write(w);
    if (!st.ok()) throw std::runtime_error("write failed: " + st.error().debug());
    (void)w.flush();
  }
  auto bytes = file.read();
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(prefix), bytes.end());
}

// The same, as a string.
template <class F>
std::string written_bytes_string(F&& write) {
  auto bytes = written_bytes(std::forward<F>(write));
  return std::string(bytes.begin(), bytes.end());
}

// The message of the internal fault `f` raises, or "<no fault>".
template <class F>
std::string fault_message(F&& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.message();
  }
  return "<no fault>";
}

// A writer over /dev/full, where every flush fails with ENOSPC.
class FullWriter {
 public:
  // Unbuffered, so the first write of any field fails.
  FullWriter() : file_(File::open_write("/dev/full", false).value()), writer_(file_.fd(), 0) {}
  BufWriter& operator*() { return writer_; }

 private:
  File file_;
  BufWriter writer_;
};

}  // namespace varn::testing
