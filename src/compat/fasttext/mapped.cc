#include "compat/fasttext/mapped.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "chunks/norms/norms.h"
#include "chunks/storage/array/ndarray.h"
#include "embeddings/write_file.h"
#include "io/coding.h"
#include "io/fault_guard.h"
#include "io/parallel_writes.h"
#include "util/normalize.h"
#include "util/parallel.h"

namespace varn {

namespace {

constexpr const char* kReadEmbeddings = "Cannot read embeddings";
constexpr const char* kWriteComponent = "Cannot write embedding matrix component";

// Output rows computed between two questions to the observer: at most a
// few tenths of a second of work on a slow machine, little memory.
constexpr uint64_t kBlockBytes = uint64_t{8} << 20;
// How many words ahead a thread prefetches the rows of.
constexpr size_t kPrefetchWords = 2;
// Fewer words than this per thread cost more to start a thread for than
// they take to compute.
constexpr uint64_t kMinWordsPerThread = 256;
// Words a thread computes at a time.
constexpr uint64_t kRunWords = 256;
// The pieces a streamed matrix is copied into the output in, how many are
// held at a time, and the most threads that write them.
constexpr uint64_t kStreamPiece = uint64_t{4} << 20;
constexpr size_t kStreamPieces = 4;
constexpr uint64_t kStreamWriters = 3;

Error shrank() {
  return Error::read_error(
      kReadEmbeddings,
      IoError::custom(IoError::Kind::UnexpectedEof, "the model file shrank while it was read"));
}

// The subword rows of a run of words, back to back.
struct RowLists {
  std::vector<uint64_t> rows;
  std::vector<size_t> ends;  // word k's rows end at rows[ends[k]]

  void collect(const FastTextSubwordVocab& vocab, uint64_t first, uint64_t last,
               uint64_t matrix_rows, ReadPolicy::EndOfSentence end_of_sentence) {
    rows.clear();
    ends.clear();
    const WordList& words = vocab.words();
    for (uint64_t i = first; i < last; ++i) {
      const std::string_view word = words[static_cast<size_t>(i)];
      if (own_row_only(word, end_of_sentence)) {
        ends.push_back(rows.size());
        continue;
      }
      if (auto subword_rows = vocab.subword_indices(word)) {
        for (uint64_t row : *subword_rows) {
          check_row(row, matrix_rows);
          rows.push_back(row);
        }
      }
      ends.push_back(rows.size());
    }
  }
};

// One thread's share of a block of word rows.
//
// The matrix is read as bytes: it lies in the model file right after the
// vocabulary, at an offset that need not be a multiple of 4, so its values
// may be misaligned in the mapping. They are loaded through memcpy, which
// compiles to unaligned vector loads.
struct WordRows {
  const uint8_t* matrix;  // the mapped input matrix
  uint64_t cols;
  uint64_t first;         // the first word
  const RowLists* lists;  // its words' subword rows
  float* out;             // one output row per word
  float* norms;           // one norm per word

  size_t row_bytes() const { return static_cast<size_t>(cols) * sizeof(float); }
  const uint8_t* row(uint64_t r) const { return matrix + r * row_bytes(); }

  void prefetch_row(uint64_t r) const {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(row(r));
    const uintptr_t end = begin + row_bytes();
    for (uintptr_t line = begin & ~uintptr_t{63}; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }

  void prefetch_word(size_t k) const {
    prefetch_row(first + k);
    const size_t begin = k == 0 ? 0 : lists->ends[k - 1];
    for (size_t j = begin; j < lists->ends[k]; ++j) prefetch_row(lists->rows[j]);
  }

  // Each row: the word's row averaged with its subword rows
  // (average_subword_rows, as add_subword_embeddings does), then scaled to
  // unit length as l2_normalize_array does.
  // Reads the mapping and writes only into `out` and `norms`: it may be
  // abandoned midway by a fault (guard_mapped_reads).
  void compute() const {
    const size_t n = lists->ends.size();
    for (size_t k = 0; k < n && k < kPrefetchWords; ++k) prefetch_word(k);
    for (size_t k = 0; k < n; ++k) {
      if (k + kPrefetchWords < n) prefetch_word(k + kPrefetchWords);
      float* acc = out + k * cols;
      std::memcpy(acc, row(first + k), row_bytes());
      const size_t begin = k == 0 ? 0 : lists->ends[k - 1], end = lists->ends[k];
      average_subword_rows(acc, matrix, static_cast<size_t>(cols), lists->rows.data() + begin,
                           end - begin);
      norms[k] = l2_normalize(acc, static_cast<size_t>(cols));
    }
  }
};

// Lets go of the mapped pages below a point, once they have been read: the
// pages stay in the page cache, but no longer count in the process's
// resident memory.
class PageRelease {
 public:
  explicit PageRelease(const Mapping& mapping)
      : next_(round_up(reinterpret_cast<uintptr_t>(mapping.data()))) {}

