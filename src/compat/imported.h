// What an importer reads another tool's file into: an embeddings container
// held in memory, of whatever vocabulary and storage kinds the importer
// builds (Embeddings<Vocab, Storage> of embeddings/embeddings.h; word
// vectors keep their rows in the blocks they were read into), behind one
// type, so that the conversion writes it (write_embeddings_file of
// embeddings/write_file.h) without knowing the kinds, and a new importer
// needs nothing here:
//
//   return ImportedEmbeddings(Embeddings<FloretSubwordVocab, NdArray>(...));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "chunks/metadata/metadata.h"
#include "embeddings/embeddings.h"
#include "embeddings/write_file.h"
#include "util/word_list.h"

namespace varn {

class ImportedEmbeddings {
 public:
  template <class Vocab, class Storage>
  explicit ImportedEmbeddings(Embeddings<Vocab, Storage>&& embeddings)
      : held_(std::make_unique<Held<Embeddings<Vocab, Storage>>>(std::move(embeddings))) {}

  ImportedEmbeddings(ImportedEmbeddings&&) noexcept = default;
  ImportedEmbeddings& operator=(ImportedEmbeddings&&) noexcept = default;

  // The parts to write, borrowed from the container.
  FileParts file_parts() const { return held_->file_parts(); }
  const std::optional<Metadata>& metadata() const { return held_->metadata(); }
  uint64_t dims() const { return held_->dims(); }
  // The words the vocabulary knows (none for floret's hashed rows).
  const WordList& words() const { return held_->words(); }

  // The container, when it is an `E`, else nullptr: for checks of what an
  // importer made.
  template <class E>
  const E* get_if() const {
    auto* held = dynamic_cast<const Held<E>*>(held_.get());
    return held ? &held->embeddings : nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual FileParts file_parts() const = 0;
    virtual const std::optional<Metadata>& metadata() const = 0;
    virtual uint64_t dims() const = 0;
    virtual const WordList& words() const = 0;
  };

  template <class E>
  struct Held final : Base {
    explicit Held(E&& e) : embeddings(std::move(e)) {}
    FileParts file_parts() const override { return embeddings.file_parts(); }
    const std::optional<Metadata>& metadata() const override { return embeddings.metadata(); }
    uint64_t dims() const override { return embeddings.dims(); }
    const WordList& words() const override { return embeddings.vocab().words(); }
    E embeddings;
  };

  std::unique_ptr<const Base> held_;
};

// The parts to write, borrowed from `embeddings`.
inline FileParts file_parts(const ImportedEmbeddings& embeddings) {
  return embeddings.file_parts();
}

}  // namespace varn
