// The engine's partial file: writes, the running digest, the side file, and
// the install.
//
// The digest is made on a thread of its own (the hasher), which reads the
// bytes back from the page cache behind the writes: hashing costs about as
// much as the transfer itself, and so runs beside it instead of after each
// receive. Writeback to the disk is started as the bytes come, so the flush
// at the install has little left to wait for.
#include "enginefile.h"

#include "enginefolder.h"
#include "httprange.h"
#include "log.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"
#include "sys_lockfile.h"
#include "sys_number.h"
#include "sys_path.h"
#include "text.h"
#include "tlsconn.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t UNKNOWN = UINT64_MAX;

// Stack of the hasher: OpenSSL's digest and a read, nothing deep.
constexpr int HASHER_STACK = 64 * 1024;

// The writer's thread owns every field but those the hasher shares, which
// are atomics; md is the hasher's while one runs.
struct EngineFile {
    VfsFile funcs;         // must come first: the sink is reached as a VfsFile
    int fd;                // the partial file, open for reading and writing
    uint64_t written;      // bytes in the partial file
    uint64_t synced;       // bytes whose writeback has been started
    uint64_t total;        // the whole body's length; UNKNOWN when not announced
    EVP_MD_CTX *md;        // SHA-256 over the first `hashed` bytes
    SysThread *hasher;                  // the hasher's thread; null when none runs
    std::atomic<uint64_t> published;    // bytes written, as the hasher sees them
    std::atomic<uint64_t> hashed;       // bytes hashed; UINT64_MAX once a read failed
    std::mutex hashlock;                // orders the wakes below with the fields they follow
    std::condition_variable hashwake;   // to the hasher: more is published, or stop
    std::condition_variable hashdone;   // to a waiter: `hashed` moved
    std::atomic<bool> stophash;         // the hasher ends at once
    std::atomic<int> hasherr;           // errno of a read that failed, else 0
    bool failed;           // a write failed (logged): later writes take nothing
    int error;             // errno of the write or store that failed, else 0
    bool discard;          // Close removes the partial file and the side file
    bool installed;        // the partial file has become the pending engine
    int lockfd;            // holds the per-user download lock; released at Close
    char validator[ENGINE_VALIDATOR_MAX + 1]; // of the response the bytes came from
    char sha256[UPDATE_DIGEST_DIGITS + 1];           // the digest the bytes must have
    char url[1024];                           // the download the bytes belong to
    char partial[ENGINE_FILE_PATH_MAX + 1];
    char side[ENGINE_FILE_PATH_MAX + 1];
    char sidetemp[ENGINE_FILE_PATH_MAX + 1];
    char lockpath[ENGINE_FILE_PATH_MAX + 1];
};

EngineFile *AsFile(VfsFile *file)
{
    return reinterpret_cast<EngineFile *>(file);
}

void HexDigest(const EVP_MD_CTX *md, char (&out)[UPDATE_DIGEST_DIGITS + 1])
{
    out[0] = 0;
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The sink's own context goes on; the copy is finished.
    if (!copy || EVP_MD_CTX_copy_ex(copy, md) != 1 || EVP_DigestFinal_ex(copy, digest, &len) != 1 ||
        len * 2 != UPDATE_DIGEST_DIGITS) {
        EVP_MD_CTX_free(copy);
        return;
    }
    EVP_MD_CTX_free(copy);
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[UPDATE_DIGEST_DIGITS] = 0;
}

// Opens path for reading and writing when it is the user's own regular file
// with one name, else makes it: anything else under the name (a second name
// for another file, a link, another user's file) is removed first, so the
// download never writes through it. The descriptor, or -1 with errno set.
int OpenOwn(const char *path)
{
    constexpr int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    int fd = Sys_KeepFd(open(path, flags, 0600));
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && EngineFolder_IsOwnFile(st))
        return fd;
    if (fd >= 0)
        close(fd);
    else if (errno != ELOOP)
        return -1; // nothing there to remove: the folder is missing or refuses
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return Sys_KeepFd(open(path, flags | O_EXCL, 0600));
}

