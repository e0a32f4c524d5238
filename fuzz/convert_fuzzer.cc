// libFuzzer target: the input is any file a conversion may be given; its
// format is told from its first bytes, and when one is found it is read,
// written as an embeddings file, loaded back and queried.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varn::fuzz::run_any_input(data, size);
  return 0;
}
