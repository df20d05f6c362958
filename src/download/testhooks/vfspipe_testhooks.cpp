// The memory pipe's test hook: its inner positions, read under its lock.
#include "vfspipe.h"

#include "sys_linux_threads.h"
#include "vfspiperecord.h"

VfsPipeShape VFSPIPE_ShapeForTests(VfsFile *file) noexcept
{
    VfsPipe *p = reinterpret_cast<VfsPipe *>(file); // funcs is its first member
    ScopedMutex lock(p->lock);
    return {p->allocated, p->writepos, p->readpos, p->mapped};
}
