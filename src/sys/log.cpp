// The log: one file in a folder every user can write (or one in the user's
// own folder when another user holds that one), and standard error.
#include "log.h"

#include "sys_fd.h"
#include "sys_home.h"
#include "sys_path.h"
#include "text.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<const char *> con_logfile{CON_LOGFILE};

namespace {

// Longest path the fallback file may have; a longer home folder is not used.
constexpr size_t LOG_PATH_SIZE = 1024;
// Room for the lines the log adds before a message: a count of repeats and a
// note that the file started afresh.
constexpr size_t LOG_NOTE_ROOM = 128;
// Longest message once its control bytes are escapes: each byte may become
// four ("\xHH").
constexpr size_t LOG_MAX_WRITTEN = 4 * CON_MAXMESSAGE;

// The last message that went to the file and how many times it came again
// since, with nothing written. Process-wide, shared by every thread.
struct RepeatState {
    char last[LOG_MAX_WRITTEN + 1];
    size_t lastlen;
    bool haslast;
    unsigned repeats;
};
std::mutex repeatlock;  // the log's own; never held across an open
RepeatState repeat{};   // guarded by repeatlock

const char *LogFilePath()
{
    return con_logfile.load(std::memory_order_relaxed);
}

// Opens path for appending without letting a planted name take the messages
// or hold the caller: links are not followed, a FIFO fails at once instead of
// waiting for a reader (O_NONBLOCK), a new file is the caller's own with mode
// 0600, and anything but the caller's own regular file with a single link (a
// hard link would let the log grow or cut another file) is closed again.
// Returns the descriptor, or -1.
int OpenOwnFile(const char *path)
{
    int fd = open(path,
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0600);
    fd = Sys_KeepFd(fd);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// The fallback file's path in the user's home folder (Sys_HomeFolder: $HOME
// when it is an absolute path, else the password database's entry for the
// effective user). False when neither gives one that fits.
bool HomeLogPath(char *path)
{
    char home[LOG_PATH_SIZE];
    return Sys_HomeFolder(home, sizeof home, nullptr, 0) &&
           Sys_JoinPath(path, LOG_PATH_SIZE, home, CON_HOMELOGFILE);
}

// Opens the fallback file, its folder made 0700 when missing; -1 when there
// is no usable one.
int OpenHomeFile()
{
    char path[LOG_PATH_SIZE];
    if (!HomeLogPath(path))
        return -1;
    char *slash = std::strrchr(path, '/');
    *slash = 0;
    int made = mkdir(path, 0700);
    *slash = '/';
    if (made != 0 && errno != EEXIST)
        return -1;
    return OpenOwnFile(path);
}

// Whether message only adds to the count of repeats: it equals the last one
// and the count stays below CON_MAXREPEATS. Counts it then. repeatlock is held.
bool CountedOnly(const char *message, size_t len)
{
    bool same = repeat.haslast && len == repeat.lastlen && !std::memcmp(message, repeat.last, len);
    if (!same || repeat.repeats + 1 >= CON_MAXREPEATS)
        return false;
    repeat.repeats++;
    return true;
}

// What the file gets for a message that is not only counted, into text
// (room for LOG_MAX_WRITTEN + LOG_NOTE_ROOM bytes): the count of repeats when
// there is one, then the message unless it repeats the last one. Returns the
// length. repeatlock is held.
size_t FileText(const char *message, size_t len, char *text)
{
    bool same = repeat.haslast && len == repeat.lastlen && !std::memcmp(message, repeat.last, len);
    if (same)
        repeat.repeats++;
    size_t used = 0;
    if (repeat.repeats > 0) {
        // A message cut at CON_MAXMESSAGE has no newline; the count goes on a
        // line of its own all the same.
        bool ended = repeat.lastlen > 0 && repeat.last[repeat.lastlen - 1] == '\n';
        Q_snprintfz(text, static_cast<int>(LOG_NOTE_ROOM), "%s(last message repeated %u times)\n",
                    ended ? "" : "\n", repeat.repeats);
        used = std::strlen(text);
        repeat.repeats = 0;
    }
    if (same)
        return used;
    std::memcpy(text + used, message, len);
    std::memcpy(repeat.last, message, len);
    repeat.lastlen = len;
    repeat.haslast = true;
    return used + len;
}

// Appends text to the open log file, starting the file afresh when it would
// pass CON_MAXLOGBYTES. Cutting it to nothing is one call on a descriptor
// already checked; keeping its newer half would mean reading and rewriting
// half the file while other processes append to it, losing or doubling their
// lines.
void AppendCapped(int fd, const char *text, size_t len)
{
    static constexpr char restarted[] = "(log file started afresh: it reached its size limit)\n";
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size + static_cast<off_t>(len) > CON_MAXLOGBYTES &&
        ftruncate(fd, 0) == 0)
        Sys_WriteAll(fd, restarted, sizeof restarted - 1);
    Sys_WriteAll(fd, text, len);
}

// The file side of a message. A repeat is counted under the lock and goes
// no further. Otherwise the file is opened without the lock (the fallback
// may ask the password database), and the text is worked out and written
// under it, so that a count follows the line it counts within this process.
void LogToFile(const char *message, size_t len)
{
    {
        std::lock_guard<std::mutex> hold(repeatlock);
        if (CountedOnly(message, len))
            return;
    }
    int fd = OpenOwnFile(LogFilePath());
    if (fd < 0)
        fd = OpenHomeFile();
    {
        std::lock_guard<std::mutex> hold(repeatlock);
        // Another thread may have written the same message meanwhile.
        char text[LOG_MAX_WRITTEN + LOG_NOTE_ROOM];
        size_t textlen = CountedOnly(message, len) ? 0 : FileText(message, len, text);
        if (fd >= 0 && textlen > 0)
            AppendCapped(fd, text, textlen);
    }
    if (fd >= 0)
        close(fd);
}

// The length of the valid UTF-8 sequence of two to four bytes at s (left
// bytes there), or 0: no overlong form, surrogate or code point past U+10FFFF.
size_t Utf8Length(const unsigned char *s, size_t left)
{
    unsigned char c = s[0];
    if (c < 0xc2 || c > 0xf4)
        return 0;
    size_t n = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((s[i] & 0xc0) != 0x80)
            return 0;
    bool outside = (c == 0xe0 && s[1] < 0xa0) || (c == 0xed && s[1] > 0x9f) ||
                   (c == 0xf0 && s[1] < 0x90) || (c == 0xf4 && s[1] > 0x8f);
    return outside ? 0 : n;
}

// Copies message into out (room for LOG_MAX_WRITTEN + 1) with every byte a
// terminal could take as a control written as \xHH: below 32 but the line
// end, 127, and 0x80-0x9f unless inside a UTF-8 character (a C-locale
// terminal reads them as C1 controls); a C1 control in its UTF-8 form too.
// Returns the length.
size_t Escaped(const char *message, size_t len, char *out)
{
    auto s = reinterpret_cast<const unsigned char *>(message);
    size_t used = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = s[i];
        size_t n = c >= 0x80 ? Utf8Length(s + i, len - i) : 0;
        bool c1 = n == 2 && c == 0xc2 && s[i + 1] < 0xa0;
        if (n && !c1) {
            std::memcpy(out + used, s + i, n);
            used += n;
            i += n;
            continue;
        }
        for (size_t end = i + (c1 ? 2 : 1); i < end; i++) {
            c = s[i];
            if (c1 || (c < 32 && c != '\n') || c == 127 || (c >= 0x80 && c < 0xa0)) {
                static constexpr char hex[] = "0123456789abcdef";
                out[used++] = '\\';
                out[used++] = 'x';
                out[used++] = hex[c >> 4];
                out[used++] = hex[c & 15];
            } else {
                out[used++] = static_cast<char>(c);
            }
        }
    }
    out[used] = 0;
    return used;
}

// Whether the whole message of whole characters that format makes ends
// with a line end: formatted once more in full, which only a message longer
// than the limit costs.
bool EndsLine(const char *format, int whole, va_list args)
{
    size_t n = std::strlen(format);
    if (n && format[n - 1] == '\n')
        return true;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(whole) + 1));
    if (!text)
        return false;
    std::vsnprintf(text, static_cast<size_t>(whole) + 1, format, args);
    bool ends = text[whole - 1] == '\n';
    std::free(text);
    return ends;
}

} // namespace

void Con_Printf(const char *format, ...) noexcept
{
    char message[CON_MAXMESSAGE + 1];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int whole = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message[CON_MAXMESSAGE] = 0;
    // A cut line keeps its end, so the next message starts a line of its own.
    if (whole > CON_MAXMESSAGE && message[CON_MAXMESSAGE - 1] != '\n' &&
        EndsLine(format, whole, again))
        message[CON_MAXMESSAGE - 1] = '\n';
    va_end(again);
    char written[LOG_MAX_WRITTEN + 1];
    size_t len = Escaped(message, std::strlen(message), written);

    LogToFile(written, len);
    // One write, so that messages of different threads do not mix on stderr.
    ssize_t ignored = write(2, written, len);
    (void)ignored;
}
