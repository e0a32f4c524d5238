#include "compat/vectors/word_vectors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "chunks/norms/norms.h"
#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/simple/simple_vocab.h"
#include "io/coding.h"
#include "io/parallel_writes.h"
#include "util/fault.h"
#include "util/parallel.h"
#include "util/utf8.h"

namespace varn {

namespace {

// Matrices of this size or more are written by a few threads, in pieces of
// this size at most.
constexpr uint64_t kParallelWriteBytes = uint64_t{8} << 20;

}  // namespace

// The pointer stays valid after later appends: growing blocks_ moves the unique_ptrs, not the
// floats they own. With 0 rows nothing is stored, so the pointer must not be used.
float* RowBlocks::append_block(uint64_t rows) {
  auto data = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(rows * dims_));
  float* at = data.get();
  append_block(std::move(data), rows);
  return at;
}

void RowBlocks::append_block(std::unique_ptr<float[]> data, uint64_t rows) {
  if (rows == 0) return;
  blocks_.push_back(Block{std::move(data), rows});
  rows_ += rows;
}

void RowBlocks::truncate_last_block(uint64_t rows) {
  if (blocks_.empty()) fault("RowBlocks: no block to truncate");
  Block& last = blocks_.back();
  if (rows > last.rows) fault("RowBlocks: a block cannot grow");
  rows_ -= last.rows - rows;
  last.rows = rows;
  if (rows == 0) blocks_.pop_back();
}

// Two cursors walk the blocks, and the write position never passes the read position, so no unread
// row is overwritten. With blocks of 2 and 2 rows and keep = 1,0,1,1, row 2 moves to the second
// slot of block 0 and row 3 to the first slot of block 1, leaving blocks of 2 and 1 rows.
void RowBlocks::keep_rows(const std::vector<bool>& keep) {
  if (keep.size() != rows_) fault("RowBlocks::keep_rows: one entry per row needed");
  const size_t row_bytes = static_cast<size_t>(dims_) * sizeof(float);
  // Kept rows move towards the front, block by block; the blocks keep their
  // sizes and the ones left empty at the end are dropped.
  size_t to_block = 0;
  uint64_t to_row = 0, kept = 0, index = 0;
  for (const Block& from : blocks_) {
    for (uint64_t r = 0; r < from.rows; ++r, ++index) {
      if (!keep[index]) continue;
      if (to_row == blocks_[to_block].rows) {
        ++to_block;
        to_row = 0;
      }
      float* dst = blocks_[to_block].data.get() + to_row * dims_;
      const float* src = from.data.get() + r * dims_;
      if (dst != src && row_bytes > 0) std::memmove(dst, src, row_bytes);
      ++to_row;
      ++kept;
    }
  }
  // Without this case the else branch would leave a block of 0 rows.
  if (kept == 0) {
    blocks_.clear();
  } else {
    blocks_.resize(to_block + 1);
    blocks_.back().rows = to_row;
  }
  rows_ = kept;
}

const float* RowBlocks::row(uint64_t idx) const {
  check_row(idx, rows_);
  // Each step makes idx relative to the next block: with blocks of 3 and 2 rows, idx 4 becomes 1
  // in the second.
  for (const Block& b : blocks_) {
    if (idx < b.rows) return b.data.get() + idx * dims_;
    idx -= b.rows;
  }
  fault("RowBlocks: row out of range");
}

Matrix RowBlocks::embeddings(std::span<const uint64_t> rows) const {
  Matrix out(rows.size(), static_cast<size_t>(dims_));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (dims_ > 0)
      std::memcpy(out.row(i), row(rows[i]), static_cast<size_t>(dims_) * sizeof(float));
  }
  return out;
}

