#include "io/archive.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <utility>

namespace varn {

std::string_view archive_name(ArchiveKind kind) { return kind == ArchiveKind::Zip ? "zip" : "tar"; }

std::optional<ArchiveKind> detect_archive(std::string_view head) {
  if (head.substr(0, 4) == "PK\x03\x04" || head.substr(0, 4) == "PK\x05\x06") {
    return ArchiveKind::Zip;
  }
  if (head.size() >= 262 && head.substr(257, 5) == "ustar") return ArchiveKind::Tar;
  return std::nullopt;
}

namespace {

std::string size_text(uint64_t bytes) {
  char out[32];
  if (bytes < 1000) {
    std::snprintf(out, sizeof out, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(out, sizeof out, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < uint64_t{1000} * 1000 * 1000) {
    std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(out, sizeof out, "%.1f GB", static_cast<double>(bytes) / 1e9);
  }
  return out;
}

constexpr size_t kArchiveBlock = size_t{1} << 20;

}  // namespace

std::string describe_members(const std::vector<ArchiveMember>& members) {
  std::string out;
  for (const ArchiveMember& m : members) {
    if (!m.regular) continue;
    if (!out.empty()) out += ", ";
    out += m.name + " (" + (m.size ? size_text(*m.size) : std::string("size unknown")) + ")";
  }
  return out;
}

// libarchive's callbacks, reading the archive through the reader it was
// opened on.
struct ArchiveCallbacks {
  static la_ssize_t read(struct archive* a, void* client, const void** out) {
    auto* self = static_cast<ArchiveReader*>(client);
    auto got = self->in_.read_up_to(self->buf_.get(), kArchiveBlock);
    if (auto* err = std::get_if<IoError>(&got)) {
      archive_set_error(a, EIO, "%s", err->display().c_str());
      self->in_error_ = std::move(*err);
      return -1;
    }
    *out = self->buf_.get();
    return static_cast<la_ssize_t>(std::get<size_t>(got));
  }

  static la_int64_t skip(struct archive*, void* client, la_int64_t request) {
    auto* self = static_cast<ArchiveReader*>(client);
    // A stream is read past (libarchive reads and drops the bytes itself);
    // a file is moved in, up to its end.
    if (!self->seekable_ || request <= 0) return 0;
    const uint64_t left = self->in_.remaining();
    const uint64_t step = std::min<uint64_t>(static_cast<uint64_t>(request), left);
    if (self->in_.skip(step)) return 0;
    return static_cast<la_int64_t>(step);
  }

  static la_int64_t seek(struct archive* a, void* client, la_int64_t offset, int whence) {
    auto* self = static_cast<ArchiveReader*>(client);
    const uint64_t size = self->in_.file_size().value_or(0);
    int64_t at = offset;
    if (whence == SEEK_CUR) at += static_cast<int64_t>(self->in_.position());
    if (whence == SEEK_END) at += static_cast<int64_t>(size);
    if (at < 0 || static_cast<uint64_t>(at) > size) {
      archive_set_error(a, EINVAL, "a seek outside the archive");
      return ARCHIVE_FATAL;
    }
    if (auto err = self->in_.seek(static_cast<uint64_t>(at))) {
      archive_set_error(a, EIO, "%s", err->display().c_str());
      self->in_error_ = std::move(*err);
      return ARCHIVE_FATAL;
    }
    return at;
  }
};

ArchiveReader::ArchiveReader(ArchiveKind kind, BufReader& in, bool seekable)
    : kind_(kind), in_(in), seekable_(seekable), buf_(new char[kArchiveBlock]) {}

ArchiveReader::~ArchiveReader() {
  if (a_) archive_read_free(a_);
}

IoError ArchiveReader::failure(std::string_view what) {
  // A failure of the reader beneath (a stop, a damaged compressed stream)
  // is reported as it is.
  if (in_error_) return *std::exchange(in_error_, std::nullopt);
  const char* why = a_ ? archive_error_string(a_) : nullptr;
  return IoError::custom(IoError::Kind::InvalidData,
                         "the " + std::string(archive_name(kind_)) + " archive is damaged " +
                             std::string(what) + " (near archive byte " +
                             std::to_string(in_.position()) +
                             "): " + (why ? why : "unknown error"));
}

std::variant<std::unique_ptr<ArchiveReader>, IoError> ArchiveReader::open(ArchiveKind kind,
                                                                          BufReader& in,
                                                                          bool seekable) {
  std::unique_ptr<ArchiveReader> r(new ArchiveReader(kind, in, seekable));
  r->a_ = archive_read_new();
  if (!r->a_) return IoError::custom(IoError::Kind::OutOfMemory, "cannot start reading an archive");
  // Compression is undone beneath (io/decompress.h), and a member's data is
  // read as it is stored: the archive's own formats only.
  archive_read_support_filter_none(r->a_);
  if (kind == ArchiveKind::Zip) {
    if (seekable) {
      archive_read_support_format_zip_seekable(r->a_);
    } else {
      archive_read_support_format_zip_streamable(r->a_);
    }
  } else {
    archive_read_support_format_tar(r->a_);
    archive_read_support_format_gnutar(r->a_);
  }
  archive_read_set_callback_data(r->a_, r.get());
  archive_read_set_read_callback(r->a_, &ArchiveCallbacks::read);
  archive_read_set_skip_callback(r->a_, &ArchiveCallbacks::skip);
  if (seekable) archive_read_set_seek_callback(r->a_, &ArchiveCallbacks::seek);
  if (archive_read_open1(r->a_) != ARCHIVE_OK) return r->failure("at its start");
  return r;
}

std::variant<std::optional<ArchiveMember>, IoError> ArchiveReader::next() {
  struct archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a_, &entry);
  if (rc == ARCHIVE_EOF) return std::optional<ArchiveMember>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failure("in a member's header");
  const char* name = archive_entry_pathname(entry);
  ArchiveMember m{name ? name : "", std::nullopt, archive_entry_filetype(entry) == AE_IFREG};
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
    m.size = static_cast<uint64_t>(archive_entry_size(entry));
  }
  return std::optional<ArchiveMember>(std::move(m));
}

std::variant<size_t, IoError> ArchiveReader::read(char* dst, size_t n) {
  const la_ssize_t got = archive_read_data(a_, dst, n);
  if (got < 0) return failure("in a member's data");
  return static_cast<size_t>(got);
}

}  // namespace varn