  void below(const void* at) {
    const uintptr_t end = reinterpret_cast<uintptr_t>(at) & ~(page_size() - 1);
    if (end <= next_) return;
    // Advice only: a failure leaves the pages mapped, which is harmless.
    (void)::madvise(reinterpret_cast<void*>(next_), end - next_, MADV_DONTNEED);
    next_ = end;
  }

 private:
  static uintptr_t round_up(uintptr_t p) { return (p + page_size() - 1) & ~(page_size() - 1); }
  uintptr_t next_;
};

// Copies the bucket rows into the output on a thread of its own, while the
// word rows are computed: file to file in the kernel where it can, else
// from the mapping. The output's dirty pages are handed to the disk as it
// goes, so that flushing the file at the end has little left to do.
class BucketCopy {
 public:
  BucketCopy(int in_fd, uint64_t in_offset, const uint8_t* mapped, int out_fd, uint64_t out_offset,
             uint64_t len, bool in_kernel)
      : in_fd_(in_fd),
        in_offset_(in_offset),
        mapped_(mapped),
        out_fd_(out_fd),
        out_offset_(out_offset),
        len_(len),
        in_kernel_(in_kernel) {
    if (len_ > 0) thread_ = std::thread([this] { run(); });
  }
  BucketCopy(const BucketCopy&) = delete;
  BucketCopy& operator=(const BucketCopy&) = delete;
  ~BucketCopy() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  // Asks the copy to end after the piece it is copying.
  void stop() { stopping_ = true; }

  // The bytes copied so far.
  uint64_t copied() const { return copied_; }

  // Waits for the end of the copy, telling `observer` (if any) every tenth
  // of a second `before` plus the bytes copied of `total`, and asking it
  // whether to go on; its outcome.
  Status finish(Observer* observer, uint64_t before, uint64_t total) {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_) {
        if (cv_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
            observer) {
          observer->progress(before + copied_, total);
          if (!observer->keep_going()) {
            stopping_ = true;
            cancelled_ = true;
          }
        }
      }
      lock.unlock();
      thread_.join();
    }
    if (failure_) std::rethrow_exception(failure_);
    if (cancelled_) return Error::write_error(kWriteComponent, cancelled());
    return std::move(outcome_);
  }

  bool input_failed() const { return input_failed_; }

