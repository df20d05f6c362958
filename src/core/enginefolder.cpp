// The per-user engine folder, its file paths and the checks before a run.
#include "enginefolder.h"

#include "log.h"
#include "sys_home.h"
#include "sys_path.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why st may not hold an engine that runs as this user, or null.
const char *Refusal(const struct stat &st, bool folder, char (&text)[64])
{
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (folder && !S_ISDIR(st.st_mode))
        return "is not a folder";
    if (st.st_uid != geteuid()) {
        Q_snprintfz(text, sizeof text, "belongs to user id %u", static_cast<unsigned>(st.st_uid));
        return text;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "can be written by other users";
    return nullptr;
}

} // namespace

int EngineFolder_GetPath(char *buf, int size, char *why, int whysize) noexcept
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
    Q_strncatz(buf, "/.vyr/", size);
    return 1;
}

void Plug_EngineFilePath(char *out, const char *file) noexcept
{
    if (EngineFolder_GetPath(out, PLUG_PATH_SIZE))
        Q_strncatz(out, file, PLUG_PATH_SIZE);
}

bool EngineFolder_Make(const char *folder) noexcept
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
    if (Sys_IsFolderFollow(path))
        return true;
    char text[128];
    if (!err) {
        err = ENOTDIR; // a file stands where the folder should be
        Q_strncpyz(refused, path, sizeof refused);
    }
    // The folder that refused is named only when it is not the one made.
    if (std::strcmp(refused, path) == 0)
        Con_Printf("Cannot make the engine folder %s: %s\n", path,
                   strerror_r(err, text, sizeof text));
    else
        Con_Printf("Cannot make the engine folder %s: %s: %s\n", path, refused,
                   strerror_r(err, text, sizeof text));
    errno = err;
    return false;
}

bool EngineFolder_IsOwnFile(const struct stat &st) noexcept
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

PlugOwnership Plug_CheckOwnership(const char *path, bool folder) noexcept
{
    // lstat follows a link named with a trailing "/", so the name goes bare.
    char bare[PLUG_PATH_SIZE];
    Q_strncpyz(bare, path, sizeof bare);
    for (size_t len = std::strlen(bare); len > 1 && bare[len - 1] == '/'; len--)
        bare[len - 1] = 0;
    struct stat st;
    if (lstat(bare, &st) != 0) {
        // Below a file there is nothing either: the download that follows
        // says why it cannot make the folder.
        if (errno == ENOENT || errno == ENOTDIR)
            return PLUG_OWN_ABSENT;
        Con_Printf("The engine path %s cannot be checked: %s\n", bare, std::strerror(errno));
        return PLUG_OWN_REFUSED;
    }
    // A file of the user's where the folder goes holds no engine to run; the
    // download reports that it cannot make the folder, before any byte.
    if (folder && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        return PLUG_OWN_ABSENT;
    char text[64];
    const char *why = Refusal(st, folder, text);
    if (!why)
        return PLUG_OWN_OK;
    Con_Printf("%s %s %s: nothing is run from it\n", folder ? "The engine folder" : "The engine",
               bare, why);
    return PLUG_OWN_REFUSED;
}
