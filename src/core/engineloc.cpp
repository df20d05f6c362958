// The per-user engine folder and the engine lookup.
#include "engineloc.h"

#include "engineupdate.h"
#include "plugcontext.h"
#include "sys_linux_threads.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

DlRecord *enginedownloadactive;

namespace {

// Appends src to the ended text in buf, cut to size - 1 characters.
void AppendCut(char *buf, int size, const char *src)
{
    size_t len = strnlen(buf, static_cast<size_t>(size));
    if (len + 1 < static_cast<size_t>(size))
        Q_strncpyz(buf + len, src, size - static_cast<int>(len));
    buf[size - 1] = 0;
}

bool Exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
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

int Plug_GetDownloadedName(char *out, int size) noexcept
{
    char current[PLUG_PATH_SIZE], pending[PLUG_PATH_SIZE];
    Plug_EngineFilePath(current, PLUG_ENGINE_FILE);
    Plug_EngineFilePath(pending, PLUG_PENDING_FILE);
    // A folder text that fills the whole buffer leaves room for neither name.
    if (std::strcmp(current, pending) == 0)
        return 0;

    ScopedMutex lock(globalmutex);
    if (DlRecord *dl = enginedownloadactive) {
        DlStatus status = dl->status.load();
        // The files are the download's until it has finished, its install
        // included: closing it earlier would hold globalmutex for the install.
        if ((status != DS_FAILED && status != DS_DONE) || !DL_WorkerEnded(dl))
            return 0;
        // Waits for the worker, and so for the install it runs.
        DL_Close(dl);
        enginedownloadactive = nullptr;
    }
    if (Exists(pending)) {
        // One rename replaces the engine, so a failed promotion still leaves
        // the old one; only what a rename cannot replace (a folder in its
        // place) is removed first.
        if (rename(pending, current) != 0) {
            remove(current);
            rename(pending, current);
        }
    }
    if (!Exists(current)) {
        Update_BeginEngineDownload();
        return 0;
    }
    if (size < 1)
        return 0;
    Q_strncpyz(out, current, size);
    return 1;
}

int Plug_GetBinaryName(char *out, int outsize, char *basedir, int) noexcept
{
    out[0] = 0;
    basedir[0] = 0;
    return Plug_GetDownloadedName(out, outsize);
}