 private:
  void run() {
    try {
      outcome_ = copy();
    } catch (...) {
      failure_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }

  Status copy() {
    uint64_t done = 0;
    bool in_kernel = in_kernel_;
    while (done < len_) {
      if (stopping_) return Status::success();  // the caller reports why
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(len_ - done, kPollBytes));
      ssize_t n;
      if (in_kernel) {
        loff_t from = static_cast<loff_t>(in_offset_ + done);
        loff_t to = static_cast<loff_t>(out_offset_ + done);
        n = ::copy_file_range(in_fd_, &from, out_fd_, &to, piece, 0);
        if (n < 0 && errno != EINTR) {
          // Refused (file systems that cannot copy between each other,
          // ...) or failed: the rest is written from the mapping, whose
          // failure then tells which side it was.
          in_kernel = false;
          continue;
        }
      } else {
        n = ::pwrite(out_fd_, mapped_ + done, piece, static_cast<off_t>(out_offset_ + done));
        if (n < 0 && errno == EFAULT) {
          // The kernel could not read the mapping: the file is shorter now.
          input_failed_ = true;
          return shrank();
        }
        if (n < 0 && errno != EINTR)
          return Error::write_error(kWriteComponent, IoError::from_errno(errno));
      }
      if (n == 0) {
        if (!in_kernel) {
          return Error::write_error(
              kWriteComponent,
              IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
        }
        input_failed_ = true;
        return shrank();  // the input ends before its matrix
      }
      if (n > 0) {
        // Starts writing the piece to disk; only asks, never waits.
        (void)::sync_file_range(out_fd_, static_cast<off_t>(out_offset_ + done), n,
                                SYNC_FILE_RANGE_WRITE);
        done += static_cast<uint64_t>(n);
        copied_ = done;
      }
    }
    return Status::success();
  }

  const int in_fd_;
  const uint64_t in_offset_;
  const uint8_t* const mapped_;
  const int out_fd_;
  const uint64_t out_offset_;
  const uint64_t len_;
  const bool in_kernel_;

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> copied_{0};  // written by the thread, read by the caller
  bool cancelled_ = false;           // the observer said stop (set and read by the caller)
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // under mutex_
  // Written by the thread before done_, read by the caller after it.
  Status outcome_;
  bool input_failed_ = false;
  std::exception_ptr failure_;
};

}  // namespace

// The matrix chunk, computed and copied as it is written.
class MappedFastText::MatrixChunk {
 public:
  MatrixChunk(MappedFastText& model, Observer* observer, const MappedConvertOptions& options)
      : model_(model), observer_(observer), options_(options) {}

  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::NdArray; }
  Shape shape() const { return {model_.prefix_.rows, model_.prefix_.cols}; }
  Status write_chunk(BufWriter& w) const;

 private:
  bool stop() const { return observer_ && !observer_->keep_going(); }
  // `copy` copies the bucket rows meanwhile; nullptr: they are in place.
  Status write_word_rows(BufWriter& w, const BucketCopy* copy) const;
  Status write_streamed(BufWriter& w, uint64_t start) const;
  Error input_error(Error error) const {
    model_.input_failed_ = true;
    return error;
  }

  MappedFastText& model_;
  Observer* observer_;
  const MappedConvertOptions& options_;
};

// The norms the matrix chunk computed.
class MappedFastText::NormsChunk {
 public:
  explicit NormsChunk(const MappedFastText& model) : model_(model) {}

  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::NdNorms; }
  uint64_t size() const { return model_.prefix_.vocab.words().size(); }
  Status write_chunk(BufWriter& w) const { return write_norms_chunk(w, model_.norms_); }

 private:
  const MappedFastText& model_;
};

Status MappedFastText::MatrixChunk::write_chunk(BufWriter& w) const {
  const FastTextPrefix& p = model_.prefix_;
  VARN_TRY(write_ndarray_chunk_head(w, p.rows, p.cols));
  // The word rows go through the writer from here on; the bucket rows,
  // copied meanwhile by a thread of their own, behind them.
  VARN_TRY_ASSIGN(uint64_t start, writer_position(w, kWriteComponent));
  if (model_.stream_) return write_streamed(w, start);
  const uint64_t word_bytes = p.vocab.words().size() * p.cols * sizeof(float);
  const uint64_t bucket_bytes = model_.matrix_.size() - word_bytes;
  BucketCopy copy(model_.fd_, p.matrix_offset + word_bytes, model_.matrix_.data() + word_bytes,
                  w.fd(), start + word_bytes, bucket_bytes, options_.copy_in_kernel);
  Status words = write_word_rows(w, &copy);
  if (!words.ok()) copy.stop();
  Status copied = copy.finish(observer_, word_bytes, model_.matrix_.size());
  if (copy.input_failed()) model_.input_failed_ = true;
  VARN_TRY(std::move(words));
  VARN_TRY(std::move(copied));
  if (observer_) observer_->progress(model_.matrix_.size(), model_.matrix_.size());
  // The writer goes on after the bucket rows.
  VARN_TRY_WRITE(w.flush(), kWriteComponent);
  if (::lseek(w.fd(), static_cast<off_t>(start + word_bytes + bucket_bytes), SEEK_SET) < 0) {
    return Error::write_error(kWriteComponent, IoError::from_errno(errno));
  }
  // Whatever was read must still have been the file's: a file cut short and
  // extended again would have given zeros instead of failing.
  struct stat st;
  if (::fstat(model_.fd_, &st) != 0) {
    return input_error(Error::read_error(kReadEmbeddings, IoError::from_errno(errno)));
  }
  if (static_cast<uint64_t>(st.st_size) < p.matrix_offset + model_.matrix_.size()) {
    return input_error(shrank());
  }
  return Status::success();
}

