#include "io/atomic_output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file.h"

namespace varn {

namespace {

// Attempts at a fresh name before giving up; a clash of 64 random bits
// means someone is planting names, not bad luck.
constexpr int kNameAttempts = 100;

// Longest part of the output's name kept in a temporary name (the whole
// name must stay within the 255 bytes file systems allow).
constexpr size_t kNameStemBytes = 200;

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

uint64_t random_bits() {
  uint64_t bits;
  if (::getrandom(&bits, sizeof bits, 0) == static_cast<ssize_t>(sizeof bits)) return bits;
  // No random source: still distinct per call, process and moment.
  static uint64_t counter = 0;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15u ^
         (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter;
}

// ".<name>.<16 hex digits>.tmp": hidden, unpredictable, and telling what it
// belongs to should a killed process leave it behind.
std::string temp_name(const std::string& name) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                static_cast<unsigned long long>(random_bits()));
  std::string temp(".");
  temp.append(name, 0, kNameStemBytes);
  temp += suffix;
  return temp;
}

// Links the unnamed file `fd` into `dir_fd` under a fresh random name.
IoResult<std::string> link_unnamed(int fd, int dir_fd, const std::string& name) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string link_name = temp_name(name);
    // Through /proc needs no privilege; AT_EMPTY_PATH serves where /proc is
    // not mounted (it needs CAP_DAC_READ_SEARCH).
    int rc = ::linkat(AT_FDCWD, proc_path.c_str(), dir_fd, link_name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) rc = ::linkat(fd, "", dir_fd, link_name.c_str(), AT_EMPTY_PATH);
    if (rc == 0) return link_name;
    if (errno != EEXIST) return IoError::from_errno(errno);
  }
  return IoError::from_errno(EEXIST);
}

// The output's directory, opened, and its name there.
struct OutputDir {
  int fd = -1;
  bool syncable = false;  // open for reading, so it can be flushed
  std::string name;
};

// Opens the directory of `path` and checks that `path` names nothing but a
// regular file, if anything.
IoResult<OutputDir> open_output_dir(const std::string& path) {
  if (path.empty()) return IoError::from_errno(ENOENT);
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  OutputDir out;
  out.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (out.name.empty() || out.name == "." || out.name == "..") return IoError::from_errno(EISDIR);

  // Everything happens relative to the directory as opened now, even if its
  // path changes meanwhile. Reading it is needed to flush it; a directory
  // that may be written but not read is still used, without that flush.
  out.syncable = true;
  out.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.fd < 0 && errno == EACCES) {
    out.syncable = false;
    out.fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (out.fd < 0) return IoError::from_errno(errno);

  // Only a regular file is ever replaced: never a directory, a device
  // (/dev/null), a FIFO, nor a link to one (/dev/stdout).
  struct stat st;
  if (::fstatat(out.fd, out.name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
    close_quietly(out.fd);
    return not_a_regular_file(st.st_mode);
  }
  return out;
}

}  // namespace

IoStatus check_output_path(const std::string& path) {
  VARN_TRY_ASSIGN(const OutputDir dir, open_output_dir(path));
  // A new file needs the right to write to the directory and to search it
  // (EACCES), on a file system that may be written (EROFS).
  IoStatus refused;
  if (::faccessat(dir.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) refused = IoError::from_errno(errno);
  close_quietly(dir.fd);
  return refused;
}

IoResult<AtomicOutput> AtomicOutput::create(const std::string& path, bool unnamed) {
  VARN_TRY_ASSIGN(OutputDir dir, open_output_dir(path));
  const int dir_fd = dir.fd;
  const bool syncable = dir.syncable;
  std::string name = std::move(dir.name);

  if (unnamed) {
    int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicOutput(dir_fd, syncable, fd, std::move(name), "");
    // Kernels or file systems without O_TMPFILE: take the named path.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      int err = errno;
      close_quietly(dir_fd);
      return IoError::from_errno(err);
    }
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temp = temp_name(name);
    int fd =
        ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicOutput(dir_fd, syncable, fd, std::move(name), std::move(temp));
    if (errno != EEXIST) {
      int err = errno;
      close_quietly(dir_fd);
      return IoError::from_errno(err);
    }
  }
  close_quietly(dir_fd);
  return IoError::from_errno(EEXIST);
}

AtomicOutput::AtomicOutput(AtomicOutput&& other) noexcept
    : dir_fd_(other.dir_fd_),
      dir_syncable_(other.dir_syncable_),
      fd_(other.fd_),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      committed_(other.committed_) {
  other.dir_fd_ = other.fd_ = -1;
  other.temp_name_.clear();
}

AtomicOutput::~AtomicOutput() {
  if (!committed_ && !temp_name_.empty() && dir_fd_ >= 0) {
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  close_quietly(fd_);
  close_quietly(dir_fd_);
}

Status AtomicOutput::commit(Observer* observer, std::string_view last_stage) {
  if (::fsync(fd_) != 0) {
    return Error::write_error("Cannot write the output file to disk", IoError::from_errno(errno));
  }
  if (observer) {
    if (!last_stage.empty()) observer->stage(last_stage);
    if (!observer->keep_going()) {
      return Error::write_error("Cannot write the output file to disk", cancelled());
    }
  }
  if (temp_name_.empty()) {
    VARN_TRY_ASSIGN_MAP(temp_name_, link_unnamed(fd_, dir_fd_, name_),
                        as_write_error("Cannot put the output file in place"));
  }
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    return Error::write_error("Cannot put the output file in place", IoError::from_errno(errno));
  }
  committed_ = true;
  temp_name_.clear();
  // File systems that cannot flush a directory say so with EINVAL; the
  // rename is then as durable as they make it.
  if (dir_syncable_ && ::fsync(dir_fd_) != 0 && errno != EINVAL && errno != EROFS) {
    return Error::write_error("Cannot write the output directory to disk",
                              IoError::from_errno(errno));
  }
  return Status::success();
}

WriteStatus write_file_atomically(const std::string& path, Observer* observer,
                                  const std::function<Status(BufWriter&)>& body,
                                  std::string_view last_stage, bool unnamed) {
  VARN_TRY_ASSIGN(AtomicOutput output, AtomicOutput::create(path, unnamed));
  {
    BufWriter writer(output.fd());
    writer.set_observer(observer);
    writer.set_writeback(true);
    Status written = body(writer);
    if (written.ok()) {
      written = writer.flush().map_error(as_write_error("Cannot write output file"));
    }
    // The writer must not ask the observer again once the outcome is known.
    writer.set_observer(nullptr);
    if (!written.ok()) return std::move(written).error();
  }
  if (observer && !observer->keep_going()) {
    return Error::write_error("Cannot write output file", cancelled());
  }
  Status committed = output.commit(observer, last_stage);
  if (!committed.ok()) return std::move(committed).error();
  return {};
}

}  // namespace varn
