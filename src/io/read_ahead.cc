/*
 * Passes a fixed set of blocks round between a worker thread and the reader. The worker takes a
 * block from free_, fills it from the inner source and queues it in filled_; read() copies out of
 * the front block and gives it back once used up. The block in which the data or an error ends is
 * marked last: the worker stops after it, and the reader keeps it for good.
 */
#include "io/read_ahead.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/condition.h"

namespace varn {

namespace {

constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kBlocks = 16;

class ReadAhead final : public ByteSource {
 public:
  explicit ReadAhead(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {
    for (size_t i = 0; i < kBlocks; ++i) free_.push_back(std::make_unique<Block>());
    worker_ = std::thread([this] { run(); });
  }

  ~ReadAhead() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    // The worker looks at quit_ only between blocks, so this may wait until the block being filled
    // is complete. It must end before inner_ and the queues are destroyed.
    worker_.join();
  }

  IoResult<size_t> read(char* dst, size_t n) override {
    if (!current_) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !filled_.empty(); });
      current_ = std::move(filled_.front());
      filled_.pop_front();
      taken_ = 0;
    }
    Block& b = *current_;
    // Only the last block stays current when used up. It may hold nothing: 2 MB of data fill two
    // blocks, and the third is empty and marked last.
    if (taken_ == b.size) {
      // The end of the data, or the error that ended it: given again to
      // every later read.
      if (b.error) return *b.error;
      return size_t{0};
    }
    const size_t count = std::min(n, b.size - taken_);
    std::memcpy(dst, b.data.data() + taken_, count);
    taken_ += count;
    if (taken_ == b.size && !b.last) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves current_ null, which makes the next read() fetch a block; the worker may refill
        // this one at once, so b is not used from here on.
        free_.push_back(std::move(current_));
      }
      changed_.notify_all();
    }
    return count;
  }

 private:
  struct Block {
    std::vector<char> data = std::vector<char>(kBlockBytes);
    size_t size = 0;
    bool last = false;             // the data ends after it
    std::optional<IoError> error;  // what ended it, if not the end of the data
  };

  void run() {
    for (;;) {
      std::unique_ptr<Block> b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return quit_ || !free_.empty(); });
        if (quit_) return;
        b = std::move(free_.front());
        free_.pop_front();
      }
      b->size = 0;
      // Short reads are gathered until the block is full. Bytes that came before an error stay in
      // the block and reach the reader ahead of it.
      while (b->size < kBlockBytes && !b->last) {
        auto got = inner_->read(b->data.data() + b->size, kBlockBytes - b->size);
        if (!got.ok()) {
          b->error = std::move(got).error();
          b->last = true;
        } else if (got.value() == 0) {
          b->last = true;
        } else {
          b->size += got.value();
        }
      }
      // Copied now, because b is null once it has been moved into the queue.
      const bool last = b->last;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        filled_.push_back(std::move(b));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  std::unique_ptr<ByteSource> inner_;
  std::mutex mutex_;
  Condition changed_;
  std::deque<std::unique_ptr<Block>> free_, filled_;
  bool quit_ = false;
  std::thread worker_;
  // The block being read from (this side only).
  std::unique_ptr<Block> current_;
  size_t taken_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> read_ahead(std::unique_ptr<ByteSource> inner) {
  return std::make_unique<ReadAhead>(std::move(inner));
}

}  // namespace varn
