// libFuzzer target: the input is an embeddings file with a graph index after
// its chunks, loaded and searched.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varn::fuzz::run_indexed_file(data, size);
  return 0;
}
