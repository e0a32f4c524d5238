#include "compat/unpack.h"

#include <utility>

#include "io/decompress.h"
#include "io/read_ahead.h"

namespace varn {

namespace {

// Layers beyond these are refused: a stream compressed over and over is no
// download, and would only cost buffers.
constexpr size_t kMaxLayers = 4;

// What a layer is told by: the magic numbers, and tar's at byte 257.
constexpr size_t kLayerPeek = 512;

Error unpack_error(std::string what, std::string why) {
  return Error::read_error(std::move(what),
                           IoError::custom(IoError::Kind::InvalidData, std::move(why)));
}

Error read_error(IoError err) { return Error::read_error("Cannot read the input", std::move(err)); }

// Whether a member is one a conversion could take: a file with data.
bool candidate(const ArchiveMember& m) { return m.regular && m.size.value_or(1) > 0; }

std::string members_text(const std::vector<ArchiveMember>& members) {
  const std::string list = describe_members(members);
  return list.empty() ? "it holds no file" : "its files are " + list;
}

constexpr InputContainer kContainers[] = {
    {"gzip", "gzip stream (.gz), of one member or several (pigz, bgzip)"},
    {"bzip2", "bzip2 stream (.bz2)"},
    {"xz", "xz stream (.xz)"},
    {"zstd", "zstd stream (.zst)"},
    {"zip", "zip archive (stored or deflated members, zip64): its only file, or --member's"},
    {"tar", "tar archive (ustar, GNU, pax), plain or compressed: its only file, or --member's"},
};

}  // namespace

std::span<const InputContainer> input_containers() { return kContainers; }

Result<std::unique_ptr<InputLayers>> unpack_input(BufReader& file, bool regular,
                                                  std::string_view member, size_t capacity) {
  auto layers = std::make_unique<InputLayers>();
  InputLayers& l = *layers;
  std::string compressions;
  for (;;) {
    BufReader& r = l.top(file);
    VARN_TRY_ASSIGN_MAP(const std::string_view head, r.peek(kLayerPeek), read_error);
    const auto compression = detect_compression(head);
    const auto archive = compression ? std::nullopt : detect_archive(head);
    if (!compression && !archive) break;
    if (l.sources_.size() == kMaxLayers) {
      return unpack_error("Cannot read the input", "it is compressed or archived more than " +
                                                       std::to_string(kMaxLayers) + " times over");
    }
    if (compression) {
      auto source = decompressing_source(*compression, r);
      // The first decompression of a file runs ahead on a thread of its
      // own, beside the reading of what it gives (never over a pipe, whose
      // data may not come: the thread is joined at the end).
      if (regular && l.readers_.empty()) source = read_ahead(std::move(source));
      l.sources_.push_back(std::move(source));
      compressions = std::string(compression_name(*compression));
      l.inner_name_ = "the " + compressions + "-decompressed data";
    } else {
      if (l.archive_) {
        return unpack_error("Cannot read the input",
                            "it is a " + std::string(archive_name(*archive)) +
                                " archive inside an archive; unpack the outer one first");
      }
      if (head.substr(0, 4) == "PK\x05\x06") {
        // Nothing but the end record.
        return unpack_error("Cannot choose the member of the zip archive to read",
                            "the archive is empty: it holds no file");
      }
      const bool seekable = regular && l.readers_.empty() && r.position() == 0;
      auto opened = ArchiveReader::open(*archive, r);
      l.archive_ = opened.get();
      l.archive_layer_ = l.sources_.size();
      l.sources_.push_back(std::move(opened));
      l.archive_streamed_ = !seekable;
      l.member_named_ = !member.empty();
      const std::string kind(archive_name(*archive));
      // The position of the member to read among the members.
      std::optional<size_t> chosen;
      if (member.empty() && seekable) {
        // A file: the headers are read first, seeking past the data, then
        // the archive again.
        std::vector<ArchiveMember> listed;
        for (;;) {
          VARN_TRY_ASSIGN_MAP(std::optional<ArchiveMember> m, l.archive_->next(), read_error);
          if (!m) break;
          listed.push_back(std::move(*m));
        }
        size_t files = 0;
        for (size_t i = 0; i < listed.size(); ++i) {
          if (candidate(listed[i])) {
            ++files;
            chosen = i;
          }
        }
        if (files != 1) {
          return unpack_error(
              "Cannot choose the member of the " + kind + " archive to read",
              files == 0 ? members_text(listed)
                         : members_text(listed) + "; name one (--member NAME, member=NAME)");
        }
        l.sources_.pop_back();
        l.archive_ = nullptr;
        VARN_TRY_MAP(r.seek(0), read_error);
        auto again = ArchiveReader::open(*archive, r);
        l.archive_ = again.get();
        l.sources_.push_back(std::move(again));
      }
      // Moves to the member: the one at `chosen`, the one named, or (a
      // stream) the first file, whose being the only one finish() checks.
      for (size_t i = 0;; ++i) {
        VARN_TRY_ASSIGN_MAP(std::optional<ArchiveMember> m, l.archive_->next(), read_error);
        if (!m) {
          if (!member.empty()) {
            return unpack_error(
                "Cannot find the member '" + std::string(member) + "' of the " + kind + " archive",
                members_text(l.members_));
          }
          return unpack_error("Cannot choose the member of the " + kind + " archive to read",
                              members_text(l.members_));
        }
        l.members_.push_back(*m);
        const bool take = chosen            ? i == *chosen
                          : !member.empty() ? m->regular && m->name == member
                                            : candidate(*m);
        if (take) {
          l.inner_name_ = "member " + m->name + " of the " + kind + " archive";
          break;
        }
      }
    }
    l.readers_.push_back(std::make_unique<BufReader>(*l.sources_.back(), capacity));
    // Stops are asked below, where the file is read: every layer reads
    // through it.
  }
  return layers;
}

bool InputLayers::layer_failed() const {
  for (const auto& r : readers_) {
    if (r->source_failed()) return true;
  }
  return false;
}

Status InputLayers::finish() {
  if (readers_.empty()) return Status::success();
  BufReader& r = *readers_.back();
  static constexpr size_t kDrain = size_t{1} << 20;
  std::unique_ptr<char[]> scratch(new char[kDrain]);
  for (;;) {
    VARN_TRY_ASSIGN_MAP(const size_t got, r.read_up_to(scratch.get(), kDrain), read_error);
    if (got == 0) break;
  }
  if (!archive_ || !archive_streamed_) return Status::success();
  // An archive read as a stream: its other headers, to the end of the
  // streams beneath.
  size_t files = 0;
  for (const ArchiveMember& m : members_) files += candidate(m);
  for (;;) {
    VARN_TRY_ASSIGN_MAP(std::optional<ArchiveMember> m, archive_->next(), read_error);
    if (!m) break;
    files += candidate(*m);
    members_.push_back(std::move(*m));
  }
  if (!member_named_ && files > 1) {
    return unpack_error("Cannot choose the member of the " +
                            std::string(archive_name(archive_->kind())) + " archive to read",
                        members_text(members_) + "; name one (--member NAME, member=NAME)");
  }
  // What is below the archive (the end of a compressed stream it is in).
  if (archive_layer_ == 0) return Status::success();
  for (;;) {
    VARN_TRY_ASSIGN_MAP(const size_t got,
                        readers_[archive_layer_ - 1]->read_up_to(scratch.get(), kDrain),
                        read_error);
    if (got == 0) break;
  }
  return Status::success();
}

}  // namespace varn
