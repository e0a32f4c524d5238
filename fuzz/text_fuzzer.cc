// libFuzzer target: the input is a file of text vectors (word2vec text,
// .vec, GloVe), read in two ways that must agree and, when it reads, written
// as an embeddings file, loaded back and queried.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varn::fuzz::run_text_vectors(data, size);
  return 0;
}
