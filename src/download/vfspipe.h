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
// bytes written and not yet read. Expect is the writer's hint that about
// `bytes` more bytes are coming: for at least VFSPIPE_PREFAULT_MIN_BYTES the
// pipe maps room for them and starts a helper thread that maps the pages in
// ahead of the writes (at most VFSPIPE_PREFAULT_WINDOW ahead); Close, or a
// write past that room, stops it. A smaller count, one that would take the
// area past VFSPIPE_MAX_BYTES, or a hint while a helper is started changes
// nothing; what the other operations return does not change either; only
// the writer's thread gives it. ReadBytes, WriteBytes and GetLen may run on
// two threads at once; Close must not run while another thread is inside one.
VYRMARK_API VfsFile *VFSPIPE_Open(void) VYRMARK_NOEXCEPT;

// Bodies announced at this size or more get their pages mapped in ahead of
// the writer (the Expect operation); shorter ones are not worth a thread.
constexpr uint64_t VFSPIPE_PREFAULT_MIN_BYTES = uint64_t(4) << 20;
// The helper maps in this many bytes per call, and stays at most the window
// ahead of the writer, so an announced length that never arrives holds no
// more than that much memory beyond the bytes received.
constexpr size_t VFSPIPE_PREFAULT_STEP = size_t(2) << 20;
constexpr size_t VFSPIPE_PREFAULT_WINDOW = size_t(32) << 20;

// Test hook (src/download/testhooks/, linked only into the test builds): the
// pipe's inner positions, for tests of its growth and compaction rules.
struct VfsPipeShape {
    size_t allocated;
    size_t writepos;
    size_t readpos;
    size_t mapped;    // bytes of address space behind the area
    bool helper;      // a prefault helper has been started and not stopped
    size_t helperat;  // the area offset the helper has mapped in up to
    bool helperwaits; // it sleeps until the writer comes closer
};
VfsPipeShape VFSPIPE_ShapeForTests(VfsFile *file) noexcept;

#endif
