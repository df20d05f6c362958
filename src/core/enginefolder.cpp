// The per-user engine folder and its file paths.
#include "enginefolder.h"

#include "log.h"
#include "sys_home.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Appends src to the ended text in buf, cut to size - 1 characters.
void AppendCut(char *buf, int size, const char *src)
{
    size_t len = strnlen(buf, static_cast<size_t>(size));
    if (len + 1 < static_cast<size_t>(size))
        Q_strncpyz(buf + len, src, size - static_cast<int>(len));
    buf[size - 1] = 0;
}

bool IsFolder(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int Update_GetHomeDirectory(char *buf, int size, char *why, int whysize) noexcept
{
    if (size < 1)
        return 0;
    char reason[256];
    if (!Sys_HomeFolder(buf, size, reason, sizeof reason)) {
        if (why)
            Q_strncpyz(why, reason, whysize);
        buf[0] = 0;
        return 0;
    }
    AppendCut(buf, size, "/.vyr/");
    return 1;
}

void Plug_EngineFilePath(char *out, const char *file) noexcept
{
    if (Update_GetHomeDirectory(out, PLUG_PATH_SIZE))
        AppendCut(out, PLUG_PATH_SIZE, file);
}

bool Update_MakeEngineFolder(const char *folder) noexcept
{
    char path[PLUG_PATH_SIZE];
    Q_strncpyz(path, folder, sizeof path);
    size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == '/')
        path[--len] = 0;
    // Splitting at "/" only, so the folder is exactly where the lookup looks.
    // The first refusal is the cause of any that follow it.
    char refused[PLUG_PATH_SIZE] = "";
    int err = 0;
    for (char *p = path + 1;; p++) {
        bool last = *p == 0;
        if (!last && *p != '/')
            continue;
        *p = 0;
        if (mkdir(path, last ? 0700 : 0777) != 0 && errno != EEXIST && !err) {
            err = errno;
            Q_strncpyz(refused, path, sizeof refused);
        }
        if (last)
            break;
        *p = '/';
    }
    if (IsFolder(path))
        return true;
    char text[128];
    if (!err) {
        err = ENOTDIR; // a file stands where the folder should be
        Q_strncpyz(refused, path, sizeof refused);
    }
    Con_Printf("Cannot make the engine folder %s: %s: %s\n", path, refused,
               strerror_r(err, text, sizeof text));
    return false;
}
