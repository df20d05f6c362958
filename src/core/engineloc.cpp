// The engine lookup.
#include "engineloc.h"

#include "engineupdate.h"
#include "log.h"
#include "plugcontext.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"
#include "sys_path.h"
#include "text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace {

// The folder part of path, its last "/" included.
void FolderOf(const char *path, char (&folder)[PLUG_PATH_SIZE])
{
    Q_strncpyz(folder, path, sizeof folder);
    if (char *slash = std::strrchr(folder, '/'))
        slash[1] = 0;
}

// Whether the release record name in folder describes the engine at path.
bool Describes(const char *folder, const char *name, const char *path)
{
    int64_t version;
    char said[65], held[65];
    return Plug_ReadReleaseRecord(folder, name, &version, said) && Plug_HashFile(path, held) &&
           std::strcmp(said, held) == 0;
}

// The release record follows the engine it describes: the pending one's
// becomes the engine's once that engine is in place, whoever put it there
// (another process, or one that ended between the two renames), and an
// engine promoted without one (from the pinned mode) leaves no old record
// behind. A pending record for another engine belongs to a download that
// writes it before its engine, and stays. promoted: a pending engine was
// there at this look.
void PromoteRecord(const char *folder, const char *current, bool promoted)
{
    char from[PLUG_PATH_SIZE], to[PLUG_PATH_SIZE];
    if (!Sys_JoinPath(from, sizeof from, folder, PLUG_PENDING_RECORD_FILE) ||
        !Sys_JoinPath(to, sizeof to, folder, PLUG_RELEASE_RECORD_FILE))
        return;
    const bool pendingrecord = Sys_ExistsNoFollow(from);
    if (!promoted && !pendingrecord)
        return;
    // A rename that finds no pending record lost it to another process
    // moving the same one; what stands there is then checked below.
    if (pendingrecord && Describes(folder, PLUG_PENDING_RECORD_FILE, current) &&
        (rename(from, to) == 0 || errno != ENOENT))
        return;
    if (promoted && Sys_ExistsNoFollow(to) && !Describes(folder, PLUG_RELEASE_RECORD_FILE, current))
        unlink(to);
}

} // namespace

bool Plug_GetEngineFiles(EngineFiles *files) noexcept
{
    char why[256];
    if (!EngineFolder_GetPath(files->current, sizeof files->current, why, sizeof why)) {
        // Never a folder relative to wherever the host runs.
        Con_Printf("No engine is looked up, installed or run: %s\n", why);
        return false;
    }
    Plug_EngineFilePath(files->current, PLUG_ENGINE_FILE);
    Plug_EngineFilePath(files->pending, PLUG_PENDING_FILE);
    // A folder text that fills the whole buffer leaves room for neither name.
    if (std::strcmp(files->current, files->pending) == 0)
        return false;
    FolderOf(files->current, files->folder);
    return true;
}

EngineLookup Plug_FindEngine(const EngineFiles *files, char *out, int size) noexcept
{
    const char *current = files->current, *pending = files->pending;
    // The files are the download's until it has finished, its install
    // included: closing it earlier would hold globalmutex for the install.
    if (!Update_CloseEndedEngineDownload())
        return ENGINE_NONE;
    // Another user who can write the folder could put any program there:
    // nothing in it runs, and nothing is downloaded into it.
    PlugOwnership own = Plug_CheckOwnership(files->folder, true);
    if (own == PLUG_OWN_REFUSED)
        return ENGINE_NONE;
    struct stat st;
    if (lstat(pending, &st) == 0 && !EngineFolder_IsOwnFile(st)) {
        // A second name for another file of the user's (or a link) would
        // make that file the engine: it is removed, and the engine stays.
        if (S_ISDIR(st.st_mode) ? rmdir(pending) == 0 : unlink(pending) == 0)
            Con_Printf("The new engine %s is not the user's own file with one name: removed\n",
                       pending);
    }
    bool promoted = false;
    if (Sys_ExistsNoFollow(pending)) {
        // One rename replaces the engine, so a failed promotion still leaves
        // the old one; only what a rename cannot replace (a folder in its
        // place) is removed first, and only as a folder: another process of
        // the user may have put the new engine there since the look. A rename
        // that finds no pending file lost to such a process, which promoted
        // the same file: what is there now is the engine.
        if (Sys_IsFolderNoFollow(current))
            rmdir(current);
        if (rename(pending, current) != 0 && errno != ENOENT)
            Con_Printf("Cannot promote the new engine: %s\n", std::strerror(errno));
        else
            promoted = true;
    }
    PromoteRecord(files->folder, current, promoted);
    own = Plug_CheckOwnership(current, false);
    if (own == PLUG_OWN_ABSENT)
        return ENGINE_ABSENT;
    if (own == PLUG_OWN_REFUSED || size < 1)
        return ENGINE_NONE;
    Q_strncpyz(out, current, size);
    return ENGINE_FOUND;
}

