// The memory pipe's record, shared by vfspipe.cpp and the test hook that
// reads its positions (testhooks/vfspipe_testhooks.cpp). Everyone else
// reaches a pipe only through its VfsFile operations (vfspipe.h).
#ifndef VFSPIPERECORD_H
#define VFSPIPERECORD_H

#include "sys_linux_threads.h"
#include "vfsfile.h"

#include <cstddef>

struct VfsPipe {
    VfsFile funcs;    // must come first: the pipe is reached as a VfsFile
    char *data;       // the area; null until the first write that needs one
    size_t allocated; // size of the area as the growth rule counts it
    size_t writepos;  // just past the last byte written
    size_t readpos;   // next byte to read; readpos <= writepos <= allocated
    SysMutex *lock;   // guards the fields above and `mapped`
    size_t mapped;    // bytes mapped at data: at least writepos, whole pages
};

#endif
