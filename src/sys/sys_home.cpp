// The home folder: HOME, or the password database.
#include "sys_home.h"

#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

// What was wrong with HOME, as the first half of the reason.
const char *HomeProblem(const char *home)
{
    // Sys_HomeFolder asks only after HOME failed the "/" test, so a value that is neither null nor
    // empty must be relative.
    if (!home)
        return "HOME is not set";
    if (!home[0])
        return "HOME is empty";
    return "HOME is not an absolute path";
}

// The home of the effective user's password entry into out; 0 with the
// second half of the reason in why otherwise.
int PasswdHome(char *out, int size, char *why, int whysize)
{
    const uid_t uid = geteuid();
    long step = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no size to suggest; the lookup then starts at 16384 bytes and
    // relies on the growth below.
    size_t bufsize = step > 0 ? static_cast<size_t>(step) : 16384;
    for (;;) {
        char *buf = static_cast<char *>(std::malloc(bufsize));
        if (!buf) {
            Q_snprintfz(why, whysize, "the password database could not be read: out of memory");
            return 0;
        }
        passwd entry;
        passwd *found = nullptr;
        int err = getpwuid_r(uid, &entry, buf, bufsize, &found);
        // ERANGE means the entry did not fit. The size doubles while it is below the cap: from
        // 16384 the tries go 32768, 65536 and on to 1048576, where another ERANGE is reported as
        // an error instead of looping.
        if (err == ERANGE && bufsize < static_cast<size_t>(SYS_PASSWD_BUFFER_MAX)) {
            std::free(buf);
            bufsize *= 2;
            continue;
        }
        int ok = 0;
        if (err) {
            char text[128];
            // The GNU strerror_r may return a string of its own and leave text untouched, so its
            // result is what gets printed.
            Q_snprintfz(why, whysize, "the password database could not be read: %s",
                        strerror_r(err, text, sizeof text));
        } else if (!found) {
            // A missing user is not an error to getpwuid_r: it returns 0 and leaves found null.
            Q_snprintfz(why, whysize, "the password database has no entry for user id %u",
                        static_cast<unsigned>(uid));
        } else if (!found->pw_dir || found->pw_dir[0] != '/') {
            Q_snprintfz(why, whysize,
                        "the password database gives user id %u no absolute home folder",
                        static_cast<unsigned>(uid));
        } else {
            // pw_dir points into buf, so it is copied out before buf is freed.
            Q_strncpyz(out, found->pw_dir, size);
            ok = 1;
        }
        std::free(buf);
        return ok;
    }
}

} // namespace

int Sys_HomeFolder(char *out, int size, char *why, int whysize) noexcept
{
    if (size < 1)
        return 0;
    out[0] = 0;
    if (whysize > 0)
        why[0] = 0;
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') {
        Q_strncpyz(out, home, size);
        return 1;
    }
    // Kept apart from why because the final sentence puts the problem with HOME in front of it.
    char second[192] = "";
    if (PasswdHome(out, size, second, sizeof second))
        return 1;
    out[0] = 0;
    if (whysize > 0)
        Q_snprintfz(why, whysize, "%s, and %s", HomeProblem(home), second);
    return 0;
}
