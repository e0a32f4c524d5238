// libFuzzer target: the input is a compressed file or an archive (gzip,
// bzip2, xz, zstd; zip, tar) a conversion may be given; its layers are read
// as a stream and the data inside by the format told from it.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varn::fuzz::run_wrapped_input(data, size);
  return 0;
}
