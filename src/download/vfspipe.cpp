// The memory pipe: one growable area, a read and a write position, a lock.
#include "vfspipe.h"

#include "sys_linux_threads.h"

#include <cstdlib>
#include <cstring>

namespace {

struct VfsPipe {
    VfsFile funcs;     // must come first: the pipe is reached as a VfsFile
    char *data;        // the area; null until the first write that needs one
    size_t allocated;  // size of the area
    size_t writepos;   // just past the last byte written
    size_t readpos;    // next byte to read; readpos <= writepos <= allocated
    void *lock;        // guards the four fields above
};

VfsPipe *AsPipe(VfsFile *file)
{
    return reinterpret_cast<VfsPipe *>(file);
}

int PipeRead(VfsFile *file, void *buffer, int count)
{
    VfsPipe *p = AsPipe(file);
    if (count <= 0)
        return 0;
    ScopedMutex lock(p->lock);
    size_t unread = p->writepos - p->readpos;
    size_t n = static_cast<size_t>(count) < unread ? static_cast<size_t>(count) : unread;
    if (n == 0)
        return 0;
    std::memcpy(buffer, p->data + p->readpos, n);
    p->readpos += n;
    size_t left = p->writepos - p->readpos;
    if (p->readpos > VFSPIPE_COMPACT_BYTES && p->readpos >= left) {
        std::memmove(p->data, p->data + p->readpos, left);
        p->writepos = left;
        p->readpos = 0;
    }
    return static_cast<int>(n);
}

int PipeWrite(VfsFile *file, const void *buffer, int count)
{
    VfsPipe *p = AsPipe(file);
    if (count <= 0)
        return 0;
    ScopedMutex lock(p->lock);
    uint64_t need = uint64_t(p->writepos) + uint64_t(count);
    if (need > VFSPIPE_MAX_BYTES)
        return 0;
    if (need > p->allocated) {
        uint64_t twice = 2 * uint64_t(p->writepos - p->readpos);
        uint64_t size = twice > need ? twice : need;
        if (size > VFSPIPE_MAX_BYTES)
            size = need;
        char *grown = static_cast<char *>(std::realloc(p->data, static_cast<size_t>(size)));
        if (!grown)
            return 0;
        p->data = grown;
        p->allocated = static_cast<size_t>(size);
    }
    std::memcpy(p->data + p->writepos, buffer, static_cast<size_t>(count));
    p->writepos += static_cast<size_t>(count);
    return count;
}

int64_t PipeGetLen(VfsFile *file)
{
    VfsPipe *p = AsPipe(file);
    ScopedMutex lock(p->lock);
    return static_cast<int64_t>(p->writepos - p->readpos);
}

int PipeClose(VfsFile *file)
{
    VfsPipe *p = AsPipe(file);
    std::free(p->data);
    Sys_DestroyMutex(p->lock);
    std::free(p);
    return 1;
}

} // namespace

VfsFile *VFSPIPE_Open(void) noexcept
{
    auto *p = static_cast<VfsPipe *>(std::calloc(1, sizeof(VfsPipe)));
    if (!p)
        return nullptr;
    p->lock = Sys_CreateMutex();
    if (!p->lock) {
        std::free(p);
        return nullptr;
    }
    p->funcs.ReadBytes = PipeRead;
    p->funcs.WriteBytes = PipeWrite;
    p->funcs.GetLen = PipeGetLen;
    p->funcs.Close = PipeClose;
    p->funcs.flag = 1;
    return &p->funcs;
}

#ifdef VYR_TEST_BUILD
VfsPipeShape VFSPIPE_ShapeForTests(VfsFile *file) noexcept
{
    VfsPipe *p = AsPipe(file);
    ScopedMutex lock(p->lock);
    return {p->allocated, p->writepos, p->readpos};
}
#endif
