/*
 * Raises the fault behind check_row, kept out of line so that the inlined check stays a single
 * comparison.
 */
#include "chunks/storage/storage.h"

#include <string>

#include "util/fault.h"

namespace varn {

void row_out_of_bounds(uint64_t idx, uint64_t rows) {
  fault("Row " + std::to_string(idx) + " is out of bounds for a storage of " +
        std::to_string(rows) +
        " rows; the file's vocabulary addresses rows its matrix "
        "does not have");
}

}  // namespace varn
