// Latches over an eventfd that is written once and never read.
#include "sys_latch.h"

#include "sys_fd.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

struct SysLatch {
    int fd;                 // the eventfd; its count stays 1 once set
    std::atomic<int> refs;  // holders; the last one closes fd
    std::atomic<bool> set;  // written once, by Sys_SetLatch
};

SysLatch *Sys_CreateLatch() noexcept
{
    int fd = Sys_KeepFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd < 0)
        return nullptr;
    auto *latch = new (std::nothrow) SysLatch{fd, {1}, {false}};
    if (!latch)
        close(fd);
    return latch;
}

SysLatch *Sys_HoldLatch(SysLatch *latch) noexcept
{
    latch->refs.fetch_add(1);
    return latch;
}

void Sys_ReleaseLatch(SysLatch *latch) noexcept
{
    if (!latch || latch->refs.fetch_sub(1) != 1)
        return;
    close(latch->fd);
    delete latch;
}

void Sys_SetLatch(SysLatch *latch) noexcept
{
    if (latch->set.exchange(true))
        return;
    uint64_t one = 1;
    ssize_t ignored = write(latch->fd, &one, sizeof one);
    (void)ignored;
}

bool Sys_LatchIsSet(const SysLatch *latch) noexcept
{
    return latch->set.load();
}

int Sys_LatchFd(const SysLatch *latch) noexcept
{
    return latch->fd;
}
