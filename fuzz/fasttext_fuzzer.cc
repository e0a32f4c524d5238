// libFuzzer target: the input is a fastText model, read strictly and, when it
// reads, converted to an embeddings file that is loaded back and queried.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varn::fuzz::run_fasttext_model(data, size);
  return 0;
}
