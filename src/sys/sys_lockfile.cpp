// Lock files: open, flock without waiting, and a check that the file locked
// still has the name.
#include "sys_lockfile.h"

#include "sys_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether fd is still the file named path: a holder that let go removed the
// name, and whoever locks the file it held would share nothing with the
// next process to open the name.
bool StillNamed(int fd, const char *path)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

int Sys_TryLockFile(const char *path) noexcept
{
    for (int attempt = 0; attempt < SYS_LOCK_REOPENS; attempt++) {
        int fd = Sys_KeepFd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (fd < 0)
            return -1;
        int r;
        while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            int err = errno;
            close(fd);
            if (Sys_WouldBlock(err))
                return SYS_LOCK_BUSY;
            errno = err;
            return -1;
        }
        if (StillNamed(fd, path))
            return fd;
        close(fd); // the holder let go of this one: take the new file
    }
    return SYS_LOCK_BUSY;
}

void Sys_UnlockFile(const char *path, int fd) noexcept
{
    if (fd < 0)
        return;
    unlink(path);
    close(fd);
}
