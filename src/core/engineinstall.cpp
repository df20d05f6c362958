// The verified install of a downloaded engine.
#include "engineinstall.h"

#include "enginefolder.h"
#include "log.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "text.h"
#include "tlsconn.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<bool> update_tmpfileallowed{true};

namespace {

// Short, so that a folder text long enough to cut the engine's own names
// still leaves room for the six characters that make a temporary name unique.
constexpr const char *TEMP_NAME = "i.XXXXXX";
constexpr size_t TEMP_UNIQUE = 6;
constexpr int COPY_BYTES = 8192;
// Names tried for the finished file before the install gives up.
constexpr int NAME_TRIES = 64;

// The characters of a unique temporary name (mkostemp's, so the leftovers of
// either kind look alike).
constexpr char NAME_CHARACTERS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The install's temporary file, held locked (flock) from its creation to its
// rename, so that the lookup's removal of leftovers passes it by. It has no
// name (O_TMPFILE) where the file system allows, so it cannot outlive the
// process; elsewhere it is named by mkostemp, and a process that dies leaves
// it for the next lookup to remove. Whatever is still open or named when the
// record goes is closed and removed.
struct TempFile {
    int fd = -1;
    char path[PLUG_PATH_SIZE] = ""; // its name while it has one of its own
    TempFile() = default;
    ~TempFile()
    {
        if (path[0])
            unlink(path);
        if (fd >= 0)
            close(fd);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

bool IsTempName(const char *name)
{
    if (std::strncmp(name, TEMP_NAME, std::strlen(TEMP_NAME) - TEMP_UNIQUE) != 0 ||
        std::strlen(name) != std::strlen(TEMP_NAME))
        return false;
    for (const char *p = name + std::strlen(TEMP_NAME) - TEMP_UNIQUE; *p; p++)
        if (!std::strchr(NAME_CHARACTERS, *p))
            return false;
    return true;
}

// Puts six new characters at the end of path (which ends in the temporary
// name). Unique enough: a name that exists is tried again with others.
void NewTail(char *path)
{
    static std::atomic<uint64_t> counter{0};
    uint64_t v = (uint64_t(getpid()) << 40) ^ uint64_t(Sys_NowMs()) * 0x9E3779B97F4A7C15ull ^
                 (counter.fetch_add(1) + 1) * 0xBF58476D1CE4E5B9ull;
    char *tail = path + std::strlen(path) - TEMP_UNIQUE;
    for (size_t i = 0; i < TEMP_UNIQUE; i++, v /= sizeof NAME_CHARACTERS - 1)
        tail[i] = NAME_CHARACTERS[v % (sizeof NAME_CHARACTERS - 1)];
}

// The open file system refuses O_TMPFILE (an old kernel, or one that has
// none): then a named file is made.
bool TmpfileRefused(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Creates the temporary file in folder (temp is its name pattern there).
// Returns false with errno set when no file can be made.
bool CreateTemp(TempFile &t, const char *folder, const char *temp)
{
    // An unnamed file is named at the end through /proc (or directly, with
    // the privilege that needs); without /proc it could not be.
    if (update_tmpfileallowed.load() && access("/proc/self/fd", F_OK) == 0) {
        t.fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (t.fd < 0 && !TmpfileRefused(errno))
            return false;
    }
    for (int i = 0; t.fd < 0 && i < NAME_TRIES; i++) {
        Q_strncpyz(t.path, temp, sizeof t.path);
        t.fd = mkostemp(t.path, O_CLOEXEC);
        if (t.fd < 0) {
            t.path[0] = 0;
            return false;
        }
        // A lookup may have taken the new file for a leftover between its
        // creation and the lock: then it is gone, and another is made.
        struct stat st;
        if (flock(t.fd, LOCK_EX) == 0 && fstat(t.fd, &st) == 0 && st.st_nlink > 0)
            break;
        close(t.fd);
        t.fd = -1;
        t.path[0] = 0;
    }
    if (t.fd < 0) {
        errno = EEXIST;
        return false;
    }
    if (!t.path[0])
        flock(t.fd, LOCK_EX); // nobody else can reach an unnamed file: at once
    t.fd = Sys_KeepFd(t.fd);
    if (t.fd < 0) {
        errno = EMFILE;
        return false;
    }
    return true;
}

// Gives the finished file the name pending, still under its lock: the
// unnamed file is linked under a temporary name first, since a link cannot
// replace a file and a rename can. False with errno set on failure.
bool Publish(TempFile &t, const char *temp, const char *pending)
{
    char proc[64];
    Q_snprintfz(proc, sizeof proc, "/proc/self/fd/%d", t.fd);
    for (int i = 0; !t.path[0]; i++) {
        char name[PLUG_PATH_SIZE];
        Q_strncpyz(name, temp, sizeof name);
        NewTail(name);
        if (linkat(t.fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST && linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0))
            Q_strncpyz(t.path, name, sizeof t.path);
        else if (errno != EEXIST || i == NAME_TRIES)
            return false;
    }
    if (rename(t.path, pending) != 0)
        return false;
    t.path[0] = 0;
    return true;
}

// Creates every folder above the file at path, splitting at "/" only, so the
// file lands exactly where the lookup looks. Folders that exist are passed.
void MakeParents(const char *path)
{
    char folder[1024];
    Q_strncpyz(folder, path, sizeof folder);
    for (char *p = folder + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        Sys_mkdir(folder);
        *p = '/';
    }
}

// Copies the pipe into fd, hashing what it writes; returns the byte count, or
// -1 on a write error.
int64_t CopyAndHash(VfsFile *pipe, int fd, EVP_MD_CTX *md)
{
    unsigned char piece[COPY_BYTES];
    int64_t count = 0;
    for (;;) {
        int n = pipe->ReadBytes(pipe, piece, sizeof piece);
        if (n <= 0)
            return count;
        if (!Sys_WriteAll(fd, piece, static_cast<size_t>(n)))
            return -1;
        EVP_DigestUpdate(md, piece, static_cast<size_t>(n));
        count += n;
    }
}

void HexDigest(EVP_MD_CTX *md, char out[UPDATE_DIGEST_DIGITS + 1])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len && i < UPDATE_DIGEST_DIGITS / 2; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[UPDATE_DIGEST_DIGITS] = 0;
}

} // namespace

bool Update_InstallEngine(VfsFile *pipe, const char *sha256) noexcept
{
    if (!sha256[0]) {
        Con_Printf("No engine digest is configured: the downloaded engine is not installed\n");
        return false;
    }
    // OpenSSL's one initialisation, without its exit-time cleanup, comes
    // before the digest; the download's first step made it already.
    if (!TLS_Init()) {
        Con_Printf("The digest library cannot be used: the engine is not installed\n");
        return false;
    }
    char pending[PLUG_PATH_SIZE], temp[PLUG_PATH_SIZE], folder[PLUG_PATH_SIZE];
    if (!Plug_EngineFilePath(pending, PLUG_PENDING_FILE) || !Plug_EngineFilePath(temp, TEMP_NAME))
        return false;
    const size_t templen = std::strlen(temp);
    const size_t namelen = std::strlen(TEMP_NAME);
    if (templen <= namelen || std::strcmp(temp + templen - namelen, TEMP_NAME) != 0) {
        Con_Printf("The engine folder's path is too long to install into\n");
        return false;
    }
    Q_strncpyz(folder, temp, static_cast<int>(templen - namelen + 1));

    const int64_t expected = pipe->GetLen(pipe);
    MakeParents(temp);
    // The lookup checked the folder before the download began; it is
    // checked again before anything is written into it.
    if (Plug_CheckOwnership(folder, true) == PLUG_OWN_REFUSED)
        return false;
    TempFile t;
    if (!CreateTemp(t, folder, temp)) {
        Con_Printf("Cannot create a file in the engine folder: %s\n", std::strerror(errno));
        return false;
    }

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    int64_t count = ok ? CopyAndHash(pipe, t.fd, md) : -1;
    char digest[UPDATE_DIGEST_DIGITS + 1] = "";
    if (ok)
        HexDigest(md, digest);
    EVP_MD_CTX_free(md);

    if (!ok || count != expected) {
        Con_Printf("Writing the engine failed after %lld of %lld bytes\n",
                   static_cast<long long>(count < 0 ? 0 : count), static_cast<long long>(expected));
        return false;
    }
    if (std::strcmp(digest, sha256) != 0) {
        Con_Printf("The downloaded engine is not the expected one (SHA-256 %s): not installed\n",
                   digest);
        return false;
    }
    if (fsync(t.fd) != 0 || fchmod(t.fd, 0500) != 0) {
        Con_Printf("Cannot store the engine: %s\n", std::strerror(errno));
        return false;
    }
    if (!Publish(t, temp, pending)) {
        Con_Printf("Cannot move the engine into place: %s\n", std::strerror(errno));
        return false;
    }
    int fd = t.fd;
    t.fd = -1;
    if (close(fd) != 0) {
        unlink(pending);
        return false;
    }
    return true;
}

void Update_RemoveLeftoverTemporaries(const char *folder) noexcept
{
    int dirfd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = dirfd >= 0 ? fdopendir(dirfd) : nullptr;
    if (!dir) {
        if (dirfd >= 0)
            close(dirfd);
        return;
    }
    while (const dirent *e = readdir(dir)) {
        if (!IsTempName(e->d_name))
            continue;
        struct stat named, held;
        if (fstatat(dirfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
            continue;
        int fd = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Only a file whose writer is gone: a live install holds its lock.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            fstatat(dirfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            unlinkat(dirfd, e->d_name, 0);
        close(fd);
    }
    closedir(dir);
}