int Plug_GetDownloadedName(char *out, int size) noexcept
{
    EngineFiles files;
    if (!Plug_GetEngineFiles(&files))
        return 0;
    ScopedMutex lock(globalmutex);
    return Plug_FindEngine(&files, out, size) == ENGINE_FOUND;
}

int Plug_GetBinaryName(char *out, int outsize, char *basedir, int) noexcept
{
    out[0] = 0;
    basedir[0] = 0;
    return Plug_GetDownloadedName(out, outsize);
}

int64_t Plug_ReadReleaseSeen(const char *folder) noexcept
{
    char path[PLUG_PATH_SIZE];
    if (!Sys_JoinPath(path, sizeof path, folder, PLUG_RELEASE_SEEN_FILE))
        return -1;
    PlugOwnership own = Plug_CheckOwnership(path, false);
    if (own == PLUG_OWN_ABSENT)
        return 0;
    if (own == PLUG_OWN_REFUSED)
        return -1;
    int fd = Sys_KeepFd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char text[32];
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    struct stat st;
    bool own1 = fd >= 0 && fstat(fd, &st) == 0 && EngineFolder_IsOwnFile(st);
    if (fd >= 0)
        close(fd);
    int64_t v = 0;
    char end = 0;
    if (n > 0)
        text[n] = 0;
    if (!own1 || n <= 0 || std::sscanf(text, "%" SCNd64 "%c", &v, &end) != 2 || end != '\n' ||
        v < 1) {
        Con_Printf("The record of the releases seen, %s, cannot be read\n", path);
        return -1;
    }
    return v;
}

bool Plug_WriteReleaseFile(const char *folder, const char *name, const char *text) noexcept
{
    char path[PLUG_PATH_SIZE], temp[PLUG_PATH_SIZE], tempname[128];
    std::snprintf(tempname, sizeof tempname, "%s.new", name);
    if (!Sys_JoinPath(path, sizeof path, folder, name) ||
        !Sys_JoinPath(temp, sizeof temp, folder, tempname))
        return false;
    // Whatever is under the temporary name goes: a link there must not be
    // followed into another file.
    unlink(temp);
    int fd = Sys_KeepFd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = fd >= 0 && Sys_WriteWholeFile(fd, text, std::strlen(text)) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (ok && Plug_CheckOwnership(path, false) == PLUG_OWN_REFUSED)
        unlink(path);
    if (ok && rename(temp, path) != 0)
        ok = false;
    if (!ok) {
        int err = errno; // for the caller, past the log and the clean-up
        Con_Printf("Cannot write %s: %s\n", path, std::strerror(err));
        unlink(temp);
        errno = err;
    }
    return ok;
}

bool Plug_ReadReleaseRecord(const char *folder, const char *name, int64_t *version,
                            char (&sha256)[65]) noexcept
{
    char path[PLUG_PATH_SIZE];
    if (!Sys_JoinPath(path, sizeof path, folder, name))
        return false;
    int fd = Sys_KeepFd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0)
        return false;
    char text[128];
    struct stat st;
    ssize_t n = fstat(fd, &st) == 0 && EngineFolder_IsOwnFile(st) ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    if (n <= 0)
        return false;
    text[n] = 0;
    char hex[65] = {};
    int used = 0;
    if (std::sscanf(text, "version %" SCNd64 " sha256 %64[0-9a-f]%n", version, hex, &used) != 2 ||
        std::strlen(hex) != 64 || std::strcmp(text + used, "\n") != 0)
        return false;
    std::memcpy(sha256, hex, sizeof hex);
    return true;
}

bool Plug_HashFile(const char *path, char (&sha256)[65]) noexcept
{
    int fd = Sys_KeepFd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0)
        return false;
    struct stat st;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = fstat(fd, &st) == 0 && EngineFolder_IsOwnFile(st) && md &&
              EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    static thread_local char piece[64 * 1024];
    ssize_t n;
    while (ok && (n = read(fd, piece, sizeof piece)) != 0)
        ok = n > 0 && EVP_DigestUpdate(md, piece, size_t(n)) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(md, digest, &len) == 1 && len == 32;
    EVP_MD_CTX_free(md);
    close(fd);
    for (unsigned int i = 0; ok && i < len; i++)
        std::snprintf(sha256 + 2 * i, 3, "%02x", digest[i]);
    return ok;
}
