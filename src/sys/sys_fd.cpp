// Descriptors kept above the standard streams, close-on-exec.
#include "sys_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Moves descriptors out of the range 0 to 2 and writes whole buffers; Sys_Pipe passes both of its
// ends through Sys_KeepFd.
int Sys_KeepFd(int fd) noexcept
{
    if (fd < 0 || fd >= SYS_FIRST_OWN_FD)
        return fd;
    // Picks the lowest free number from 3 up: fd 1 becomes 5 when 3 and 4 are taken.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, SYS_FIRST_OWN_FD);
    close(fd);
    return moved;
}

int Sys_Pipe(int fds[2]) noexcept
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    p[0] = Sys_KeepFd(p[0]);
    p[1] = Sys_KeepFd(p[1]);
    // Sys_KeepFd has already closed an end it could not move, so only a surviving one is closed
    // here.
    if (p[0] < 0 || p[1] < 0) {
        if (p[0] >= 0)
            close(p[0]);
        if (p[1] >= 0)
            close(p[1]);
        return -1;
    }
    fds[0] = p[0];
    fds[1] = p[1];
    return 0;
}

bool Sys_WriteAll(int fd, const void *data, size_t len) noexcept
{
    const auto *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool Sys_WriteAllAt(int fd, const void *data, size_t len, uint64_t at) noexcept
{
    const auto *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

bool Sys_WriteWholeFile(int fd, const void *data, size_t len) noexcept
{
    return Sys_WriteAllAt(fd, data, len, 0) && ftruncate(fd, static_cast<off_t>(len)) == 0;
}

bool Sys_WouldBlock(int err) noexcept
{
    // The same number on Linux, but not everywhere.
    return err == EAGAIN || err == EWOULDBLOCK;
}
