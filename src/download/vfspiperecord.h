// The memory pipe's record, shared by vfspipe.cpp and the test hook that
// reads its positions (testhooks/vfspipe_testhooks.cpp). Everyone else
// reaches a pipe only through its VfsFile operations (vfspipe.h).
#ifndef VFSPIPERECORD_H
#define VFSPIPERECORD_H

#include "sys_linux_threads.h"
#include "vfsfile.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct VfsPipe {
    VfsFile funcs;    // must come first: the pipe is reached as a VfsFile
    char *data;       // the area; null until the first write that needs one
    size_t allocated; // size of the area as the growth rule counts it
    size_t writepos;  // just past the last byte written
    size_t readpos;   // next byte to read; readpos <= writepos <= allocated
    SysMutex *lock;   // guards the fields above and `mapped`
    size_t mapped;    // bytes mapped at data: at least writepos, whole pages

    // The helper. Only the writer (under the lock) starts and stops it; while
    // it runs, `data` does not move.
    SysThread *helper;
    size_t helperfrom;             // first area offset it maps in
    size_t helperend;              // it maps nothing at or past this
    std::atomic<size_t> writemark; // the writer's position, for the helper
    std::atomic<size_t> wakeat;    // the writer rings once at or past this
    std::atomic<uint32_t> bell;    // the helper sleeps on it
    std::atomic<bool> stop;
    std::atomic<size_t> helperat;  // where the helper has got to
    std::atomic<bool> helperwaits; // it sleeps, far enough ahead
};

#endif