// The side file: three lines, the URL, the validator and the total length
// ("-" for none).
bool WriteSideFile(EngineFile *f)
{
    char text[ENGINE_SIDE_FILE_MAX];
    char length[32] = "-";
    if (f->total != UNKNOWN)
        std::snprintf(length, sizeof length, "%llu", static_cast<unsigned long long>(f->total));
    int n = std::snprintf(text, sizeof text, "%s\n%s\n%s\n", f->url, f->validator, length);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text)
        return false;
    // Always a file of its own: what stands under the name is not written.
    unlink(f->sidetemp);
    int fd = Sys_KeepFd(
        open(f->sidetemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (fd < 0)
        return false;
    bool ok = Sys_WriteWholeFile(fd, text, static_cast<size_t>(n)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(f->sidetemp, f->side) == 0)
        return true;
    unlink(f->sidetemp);
    return false;
}

// Whether v may stand in an If-Range as it is: what a server's validator
// must be to be kept (printable, no blank around it, not too long).
bool UsableValidator(std::string_view v)
{
    char checked[ENGINE_VALIDATOR_MAX + 1];
    return v.size() <= ENGINE_VALIDATOR_MAX &&
           HTTPRANGE_Validator(v, v, checked, sizeof checked) && v == checked;
}

// Reads the side file back: true when it is the user's own file with one
// name and names url, with a usable validator and the length it records.
bool ReadSideFile(const char *side, const char *url,
                  char (&validator)[ENGINE_VALIDATOR_MAX + 1], uint64_t *total)
{
    int fd = Sys_KeepFd(open(side, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !EngineFolder_IsOwnFile(st)) {
        close(fd);
        return false;
    }
    char text[ENGINE_SIDE_FILE_MAX];
    size_t len = 0;
    for (ssize_t n; len < sizeof text && (n = read(fd, text + len, sizeof text - len)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    std::string_view rest(text, len);
    std::string_view lines[3];
    for (std::string_view &line : lines) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos)
            return false;
        line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
    }
    if (!rest.empty() || (url && lines[0] != url) || !UsableValidator(lines[1]))
        return false;
    uint64_t n = 0;
    if (lines[2] == "-") {
        n = UNKNOWN;
    } else if (lines[2].size() > 19 ||
               Sys_ParseDecimal(lines[2], UINT64_MAX, SYS_NUMBER_WHOLE, &n) != SYS_NUMBER_OK) {
        return false;
    }
    std::memcpy(validator, lines[1].data(), lines[1].size());
    validator[lines[1].size()] = 0;
    *total = n;
    return true;
}

// Hashes bytes [at, end) of the partial file into md; the new position, or
// UINT64_MAX with errno set when a read fails or finds the file shorter.
uint64_t HashRange(EngineFile *f, char *piece, uint64_t at, uint64_t end)
{
    while (at < end) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, ENGINE_HASH_PIECE));
        ssize_t n = pread(f->fd, piece, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return UINT64_MAX;
        }
        EVP_DigestUpdate(f->md, piece, static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    return at;
}

// Publishes how far the digest is and wakes whoever waits for it. The lock
// makes the store and a waiter's test one step, so no wake is lost.
void SetHashed(EngineFile *f, uint64_t at)
{
    {
        std::lock_guard<std::mutex> hold(f->hashlock);
        f->hashed.store(at);
    }
    f->hashdone.notify_all();
}

// The hasher: hashes what is published, then sleeps until more is; ends when
// told to stop.
int HashRun(void *arg)
{
    EngineFile *f = static_cast<EngineFile *>(arg);
    char *piece = static_cast<char *>(std::malloc(ENGINE_HASH_PIECE));
    uint64_t at = f->hashed.load();
    if (!piece) {
        f->hasherr.store(ENOMEM);
        at = UINT64_MAX;
        SetHashed(f, at);
    }
    while (at != UINT64_MAX && !f->stophash.load()) {
        uint64_t end = f->published.load();
        if (at < end) {
            // A piece at a time, so a waiter sees the progress.
            at = HashRange(f, piece, at, std::min<uint64_t>(end, at + ENGINE_HASH_PIECE));
            if (at == UINT64_MAX)
                f->hasherr.store(errno);
            SetHashed(f, at);
            continue;
        }
        std::unique_lock<std::mutex> hold(f->hashlock);
        f->hashwake.wait(hold, [f, end] {
            return f->stophash.load() || f->published.load() != end;
        });
    }
    std::free(piece);
    return 0;
}

// Wakes the hasher after `published` or `stophash` changed.
void Ring(EngineFile *f)
{
    {
        std::lock_guard<std::mutex> hold(f->hashlock);
    }
    f->hashwake.notify_one();
}

// Starts a hasher at the current position. Without a thread the digest is
// made by the writes themselves (hasher stays null).
void StartHasher(EngineFile *f)
{
    f->stophash.store(false);
    f->hasher = Sys_CreateThread("engine hash", HashRun, f, 0, HASHER_STACK);
}

// Ends the hasher where it is and joins it: its digest is dropped or done
// with (the writes are over, or the bytes go).
void StopHasher(EngineFile *f)
{
    if (!f->hasher)
        return;
    f->stophash.store(true);
    Ring(f);
    Sys_WaitOnThread(f->hasher);
    f->hasher = nullptr;
}

// Waits until every byte written is hashed. False when a read of the file
// failed (logged once); the digest is then of no use.
bool CaughtUp(EngineFile *f)
{
    for (;;) {
        uint64_t h = f->hashed.load();
        if (h == UINT64_MAX)
            break;
        if (h >= f->written)
            return true;
        if (!f->hasher) {
            // No hasher: the bytes from before are hashed here, at once.
            char *piece = static_cast<char *>(std::malloc(ENGINE_HASH_PIECE));
            uint64_t at = piece ? HashRange(f, piece, h, f->written) : UINT64_MAX;
            if (at == UINT64_MAX)
                f->hasherr.store(piece ? errno : ENOMEM);
            std::free(piece);
            f->hashed.store(at);
            continue;
        }
        std::unique_lock<std::mutex> hold(f->hashlock);
        f->hashdone.wait(hold, [f, h] { return f->hashed.load() != h; });
    }
    if (!f->failed) {
        char text[128];
        Con_Printf("Reading the engine's partial file back failed: %s\n",
                   strerror_r(f->hasherr.load(), text, sizeof text));
        f->failed = true;
        f->discard = true;
    }
    return false;
}

// Empties the partial file and the digest, with a new hasher from byte 0.
// False when the file cannot be cut.
bool Empty(EngineFile *f)
{
    StopHasher(f);
    f->written = 0;
    f->synced = 0;
    f->published.store(0);
    f->hashed.store(0);
    f->hasherr.store(0);
    if (EVP_DigestInit_ex(f->md, EVP_sha256(), nullptr) != 1 || ftruncate(f->fd, 0) != 0)
        return false;
    StartHasher(f);
    return true;
}

int FileRead(VfsFile *, void *, int)
{
    return 0; // a sink: its bytes go to disk, not back to the writer
}

int FileWrite(VfsFile *file, const void *buffer, int count)
{
    EngineFile *f = AsFile(file);
    if (count <= 0 || f->failed)
        return 0;
    if (!Sys_WriteAllAt(f->fd, static_cast<const char *>(buffer), static_cast<size_t>(count),
                        f->written)) {
        char text[128];
        f->error = errno;
        Con_Printf("Writing the engine failed after %llu bytes: %s\n",
                   static_cast<unsigned long long>(f->written),
                   strerror_r(errno, text, sizeof text));
        f->failed = true;
        f->discard = true;
        return 0;
    }
    f->written += static_cast<uint64_t>(count);
    if (f->hasher) {
        f->published.store(f->written);
        Ring(f);
    } else if (f->hashed.load() == f->written - static_cast<uint64_t>(count)) {
        EVP_DigestUpdate(f->md, buffer, static_cast<size_t>(count));
        f->hashed.store(f->written);
    }
    // Writeback starts as the bytes come, without waiting for it.
    if (f->written - f->synced >= ENGINE_WRITEBACK_STEP) {
        sync_file_range(f->fd, static_cast<off_t>(f->synced),
                        static_cast<off_t>(f->written - f->synced), SYNC_FILE_RANGE_WRITE);
        f->synced = f->written;
    }
    return count;
}

// The announced rest of the body gets its room on the disk before it comes:
// a disk too small says so before the transfer instead of at its end. The
// file's length stays the bytes written, so what it holds stays what a
// later start may go on from. A file system without the call changes
// nothing.
void FileExpect(VfsFile *file, uint64_t bytes)
{
    EngineFile *f = AsFile(file);
    if (f->failed || bytes == 0 || bytes > uint64_t(INT64_MAX) - f->written)
        return;
    if (fallocate(f->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(f->written),
                  static_cast<off_t>(bytes)) == 0)
        return;
    if (errno != ENOSPC && errno != EFBIG && errno != EDQUOT)
        return;
    char text[128];
    f->error = errno;
    Con_Printf("Writing the engine failed after %llu bytes: %s (%llu more announced)\n",
               static_cast<unsigned long long>(f->written), strerror_r(errno, text, sizeof text),
               static_cast<unsigned long long>(bytes));
    f->failed = true;
    f->discard = true;
}

int64_t FileGetLen(VfsFile *file)
{
    return static_cast<int64_t>(AsFile(file)->written);
}

int FileClose(VfsFile *file)
{
    EngineFile *f = AsFile(file);
    StopHasher(f);
    if (f->fd >= 0)
        close(f->fd);
    // Bytes without a validator could not be told apart from another
    // file's at a later start, so only bytes with one are kept.
    if (!f->installed && (f->discard || f->written == 0 || !f->validator[0])) {
        unlink(f->partial);
        unlink(f->side);
    }
    Sys_UnlockFile(f->lockpath, f->lockfd);
    EVP_MD_CTX_free(f->md);
    delete f;
    return 1;
}

uint64_t FileHeld(VfsFile *file)
{
    return AsFile(file)->written;
}

const char *FileValidator(VfsFile *file)
{
    return AsFile(file)->validator;
}

uint64_t FileTotal(VfsFile *file)
{
    return AsFile(file)->total;
}

int FileRestart(VfsFile *file, const char *validator, uint64_t total)
{
    EngineFile *f = AsFile(file);
    f->total = total;
    f->validator[0] = 0;
    if (validator && std::strlen(validator) <= ENGINE_VALIDATOR_MAX)
        Q_strncpyz(f->validator, validator, sizeof f->validator);
    // The side file goes before the bytes do, so it never names bytes that
    // are not the ones it describes.
    unlink(f->side);
    if (!Empty(f)) {
        char text[128];
        Con_Printf("Cannot empty the engine's partial file: %s\n",
                   strerror_r(errno, text, sizeof text));
        f->failed = true;
        f->discard = true;
        return 0;
    }
    // Without a validator a later start could not tell whether the server
    // still has the file these bytes came from: nothing is recorded then.
    if (f->validator[0] && !WriteSideFile(f))
        f->validator[0] = 0;
    return 1;
}

int FileSettle(VfsFile *file, int pieced)
{
    EngineFile *f = AsFile(file);
    if (!pieced || f->failed || !CaughtUp(f))
        return 1;
    char digest[UPDATE_DIGEST_DIGITS + 1];
    HexDigest(f->md, digest);
    if (std::strcmp(digest, f->sha256) == 0)
        return 1;
    // The held bytes came partly from before; they, not the server, may be
    // what is wrong. One transfer of the whole body decides.
    Con_Printf("The engine put together from pieces is not the expected one: fetching it whole\n");
    return FileRestart(file, "", UNKNOWN) ? 0 : 1;
}

constexpr VfsResume file_resume = {FileHeld, FileValidator, FileTotal, FileRestart, FileSettle};

} // namespace

