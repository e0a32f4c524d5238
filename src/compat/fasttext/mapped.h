// The conversion of a fastText model that is a regular file, working from a
// read-only mapping of it instead of a copy of its matrix in memory.
//
// The output holds the same bytes as read_fasttext_private followed by
// write_embeddings (import.h), "</s>" given its own row alone when the model
// was read with that rule (FastTextPrefix::end_of_sentence, varn.convert's),
// made with less work and memory:
// - the bucket rows, which the conversion does not change, are copied file
//   to file in the kernel (copy_file_range), or written straight from the
//   mapping where the file systems refuse that, by a thread of their own
//   while the word rows are computed, the output's pages handed to the disk
//   as they go;
// - the word rows are computed from the mapping in blocks, on all cores,
//   each thread prefetching the n-gram rows of the words ahead of it, with
//   the same arithmetic in the same order as add_subword_embeddings and
//   l2_normalize_array; each block is written as soon as it is done, and
//   the mapped pages of the word rows it read are let go;
// - the norms follow the matrix.
// Private memory stays at a block of rows, the vocabulary and the norms,
// whatever the size of the model.
//
// The model is another program's file and may shrink while it is mapped:
// reads of the mapping run under guard_mapped_reads (io/fault_guard.h) and
// the file's size is checked again at the end, so that this gives a read
// error, never a crash.
//
// A model read as a stream (a pipe, a compressed file) is converted the same
// way in one pass (streamed): its matrix is copied, as it arrives, into its
// place in the output file (each piece written by a thread of its own while
// the next ones are read: io/parallel_writes.h), which is then mapped
// read-only and read as the model file would be; the word rows are computed from there and written
// over the raw ones. Private memory stays as small as from a file: the
// matrix is only ever in the output's pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "compat/fasttext/import.h"
#include "error/error.h"
#include "io/mmap.h"
#include "io/observer.h"
#include "io/writer.h"

namespace varn {

// How the matrix is written; the defaults are the fast way, the others are
// the fallbacks, chosen here by tests.
struct MappedConvertOptions {
  // Copy the bucket rows with copy_file_range; false writes them from the
  // mapping, as is done anyway where the kernel refuses the copy.
  bool copy_in_kernel = true;
  // Threads computing the word rows; 0: one per core.
  size_t threads = 0;
  // Bytes of word rows computed between two questions to the observer;
  // 0: the default, 8 MiB.
  uint64_t block_bytes = 0;
};

class MappedFastText {
 public:
  // Maps the matrix of the model open as `fd`, whose beginning `prefix` was
  // read from (read_fasttext_prefix). Fails with "Cannot read embeddings"
  // when the file no longer holds the whole matrix. `fd` must stay open
  // while the object is used.
  static Result<MappedFastText> map(int fd, FastTextPrefix prefix);

  // The model whose beginning `prefix` was read from `r`, which is left at
  // the matrix data (`r` must stay alive while the object is used). Its
  // matrix is read when write_embeddings comes to it; then `matrix_read` is
  // called (to check the rest of the input and begin the writing stage),
  // whose failure ends the conversion before anything is computed. A stream
  // that ends inside the matrix fails with "Cannot read embeddings" (an
  // input failure: input_failed()), whatever size it announced: nothing is
  // allocated for it, and the output holds only what arrived.
  static MappedFastText streamed(FastTextPrefix prefix, BufReader& r,
                                 std::function<Status()> matrix_read);

  // Raises now the internal faults that computing the word rows would raise
  // (n-gram lengths of 0 or out of order, no buckets for words that have
  // n-grams), so that they come before anything is written, where reading
  // the whole model raised them.
  void check_computable() const;

  // Writes the embeddings file through `w`: header, metadata, vocabulary,
  // matrix, norms. Asks `observer` (may be nullptr) between blocks and
  // every kPollBytes copied, and tells it the bytes of the matrix written so
  // far, the word rows and the bucket rows copied, against the matrix's
  // size (Observer::progress; streamed, once the matrix is in, the bucket
  // rows count as written, and its reading is told by the reader's own
  // counts); a stop fails with a cancelled() write error.
  // Does not flush what is left in `w`. Internal faults propagate as
  // exceptions.
  Status write_embeddings(BufWriter& w, Observer* observer,
                          const MappedConvertOptions& options = {});

  // Whether the last failure of write_embeddings came from the input (its
  // mapping or copy reached past a shrunk end) rather than the output.
  bool input_failed() const { return input_failed_; }

  const FastTextPrefix& prefix() const { return prefix_; }

 private:
  class MatrixChunk;
  class NormsChunk;

  MappedFastText(int fd, FastTextPrefix prefix, Mapping matrix)
      : fd_(fd), prefix_(std::move(prefix)), matrix_(std::move(matrix)) {}

  int fd_;  // the model file; streamed: the output, once the matrix is in it
  FastTextPrefix prefix_;
  Mapping matrix_;  // the whole input matrix, read-only (streamed: in the output)
  // Streamed: the reader of the matrix data, and what follows its reading.
  BufReader* stream_ = nullptr;
  std::function<Status()> matrix_read_;
  std::vector<float> norms_;  // one per word, filled while the matrix is written
  bool input_failed_ = false;
};

}  // namespace varn
