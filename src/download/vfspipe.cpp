// The memory pipe: one growable mapping, a read and a write position, a lock.
//
// The area is an anonymous mapping of its own, so growing it remaps pages
// instead of copying bytes. First touching fresh memory costs more than the
// network does on a fast link, so when a writer announces a long body the
// pipe starts a helper thread that maps the area's pages in ahead of the
// writer, never more than a window ahead and never past the announced end.
#include "vfspipe.h"

#include "sys_linux_threads.h"
#include "vfspiperecord.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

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

void Ring(VfsPipe *p)
{
    p->bell.fetch_add(1);
    p->bell.notify_one();
}

int PrefaultRun(void *arg)
{
    VfsPipe *p = static_cast<VfsPipe *>(arg);
    size_t at = p->helperfrom;
    while (at < p->helperend && !p->stop.load()) {
        size_t w = p->writemark.load();
        if (at < w) // the writer has touched these pages itself
            at = RoundUp(w, PageSize());
        if (at >= p->helperend)
            break;
        if (at >= w + VFSPIPE_PREFAULT_WINDOW) {
            // Far enough ahead: sleep until the writer has taken a quarter
            // of the window. The mark is published before the position is
            // read again, so a write in between either shows here or rings.
            p->wakeat.store(at - VFSPIPE_PREFAULT_WINDOW + VFSPIPE_PREFAULT_WINDOW / 4);
            uint32_t b = p->bell.load();
            if (p->writemark.load() + VFSPIPE_PREFAULT_WINDOW <= at && !p->stop.load()) {
                p->helperwaits.store(true);
                p->bell.wait(b);
                p->helperwaits.store(false);
            }
            continue;
        }
        size_t n = std::min(p->helperend - at, VFSPIPE_PREFAULT_STEP);
        if (madvise(p->data + at, n, MADV_POPULATE_WRITE) != 0 && errno != EINTR && errno != EAGAIN)
            break; // a kernel without it, or no memory: the writer faults alone
        at += n;
        p->helperat.store(at);
    }
    return 0;
}

void StopHelper(VfsPipe *p)
{
    if (!p->helper)
        return;
    p->stop.store(true);
    Ring(p);
    Sys_WaitOnThread(p->helper);
    p->helper = nullptr;
}

// Maps at least size bytes at data, keeping the contents; the helper is
// stopped first. False when the pages cannot be had (the area stays as it
// was then).
bool MapAtLeast(VfsPipe *p, size_t size)
{
    size_t bytes = RoundUp(size, PageSize());
    StopHelper(p); // a remap may move the area under it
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
        p->writemark.store(left);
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
    if (p->helper) {
        p->writemark.store(p->writepos);
        if (p->writepos >= p->wakeat.load())
            Ring(p);
    }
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
    StopHelper(p);
    if (p->data)
        munmap(p->data, p->mapped);
    Sys_DestroyMutex(p->lock);
    delete p;
    return 1;
}

// The Expect operation; it sits below, beside the helper it starts.
void PipeExpect(VfsFile *file, uint64_t bytes);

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
    p->funcs.Expect = PipeExpect;
    p->funcs.flag = 1;
    p->wakeat.store(SIZE_MAX);
    return &p->funcs;
}

namespace {

void PipeExpect(VfsFile *file, uint64_t bytes)
{
    if (bytes < VFSPIPE_PREFAULT_MIN_BYTES)
        return;
    VfsPipe *p = AsPipe(file);
    ScopedMutex lock(p->lock);
    uint64_t end = uint64_t(p->writepos) + bytes;
    if (p->helper || end > VFSPIPE_MAX_BYTES)
        return;
    if (end > p->mapped && !MapAtLeast(p, static_cast<size_t>(end)))
        return; // the writes map what they need themselves, as without a hint
    // The writer faults the first step itself, so the two start apart.
    p->helperfrom = RoundUp(p->writepos + VFSPIPE_PREFAULT_STEP, PageSize());
    p->helperend = static_cast<size_t>(end);
    p->writemark.store(p->writepos);
    p->wakeat.store(SIZE_MAX);
    p->stop.store(false);
    p->helperat.store(p->helperfrom);
    p->helper = Sys_CreateThread("pipe prefault", PrefaultRun, p, 0, 0);
}

} // namespace
