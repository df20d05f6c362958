// The memory pipe: an unbounded first-in, first-out byte queue behind the
// VfsFile operations, guarded by a lock of its own, so one thread can write
// into it while another reads out of it.
#ifndef VFSPIPE_H
#define VFSPIPE_H

#include "vfsfile.h"
#include "vyrmark.h"

#include <cstddef>
#include <cstdint>

// Unread bytes are moved to the front of the area only once more than this
// many have been consumed (and at least as many as remain), so reads do not
// move memory on every call and each byte moves a bounded number of times.
constexpr size_t VFSPIPE_COMPACT_BYTES = 8192;

// Most bytes a pipe's area may span. A write that would pass it takes nothing,
// so a writer sees the short count and fails instead of wrapping a size.
constexpr uint64_t VFSPIPE_MAX_BYTES =
    sizeof(size_t) >= 8 ? (uint64_t(1) << 40) : uint64_t(SIZE_MAX / 2);

// A new empty pipe (no data area yet; flag word 1), or null when memory or
// its lock cannot be had. The caller owns it and ends it with its Close
// operation. Any thread.
//
// Its operations: ReadBytes copies up to count bytes and returns how many
// (0 at once when empty; it never waits for a writer). WriteBytes takes all
// count bytes and returns count, or takes nothing and returns 0 when memory
// cannot be had or the area would pass VFSPIPE_MAX_BYTES. GetLen returns the
// bytes written and not yet read. It takes no size hint (Expect is null) and
// keeps nothing across transfers (resume is null). ReadBytes, WriteBytes and
// GetLen may run on two threads at once; Close must not run while another
// thread is inside one.
VYRMARK_API VfsFile *VFSPIPE_Open(void) VYRMARK_NOEXCEPT;

// Test hook (src/download/testhooks/, linked only into the test builds): the
// pipe's inner positions, for tests of its growth and compaction rules.
struct VfsPipeShape {
    size_t allocated;
    size_t writepos;
    size_t readpos;
    size_t mapped;    // bytes of address space behind the area
};
VfsPipeShape VFSPIPE_ShapeForTests(VfsFile *file) noexcept;

#endif