Status RowBlocks::write_chunk(BufWriter& w) const {
  constexpr const char* kWhat = "Cannot write embedding matrix component";
  VARN_TRY(write_ndarray_chunk_head(w, rows_, dims_));
  const uint64_t bytes = rows_ * dims_ * sizeof(float);
  if (w.fd() == BufWriter::kCounting || bytes < kParallelWriteBytes) {
    for (const Block& b : blocks_) {
      VARN_TRY(
          write_bytes(w, b.data.get(), static_cast<size_t>(b.rows * dims_ * sizeof(float)), kWhat));
    }
    return Status::success();
  }
  // A large matrix: its blocks written at their places by a few threads,
  // so that the kernel's part of the writes (the file's new pages) runs on
  // several cores; the writer then goes on after them.
  VARN_TRY_ASSIGN_MAP(const uint64_t start, w.position(), as_write_error(kWhat));
  {
    ParallelWrites writes(w.fd(), static_cast<size_t>(std::clamp<uint64_t>(core_count(), 1, 4)));
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // (write, bytes)
    uint64_t at = start;
    for (const Block& b : blocks_) {
      const char* data = reinterpret_cast<const char*>(b.data.get());
      const uint64_t n = b.rows * dims_ * sizeof(float);
      for (uint64_t done = 0; done < n;) {
        const uint64_t piece = std::min<uint64_t>(n - done, kParallelWriteBytes);
        pieces.emplace_back(writes.write(data + done, static_cast<size_t>(piece), at), piece);
        done += piece;
        at += piece;
      }
    }
    // The writer counts each piece once it is written (the progress it
    // tells, its observer asked), in order; a stop drops the rest.
    for (const auto& [ticket, piece] : pieces) {
      writes.wait(ticket);
      if (writes.failed()) break;
      VARN_TRY_WRITE(w.wrote_directly(piece), kWhat);
    }
    VARN_TRY_WRITE(writes.finish(), kWhat);
  }
  if (::lseek(w.fd(), static_cast<off_t>(start + bytes), SEEK_SET) < 0) {
    return Error::write_error(kWhat, IoError::from_errno(errno));
  }
  return Status::success();
}

std::optional<VectorsHeader> parse_vectors_header(std::string_view line) {
  const auto fields = blank_fields(line);
  VectorsHeader header;
  if (fields.size() != 2 || !read_count(fields[0], header.words) ||
      !read_count(fields[1], header.dims)) {
    return std::nullopt;
  }
  return header;
}

bool could_be_text(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !is_blank(c)) || byte == 0x7f) return false;
  }
  auto fault = validate_utf8(bytes);
  return !fault || fault->error_len == 0;
}

namespace {

// drop_repeated_words once a word is known to be listed twice.
uint64_t drop_listed_again(WordVectors& vectors) {
  const WordList& words = vectors.words;
  std::unordered_set<std::string_view> seen;
  seen.reserve(words.size());
  std::vector<bool> keep(words.size());
  WordList kept_words;
  std::vector<float> kept_norms;
  for (size_t i = 0; i < words.size(); ++i) {
    keep[i] = seen.insert(words[i]).second;
    if (keep[i]) {
      kept_words.push_back(words[i]);
      kept_norms.push_back(vectors.norms[i]);
    }
  }
  const uint64_t dropped = words.size() - kept_words.size();
  vectors.rows.keep_rows(keep);
  vectors.words = std::move(kept_words);
  vectors.norms = std::move(kept_norms);
  return dropped;
}

}  // namespace

uint64_t drop_repeated_words(WordVectors& vectors) {
  // The common case, no word twice, costs one pass over the words.
  if (WordMap(vectors.words).size() == vectors.words.size()) return 0;
  return drop_listed_again(vectors);
}

WordVectorsEmbeddings word_vectors_embeddings(WordVectors&& vectors) {
  // The map that tells whether a word is listed twice is the vocabulary's
  // index when none is.
  WordMap indices(vectors.words);
  if (indices.size() != vectors.words.size()) {
    const uint64_t dropped = drop_listed_again(vectors);
    vectors.metadata.insert_or_assign("duplicates", static_cast<int64_t>(dropped));
    indices = WordMap(vectors.words);
  }
  return WordVectorsEmbeddings(Metadata(std::move(vectors.metadata)),
                               SimpleVocab(std::move(vectors.words), std::move(indices)),
                               std::move(vectors.rows), NdNorms(std::move(vectors.norms)));
}

}  // namespace varn
