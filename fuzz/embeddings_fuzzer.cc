// libFuzzer target: the input is an embeddings file, loaded and queried.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varn::fuzz::run_embeddings_file(data, size);
  return 0;
}
