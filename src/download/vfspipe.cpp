// The memory pipe: one growable mapping, a read and a write position, a lock.
//
// The area is an anonymous mapping of its own, so growing it remaps pages
// instead of copying bytes.
#include "vfspipe.h"

#include "sys_linux_threads.h"
#include "vfspiperecord.h"

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

VfsPipe *AsPipe(VfsFile *file)
{
    return reinterpret_cast<VfsPipe *>(file);
}

size_t PageSize()
{
    static const size_t page = [] {
        long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? size_t(n) : size_t(4096);
    }();
    return page;
}

size_t RoundUp(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}

// Maps at least size bytes at data, keeping the contents. False when the
// pages cannot be had (the area stays as it was then).
bool MapAtLeast(VfsPipe *p, size_t size)
{
    size_t bytes = RoundUp(size, PageSize());
    void *m = p->data ? mremap(p->data, p->mapped, bytes, MREMAP_MAYMOVE)
                      : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
    if (m == MAP_FAILED)
        return false;
    p->data = static_cast<char *>(m);
    p->mapped = bytes;
    return true;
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
    uint64_t size = p->allocated;
    if (need > size) {
        uint64_t twice = 2 * uint64_t(p->writepos - p->readpos);
        size = twice > need ? twice : need;
        if (size > VFSPIPE_MAX_BYTES)
            size = need;
    }
    // The mapping only has to hold the bytes written; when it must grow, it
    // grows to the whole area.
    if (need > p->mapped && !MapAtLeast(p, static_cast<size_t>(size)))
        return 0;
    p->allocated = static_cast<size_t>(size);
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
    if (p->data)
        munmap(p->data, p->mapped);
    Sys_DestroyMutex(p->lock);
    delete p;
    return 1;
}

} // namespace

VfsFile *VFSPIPE_Open(void) noexcept
{
    auto *p = new (std::nothrow) VfsPipe{};
    if (!p)
        return nullptr;
    p->lock = Sys_CreateMutex();
    if (!p->lock) {
        delete p;
        return nullptr;
    }
    p->funcs.ReadBytes = PipeRead;
    p->funcs.WriteBytes = PipeWrite;
    p->funcs.GetLen = PipeGetLen;
    p->funcs.Close = PipeClose;
    p->funcs.flag = 1;
    return &p->funcs;
}

