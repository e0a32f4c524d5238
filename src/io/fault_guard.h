// Reading a mapped file that may shrink under the reader.
//
// A mapping of a file stays valid when the file is truncated, but touching
// a page past the new end raises SIGBUS, which kills the process. Code that
// reads a mapping of a file it does not control (a model being converted,
// which another program may rewrite meanwhile) runs inside
// guard_mapped_reads(): a SIGBUS caused by an access to the guarded range,
// on the thread that runs the guard, abandons the guarded code and makes the
// guard return false, and the caller reports a read error. A SIGBUS for any
// other address, or on another thread, goes to whatever handler was there
// before (the default one kills the process, as without the guard).
//
// The handler is installed while at least one guard runs, and the previous
// one put back when the last ends (unless someone replaced ours meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn {

// Calls `body(context)`; returns false, with the call abandoned midway, when
// it touched a page of [begin, begin + len) that the file no longer holds.
// Since an abandoned call never returns, `body` must not own anything that
// needs cleaning up (no allocations, no objects with destructors, no locks):
// it reads the mapping and writes into memory the caller owns. Costs one
// signal-mask system call per call, so guard blocks of work, not single
// reads.
bool guard_mapped_reads(const void* begin, size_t len, void (*body)(void*), void* context);

// The same for a callable, called by reference.
template <class F>
bool guard_mapped_reads(const void* begin, size_t len, F& body) {
  return guard_mapped_reads(
      begin, len, [](void* f) { (*static_cast<F*>(f))(); }, &body);
}

}  // namespace varn