Status MappedFastText::MatrixChunk::write_streamed(BufWriter& w, uint64_t start) const {
  const FastTextPrefix& p = model_.prefix_;
  BufReader& r = *model_.stream_;
  const uint64_t bytes = p.rows * p.cols * sizeof(float);
  // The matrix as it arrives, a piece at a time, into its place: the raw
  // word rows, then the bucket rows, which stay as they are. Each piece is
  // written by a thread of its own while the next ones are read, so that
  // the kernel's part of the writes (the file's new pages) does not hold up
  // the reading; a few pieces are held at a time.
  VARN_TRY_WRITE(w.flush(), kWriteComponent);
  {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes, kStreamPiece));
    std::vector<std::unique_ptr<char[]>> buffers(kStreamPieces);
    std::vector<std::optional<uint64_t>> writing(kStreamPieces);
    // On two cores the decompression and the reading keep both busy: the
    // pieces are then written in turn.
    const uint64_t cores = core_count();
    ParallelWrites writes(w.fd(),
                          static_cast<size_t>(cores > 2 ? std::min(cores - 1, kStreamWriters) : 0));
    for (uint64_t done = 0, k = 0; done < bytes && !writes.failed(); k = (k + 1) % kStreamPieces) {
      if (writing[k]) writes.wait(*writing[k]);
      if (!buffers[k]) buffers[k] = std::make_unique_for_overwrite<char[]>(piece);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, piece));
      if (auto read = r.read_exact(buffers[k].get(), n); !read.ok()) {
        return input_error(Error::read_error(kReadEmbeddings, std::move(read).error()));
      }
      writing[k] = writes.write(buffers[k].get(), n, start + done);
      done += n;
    }
    VARN_TRY_WRITE(writes.finish(), kWriteComponent);
  }
  VARN_TRY(model_.matrix_read_());
  // Read back from the output as from a model file.
  VARN_TRY_ASSIGN_MAP(model_.matrix_, Mapping::map(w.fd(), start, bytes),
                      as_write_error(kWriteComponent));
  model_.fd_ = w.fd();
  // The word rows computed over the raw ones.
  if (::lseek(w.fd(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return Error::write_error(kWriteComponent, IoError::from_errno(errno));
  }
  VARN_TRY(write_word_rows(w, nullptr));
  if (observer_) observer_->progress(bytes, bytes);
  VARN_TRY_WRITE(w.flush(), kWriteComponent);
  if (::lseek(w.fd(), static_cast<off_t>(start + bytes), SEEK_SET) < 0) {
    return Error::write_error(kWriteComponent, IoError::from_errno(errno));
  }
  return Status::success();
}

Status MappedFastText::MatrixChunk::write_word_rows(BufWriter& w, const BucketCopy* copy) const {
  const FastTextPrefix& p = model_.prefix_;
  const uint64_t words = p.vocab.words().size();
  const uint64_t cols = p.cols;
  const uint64_t row_bytes = cols * sizeof(float);
  const uint64_t bucket_bytes = (p.rows - words) * row_bytes;
  model_.norms_.assign(static_cast<size_t>(words), 0.0f);
  if (words == 0) return Status::success();

  const uint8_t* matrix = model_.matrix_.data();
  const size_t threads =
      options_.threads ? options_.threads : worker_count(words, kMinWordsPerThread);
  const uint64_t block_bytes = options_.block_bytes ? options_.block_bytes : kBlockBytes;
  const uint64_t block =
      std::min(words, std::max<uint64_t>(1, row_bytes ? block_bytes / row_bytes : words));
  // Never empty, so that even rows of no columns have somewhere to go.
  std::vector<float> out(static_cast<size_t>(std::max<uint64_t>(1, block * cols)));
  std::vector<RowLists> lists(threads);
  std::vector<char> faulted(threads);
  PageRelease release(model_.matrix_);

  for (uint64_t first = 0; first < words; first += block) {
    const uint64_t n = std::min(block, words - first);
    std::fill(faulted.begin(), faulted.end(), 0);
    // Runs of words taken in turn by the threads, so that one that a busy
    // machine holds up leaves its share of them to the others.
    const uint64_t runs = (n + kRunWords - 1) / kRunWords;
    share_chunks(runs, static_cast<size_t>(std::min<uint64_t>(threads, runs)),
                 [&](size_t t, uint64_t run) {
                   const uint64_t begin = run * kRunWords, end = std::min(n, begin + kRunWords);
                   lists[t].collect(p.vocab, first + begin, first + end, p.rows, p.end_of_sentence);
                   const WordRows part{matrix,
                                       cols,
                                       first + begin,
                                       &lists[t],
                                       out.data() + begin * cols,
                                       model_.norms_.data() + first + begin};
                   auto compute = [&part] { part.compute(); };
                   if (!guard_mapped_reads(model_.matrix_.data(), model_.matrix_.size(), compute)) {
                     faulted[t] = 1;
                   }
                 });
    if (std::find(faulted.begin(), faulted.end(), 1) != faulted.end()) return input_error(shrank());
    VARN_TRY(write_bytes(w, out.data(), static_cast<size_t>(n * row_bytes), kWriteComponent));
    release.below(matrix + (first + n) * row_bytes);
    if (observer_) {
      observer_->progress((first + n) * row_bytes + (copy ? copy->copied() : bucket_bytes),
                          model_.matrix_.size());
    }
    if (stop()) return Error::write_error(kWriteComponent, cancelled());
  }
  return Status::success();
}

Result<MappedFastText> MappedFastText::map(int fd, FastTextPrefix prefix) {
  // read_fasttext_prefix refused shapes whose size overflows.
  const uint64_t bytes = prefix.rows * prefix.cols * sizeof(float);
  // Refuses a range the file no longer holds, so nothing is mapped that
  // would fault at once.
  VARN_TRY_ASSIGN_READ(Mapping matrix, Mapping::map(fd, prefix.matrix_offset, bytes),
                       kReadEmbeddings);
  // The whole matrix is read, the bucket rows at random: pages that are not
  // cached yet are read ahead now, and in 2 MB pieces, which the kernel can
  // then map with one TLB entry each instead of 512 (on a virtual machine
  // a TLB miss costs most of what a random row costs). Advice only.
  const uintptr_t start = reinterpret_cast<uintptr_t>(matrix.data()) & ~(page_size() - 1);
  const size_t len = reinterpret_cast<uintptr_t>(matrix.data()) + matrix.size() - start;
  (void)::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
  (void)::madvise(reinterpret_cast<void*>(start), len, MADV_WILLNEED);
  return MappedFastText(fd, std::move(prefix), std::move(matrix));
}

MappedFastText MappedFastText::streamed(FastTextPrefix prefix, BufReader& r,
                                        std::function<Status()> matrix_read) {
  MappedFastText model(-1, std::move(prefix), Mapping());
  model.stream_ = &r;
  model.matrix_read_ = std::move(matrix_read);
  return model;
}

void MappedFastText::check_computable() const {
  const FastTextSubwordVocab& vocab = prefix_.vocab;
  const WordList& words = vocab.words();
  if (words.empty()) return;
  // Bad n-gram lengths fault for any word, the first one included.
  (void)vocab.subword_indices(words[0]);
  // Without buckets, the first word that has an n-gram faults.
  if (prefix_.config.bucket == 0) {
    for (size_t i = 0; i < words.size(); ++i) (void)vocab.subword_indices(words[i]);
  }
}

Status MappedFastText::write_embeddings(BufWriter& w, Observer* observer,
                                        const MappedConvertOptions& options) {
  input_failed_ = false;
  const Metadata metadata = config_metadata(prefix_.config);
  const MatrixChunk matrix(*this, observer, options);
  const NormsChunk norms(*this);
  return varn::write_embeddings(w, FileParts{metadata, prefix_.vocab, matrix, norms});
}

}  // namespace varn