VfsFile *EngineFile_Open(const char *folder, const char *url, const char *sha256,
                         const char *lockpath, int lockfd) noexcept
{
    auto *f = new (std::nothrow) EngineFile{};
    if (!f) {
        Con_Printf("Out of memory for the engine's file\n");
        Sys_UnlockFile(lockpath, lockfd);
        return nullptr;
    }
    f->fd = -1;
    f->lockfd = lockfd;
    f->total = UNKNOWN;
    Q_strncpyz(f->lockpath, lockpath, sizeof f->lockpath);
    Q_strncpyz(f->url, url, sizeof f->url);
    Q_strncpyz(f->sha256, sha256, sizeof f->sha256);
    f->funcs.ReadBytes = FileRead;
    f->funcs.WriteBytes = FileWrite;
    f->funcs.resume = &file_resume;
    f->funcs.GetLen = FileGetLen;
    f->funcs.Close = FileClose;
    f->funcs.Expect = FileExpect;
    // The digest may be this process's first use of libcrypto: OpenSSL must
    // be started without its exit-time cleanup first, or a host that exits
    // while the hasher runs has OpenSSL's state freed under it.
    TLS_Init();
    f->md = EVP_MD_CTX_new();

    if (!Sys_JoinPath(f->partial, sizeof f->partial, folder, ENGINE_PARTIAL_FILE) ||
        !Sys_JoinPath(f->side, sizeof f->side, folder, ENGINE_VALIDATOR_FILE) ||
        !Sys_JoinPath(f->sidetemp, sizeof f->sidetemp, folder, ENGINE_VALIDATOR_TEMP)) {
        Con_Printf("The engine folder's path is too long to install into\n");
        f->installed = true; // nothing of ours to remove
        FileClose(&f->funcs);
        return nullptr;
    }
    if (!f->md || EVP_DigestInit_ex(f->md, EVP_sha256(), nullptr) != 1) {
        Con_Printf("Out of memory for the engine's digest\n");
        f->installed = true;
        FileClose(&f->funcs);
        return nullptr;
    }
    f->fd = OpenOwn(f->partial);
    if (f->fd < 0) {
        int err = errno;
        char text[128];
        Con_Printf("Cannot create a file in the engine folder: %s\n",
                   strerror_r(err, text, sizeof text));
        f->installed = true;
        FileClose(&f->funcs);
        errno = err; // the caller tells the user why
        return nullptr;
    }

    struct stat st;
    uint64_t held = fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    char validator[ENGINE_VALIDATOR_MAX + 1] = "";
    uint64_t total = UNKNOWN;
    bool keep = held > 0 && ReadSideFile(f->side, f->url, validator, &total) &&
                (total == UNKNOWN || held <= total);
    if (keep) {
        // The bytes from before are hashed by the hasher while the request
        // for the rest goes out.
        f->written = held;
        f->synced = held;
        f->published.store(held);
        f->total = total;
        std::memcpy(f->validator, validator, sizeof validator);
        StartHasher(f);
        Con_Printf("Going on with the engine download at %llu bytes\n",
                   static_cast<unsigned long long>(held));
        return &f->funcs;
    }
    unlink(f->side);
    if (!Empty(f)) {
        char text[128];
        Con_Printf("Cannot empty the engine's partial file: %s\n",
                   strerror_r(errno, text, sizeof text));
        FileClose(&f->funcs);
        return nullptr;
    }
    return &f->funcs;
}

