// The per-user engine folder and its file paths.
#include "enginefolder.h"

#include "text.h"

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

} // namespace

int Update_GetHomeDirectory(char *buf, int size) noexcept
{
    if (size < 1)
        return 0;
    const char *home = std::getenv("HOME");
    int set = home != nullptr;
    Q_strncpyz(buf, set ? home : ".", size);
    AppendCut(buf, size, "/.vyr/");
    return set;
}

void Plug_EngineFilePath(char *out, const char *file) noexcept
{
    Update_GetHomeDirectory(out, PLUG_PATH_SIZE);
    AppendCut(out, PLUG_PATH_SIZE, file);
}

int Sys_mkdir(const char *path) noexcept
{
    return mkdir(path, 0777);
}
