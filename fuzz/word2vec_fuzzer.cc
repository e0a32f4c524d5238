// libFuzzer target: the input is a word2vec binary file, read and, when it
// reads, written as an embeddings file, loaded back, queried and exported.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varn::fuzz::run_word2vec_binary(data, size);
  return 0;
}