EngineInstallResult EngineFile_Install(VfsFile *file, const char *pendingpath) noexcept
{
    EngineFile *f = AsFile(file);
    if (f->failed || !CaughtUp(f))
        return EI_FAILED;
    // The digest decides before the length: a total a server once announced
    // wrongly must not keep the right bytes from installing, in any start.
    char digest[UPDATE_DIGEST_DIGITS + 1];
    HexDigest(f->md, digest);
    bool right = std::strcmp(digest, f->sha256) == 0;
    if (!right && f->total != UNKNOWN && f->written != f->total) {
        Con_Printf("The engine download ended after %llu of %llu bytes: not installed\n",
                   static_cast<unsigned long long>(f->written),
                   static_cast<unsigned long long>(f->total));
        return EI_FAILED;
    }
    if (!right) {
        Con_Printf("The downloaded engine is not the expected one (SHA-256 %s): not installed\n",
                   digest);
        f->discard = true;
        return EI_MISMATCH;
    }
    char text[128];
    if (fsync(f->fd) != 0 || fchmod(f->fd, 0500) != 0) {
        f->error = errno;
        Con_Printf("Cannot store the engine: %s\n", strerror_r(errno, text, sizeof text));
        f->discard = true;
        return EI_FAILED;
    }
    // Closed before it is put in place: a start may promote and run it
    // while this sink is still open, and a file with a writer cannot be
    // executed (ETXTBSY).
    StopHasher(f);
    int fd = f->fd;
    f->fd = -1;
    if (close(fd) != 0) {
        f->error = errno;
        Con_Printf("Cannot store the engine: %s\n", strerror_r(errno, text, sizeof text));
        f->discard = true;
        return EI_FAILED;
    }
    if (rename(f->partial, pendingpath) != 0) {
        f->error = errno;
        Con_Printf("Cannot move the engine into place: %s\n", strerror_r(errno, text, sizeof text));
        f->discard = true;
        return EI_FAILED;
    }
    f->installed = true;
    unlink(f->side);
    return EI_INSTALLED;
}

int EngineFile_TakeLock(VfsFile *file) noexcept
{
    EngineFile *f = AsFile(file);
    int fd = f->lockfd;
    f->lockfd = -1;
    return fd;
}

int EngineFile_Error(VfsFile *file) noexcept
{
    return AsFile(file)->error;
}

bool EngineFile_Peek(const char *folder, const char *url, uint64_t *held, uint64_t *total) noexcept
{
    char partial[ENGINE_FILE_PATH_MAX + 1], side[ENGINE_FILE_PATH_MAX + 1];
    struct stat st;
    if (!Sys_JoinPath(partial, sizeof partial, folder, ENGINE_PARTIAL_FILE) ||
        !Sys_JoinPath(side, sizeof side, folder, ENGINE_VALIDATOR_FILE) ||
        lstat(partial, &st) != 0 || !EngineFolder_IsOwnFile(st))
        return false;
    *held = uint64_t(st.st_size);
    char validator[ENGINE_VALIDATOR_MAX + 1];
    if (!ReadSideFile(side, url, validator, total))
        *total = UNKNOWN;
    return true;
}
