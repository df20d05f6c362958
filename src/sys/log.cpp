// The log: one file in a folder every user can write, and standard error.
#include "log.h"

#include "sys_fd.h"
#include "text.h"

#include <atomic>
#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<const char *> con_logfile{CON_LOGFILE};

namespace {

// Opens the log file for appending without letting a planted link or another
// user's file take the messages: links are not followed, a new file is the
// caller's own with mode 0600, and anything else than the caller's own
// regular file is skipped.
int OpenLogFile()
{
    int fd = open(con_logfile.load(std::memory_order_relaxed),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    fd = Sys_KeepFd(fd);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

void WriteAll(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

} // namespace

void Con_Printf(const char *format, ...) noexcept
{
    char message[CON_MAXMESSAGE + 1];
    va_list args;
    va_start(args, format);
    Q_vsnprintfz(message, sizeof message, format, args);
    va_end(args);
    size_t len = 0;
    while (message[len])
        len++;

    int fd = OpenLogFile();
    if (fd >= 0) {
        WriteAll(fd, message, len);
        close(fd);
    }
    // One write, so that messages of different threads do not mix on stderr.
    ssize_t ignored = write(2, message, len);
    (void)ignored;
}
