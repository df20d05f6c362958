// The per-user engine folder, its file paths and the checks before a run.
#include "enginefolder.h"

#include "log.h"
#include "sys_home.h"
#include "text.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends src to the ended text in buf, cut to size - 1 characters.
void AppendCut(char *buf, int size, const char *src)
{
    size_t len = strnlen(buf, static_cast<size_t>(size));
    if (len + 1 < static_cast<size_t>(size))
        Q_strncpyz(buf + len, src, size - static_cast<int>(len));
    buf[size - 1] = 0;
}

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

int Update_GetHomeDirectory(char *buf, int size) noexcept
{
    if (size < 1)
        return 0;
    char why[256];
    if (!Sys_HomeFolder(buf, size, why, sizeof why)) {
        Con_Printf("No engine folder: %s\n", why);
        return 0;
    }
    AppendCut(buf, size, "/.vyr/");
    return 1;
}

bool Plug_EngineFilePath(char *out, const char *file) noexcept
{
    if (!Update_GetHomeDirectory(out, PLUG_PATH_SIZE))
        return false;
    AppendCut(out, PLUG_PATH_SIZE, file);
    return true;
}

int Sys_mkdir(const char *path) noexcept
{
    return mkdir(path, 0700);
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
        if (errno == ENOENT)
            return PLUG_OWN_ABSENT;
        Con_Printf("The engine path %s cannot be checked: %s\n", bare, std::strerror(errno));
        return PLUG_OWN_REFUSED;
    }
    char text[64];
    const char *why = Refusal(st, folder, text);
    if (!why)
        return PLUG_OWN_OK;
    Con_Printf("%s %s %s: nothing is run from it\n", folder ? "The engine folder" : "The engine",
               bare, why);
    return PLUG_OWN_REFUSED;
}
