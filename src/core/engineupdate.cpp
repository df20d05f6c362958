// The engine download: its settings, the open record, its first steps on
// the worker (the folder and the per-user lock), its install and its ends.
#include "engineupdate.h"

#include "enginefolder.h"
#include "engineloc.h"
#include "enginerelease.h"
#include "httpclient.h"
#include "log.h"
#include "proxyenv.h"
#include "plugcontext.h"
#include "sys_linux_threads.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "sys_lockfile.h"
#include "sys_path.h"
#include "text.h"
#include "urlref.h"
#include "vfspipe.h"
#include "vyr_engine_settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int> update_pageretryms{UPDATE_PAGE_RETRY_MS};

namespace {

// The module's state. globalmutex guards record, source and refused; the
// open download's worker also reads source, fixed while that download is
// open (the record carries this state as its step's). ended is guarded by a
// lock of its own, which the worker takes too (globalmutex it never takes).
// The worker alone writes over, untrusted, cause, failedat, the other
// process's figures and the fields from folder on, which
// Update_BeginEngineDownload empties before the worker starts.
struct EngineDownload {
    DlRecord *record;    // the open download, or null
    EngineSource source; // the settings it was opened with
    SysLatch *ended;     // the download's latch; null once the worker is over
    std::atomic<bool> over;      // the worker's completion, install included, is done
    std::atomic<bool> untrusted; // its install found bytes that are not the engine
    EngineSource refused; // settings whose engine was found untrusted; url "" for none
    EngineSource paged;   // settings that gave a web page; url "" for none
    int64_t pagedat;      // when that page came
    std::atomic<int> cause;        // an EngineCause the core found (the digest, a page, the wait)
    std::atomic<int64_t> failedat; // when the worker found it
    std::atomic<bool> other;       // another process's partial file is being followed
    std::atomic<uint32_t> otherheld;  // its bytes
    std::atomic<uint32_t> othertotal; // its total, all bits set when unknown
    char folder[PLUG_PATH_SIZE];  // the per-user folder, "" until the worker's first step
    char lock[PLUG_PATH_SIZE];    // the download lock's file in it
    char pending[PLUG_PATH_SIZE]; // where the install puts the engine
    char current[PLUG_PATH_SIZE]; // the engine that runs
    bool waitlogged;              // the wait for another process is logged
    bool hadengine;               // an engine file was there when the download opened
    bool prepared;                // the partial file is the sink: the HTTP step has the rest
    bool html;                    // the body came as text/html
    uint64_t lastheld;            // the other process's bytes at the last move
    int64_t lastmove;             // when they last moved
    int64_t lastbeat;             // the lock file's time at the last move, in ns
    int64_t beatat;               // when this holder last renewed the lock file's time
    // The release mode (source.releaseurl set), on the worker: the release
    // file is fetched into memory under the lock, then its engine's URLs are
    // tried in order, the lock kept from one to the next.
    std::atomic<bool> unverified; // the release file was refused
    bool engine;                  // past the release file: an engine URL is fetched
    int lockfd;                   // the lock while no sink owns it, else -1
    int urlindex;                 // the engine URL tried now
    char base[1024];              // the release file's final URL
    char engineurl[1024];         // the engine URL tried now, resolved
    ReleaseFile release;          // its fields; the views point into bytes
    char bytes[RELEASE_MAX_BYTES + 1];
    // The check of a running engine's release (Update_CheckRelease): it
    // never waits for the lock, touches no latch, and installs only a
    // pending engine for the next start.
    bool background;
};
EngineDownload enginedownload;
// The background check's own download, beside the lookup's: a start never
// waits for it. Guarded by globalmutex like the other.
EngineDownload releasecheck;
DlRecord *releasecheckrecord;

// Guards enginedownload.ended. A leaf: nothing else is taken under it.
SysMutex *LatchLock()
{
    static SysMutex *const lock = Sys_CreateMutex();
    return lock;
}

// Takes the download's latch from the module: the caller sets or drops it.
SysLatch *TakeLatch()
{
    ScopedMutex hold(LatchLock());
    SysLatch *latch = enginedownload.ended;
    enginedownload.ended = nullptr;
    return latch;
}

bool IsDigest(const char *text)
{
    if (std::strlen(text) != UPDATE_DIGEST_DIGITS)
        return false;
    for (const char *p = text; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

bool SameSource(const EngineSource &a, const EngineSource &b)
{
    return std::strcmp(a.url, b.url) == 0 && std::strcmp(a.sha256, b.sha256) == 0;
}

int Fail(DlRecord *dl)
{
    dl->status.store(DS_FAILED);
    return 0;
}

// A failure the core found, kept before the status says failed, so that a
// look that sees the failure sees why.
int FailFor(DlRecord *dl, EngineCause cause)
{
    EngineDownload &d = *static_cast<EngineDownload *>(dl->pollstate);
    d.failedat.store(Sys_NowMs());
    d.cause.store(cause);
    return Fail(dl);
}

// A file operation in the folder failed with err: a folder that takes no
// file, whatever the error, is the home folder's fault.
int FailOnDisk(DlRecord *dl, int err)
{
    DlCause cause = DL_CauseOfErrno(err);
    dl->cause.store(cause == DC_NONE ? DC_DISK_UNWRITABLE : cause);
    return Fail(dl);
}

// Follows the download of the process that holds the lock through its
// files; false (logged) once they have not moved for the silence limit.
bool OtherMoves(EngineDownload &d)
{
    uint64_t held = 0, total = UINT64_MAX;
    // In the release mode the side file names the release's engine URL.
    bool seen = EngineFile_Peek(d.folder, d.source.url[0] ? d.source.url : nullptr, &held, &total);
    d.otherheld.store(static_cast<uint32_t>(std::min<uint64_t>(held, 0xFFFFFFFEu)));
    d.othertotal.store(total >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total));
    d.other.store(seen);
    // The holder also renews the lock file's time while it steps
    // (Heartbeat), so a holder that waits on a server is not taken for one
    // that stopped.
    struct stat st;
    int64_t beat = lstat(d.lock, &st) == 0
                       ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
                       : 0;
    int64_t now = Sys_NowMs();
    uint64_t mark = seen ? held : UINT64_MAX;
    if (mark != d.lastheld || beat != d.lastbeat) {
        d.lastheld = mark;
        d.lastbeat = beat;
        d.lastmove = now;
        return true;
    }
    int limit = http_silencelimit.load();
    if (now - d.lastmove < limit)
        return true;
    Con_Printf("The other process's engine download moved nothing for %d seconds: no longer "
               "waiting for it\n",
               (limit + 999) / 1000);
    return false;
}

// The body's content type, seen as it begins: a web page is told from a
// forged engine by it.
int NoteContentType(DlRecord *dl, const char *contenttype)
{
    EngineDownload &d = *static_cast<EngineDownload *>(dl->pollstate);
    d.html = contenttype && Q_PrefixNoCase(Q_TrimBlanks(contenttype), "text/html");
    return 1;
}

// Whether the bytes that failed the digest are a web page: sent as one, or
// beginning like one. Read from the partial file before it goes.
bool IsPage(const EngineDownload &d)
{
    if (d.html)
        return true;
    char path[PLUG_PATH_SIZE];
    if (!Sys_JoinPath(path, sizeof path, d.folder, ENGINE_PARTIAL_FILE))
        return false;
    int fd = Sys_KeepFd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd < 0)
        return false;
    char start[512];
    ssize_t n = pread(fd, start, sizeof start - 1, 0);
    close(fd);
    if (n <= 0)
        return false;
    start[n] = 0;
    const char *p = start;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    return Q_PrefixNoCase(p, "<!doctype") || Q_PrefixNoCase(p, "<html");
}

// The lock's holder renews the lock file's time once a second while it
// steps: a process waiting for it tells a holder at work from one stopped.
void Heartbeat(EngineDownload &d)
{
    int64_t now = Sys_NowMs();
    if (now - d.beatat < UPDATE_HEARTBEAT_MS)
        return;
    d.beatat = now;
    utimensat(AT_FDCWD, d.lock, nullptr, AT_SYMLINK_NOFOLLOW);
}

void Unlock(EngineDownload &d)
{
    if (d.lockfd >= 0)
        Sys_UnlockFile(d.lock, d.lockfd);
    d.lockfd = -1;
}

// The release file refused: logged, the lock let go, the download failed.
int Refuse(DlRecord *dl, EngineDownload &d, const char *reason)
{
    Con_Printf("The engine's release could not be verified: %s\n", reason);
    d.unverified.store(true);
    Unlock(d);
    return Fail(dl);
}

// Starts the next of the release's engine URLs, resolved against the
// release file's final URL, with a new partial file that takes over the
// lock; fails the download when none is left.
int NextEngineUrl(DlRecord *dl, EngineDownload &d)
{
    const ReleaseEngine &e = d.release.engines[Release_ThisArch()];
    while (++d.urlindex < e.urlcount) {
        std::string_view ref = e.urls[d.urlindex];
        if (URL_Resolve(d.base, ref, d.engineurl, sizeof d.engineurl) < 0 ||
            !HTTP_SchemeLength(d.engineurl, nullptr)) {
            Con_Printf("The release's engine URL %.*s cannot be fetched\n", int(ref.size()),
                       ref.data());
            continue;
        }
        HTTP_Cleanup(dl);
        // The last URL's failure is the one the download ends with.
        dl->cause.store(DC_NONE);
        d.cause.store(EC_NONE);
        d.html = false;
        Q_strncpyz(dl->redir, d.engineurl, sizeof dl->redir);
        dl->redirects = 0;
        dl->status.store(DS_WAITING);
        dl->sizelimit = uint32_t(e.size);
        VfsFile *file = EngineFile_Open(d.folder, d.engineurl, e.sha256, d.lock, d.lockfd);
        d.lockfd = -1;
        if (!file)
            return Fail(dl);
        dl->file = file;
        PROXY_ShareBrowserAnswer(d.source.releaseurl, d.engineurl);
        Con_Printf("downloading %s\n", d.engineurl);
        return 1;
    }
    Con_Printf("None of the release's engine URLs gave the engine\n");
    Unlock(d);
    return Fail(dl);
}

// Whether the background check is to fetch the release's engine: it is
// newer than the installed one's, and the installed file is still the one
// its record names (an engine that changed itself is left alone). Logged.
bool NewerThanInstalled(const EngineDownload &d)
{
    int64_t version = 0;
    char recorded[65], now[65];
    if (!Plug_ReadReleaseRecord(d.folder, PLUG_RELEASE_RECORD_FILE, &version, recorded)) {
        Con_Printf("The engine has no record of its release: it is not updated\n");
        return false;
    }
    if (d.release.version <= version) {
        Con_Printf("The engine is release %" PRId64 ", the newest\n", version);
        return false;
    }
    if (!Plug_HashFile(d.current, now) || std::strcmp(now, recorded) != 0) {
        Con_Printf("The engine no longer matches its release record: left alone\n");
        return false;
    }
    Con_Printf("Release %" PRId64 " replaces the engine's %" PRId64 " at the next start\n",
               d.release.version, version);
    return true;
}

// The release file is in: verified, checked against the rules, the highest
// version seen kept, then the engine's first URL begun.
int TakeRelease(DlRecord *dl, EngineDownload &d, VfsFile *pipe)
{
    int64_t len = pipe->GetLen(pipe);
    int got = len > 0 && len <= int64_t(RELEASE_MAX_BYTES) ? pipe->ReadBytes(pipe, d.bytes, int(len)) : 0;
    pipe->Close(pipe);
    if (len > int64_t(RELEASE_MAX_BYTES))
        return Refuse(dl, d, "too large");
    Q_strncpyz(d.base, HTTP_CurrentAddress(dl), sizeof d.base);
    ReleaseKey keys[RELEASE_MAX_KEYS];
    int count = Release_ParseKeys(d.source.keys, keys, RELEASE_MAX_KEYS);
    if (count < 0) {
        Con_Printf("The release keys are not base64 public keys separated by ;\n");
        count = 0;
    }
    int line = 0;
    ReleaseVerdict v = Release_Parse(std::string_view(d.bytes, size_t(got)), keys, count,
                                     &d.release, &line);
    int64_t seen = 0;
    if (v == RV_OK) {
        seen = Plug_ReadReleaseSeen(d.folder);
        if (seen < 0)
            return Refuse(dl, d, "the record of the releases seen is refused");
        v = Release_Check(d.release, int64_t(std::time(nullptr)), seen, Release_ThisArch());
    }
    char reason[128];
    if (v != RV_OK) {
        Release_Reason(v, line, seen, d.release.version, reason, sizeof reason);
        return Refuse(dl, d, reason);
    }
    const ReleaseEngine &e = d.release.engines[Release_ThisArch()];
    Con_Printf("Release %" PRId64 " verified with key %s\n", d.release.version, d.release.keyid);
    if (d.release.version > seen) {
        char text[32];
        std::snprintf(text, sizeof text, "%" PRId64 "\n", d.release.version);
        if (!Plug_WriteReleaseFile(d.folder, PLUG_RELEASE_SEEN_FILE, text)) {
            Unlock(d);
            return Fail(dl);
        }
    }
    if (e.size > d.source.maxbytes) {
        Con_Printf("The release's engine of %" PRIu64 " bytes is over the limit of %u\n", e.size,
                   d.source.maxbytes);
        Unlock(d);
        return Fail(dl);
    }
    if (d.background && !NewerThanInstalled(d)) {
        Unlock(d);
        dl->status.store(DS_DONE);
        return 0;
    }
    d.engine = true;
    d.urlindex = -1;
    return NextEngineUrl(dl, d);
}

// The release mode's steps once the lock is held: the release file, then
// each engine URL until one installs. The install runs here, not in the
// completion handler, so an engine with other bytes moves on to the next URL.
int ReleaseStep(DlRecord *dl, EngineDownload &d)
{
    if (HTTPDL_Poll(dl))
        return 1;
    VfsFile *file = dl->file;
    dl->file = nullptr;
    if (!d.engine) {
        // A check, whatever its outcome: the next is an interval away.
        Plug_WriteReleaseFile(d.folder, PLUG_RELEASE_CHECKED_FILE, "");
        if (dl->status.load() != DS_DONE) {
            file->Close(file);
            // The client's size limit stands for the release's (httpresponse.cpp).
            if (dl->replycode.load() == 413)
                return Refuse(dl, d, "too large");
            Con_Printf("The engine's release could not be fetched from %s\n", d.source.releaseurl);
            Unlock(d);
            return Fail(dl);
        }
        return TakeRelease(dl, d, file);
    }
    if (dl->status.load() == DS_DONE) {
        // The record goes first: the lookup that promotes the engine
        // promotes its record, so an engine never stands there without one.
        char text[128], record[PLUG_PATH_SIZE];
        std::snprintf(text, sizeof text, "version %" PRId64 " sha256 %s\n", d.release.version,
                      d.release.engines[Release_ThisArch()].sha256);
        if (!Sys_JoinPath(record, sizeof record, d.folder, PLUG_PENDING_RECORD_FILE) ||
            !Plug_WriteReleaseFile(d.folder, PLUG_PENDING_RECORD_FILE, text)) {
            int err = errno;
            file->Close(file);
            return FailOnDisk(dl, err);
        }
        EngineInstallResult r = EngineFile_Install(file, d.pending);
        if (r == EI_INSTALLED) {
            file->Close(file);
            dl->status.store(DS_DONE);
            return 0;
        }
        unlink(record);
        if (r == EI_MISMATCH) {
            Con_Printf("The engine at %s is not the one the release names\n", d.engineurl);
            d.failedat.store(Sys_NowMs());
            d.cause.store(IsPage(d) ? EC_PAGE : EC_UNTRUSTED);
        }
    }
    if (EngineFile_Error(file))
        dl->cause.store(DL_CauseOfErrno(EngineFile_Error(file)));
    // The next URL goes on under the same lock.
    d.lockfd = EngineFile_TakeLock(file);
    file->Close(file);
    return NextEngineUrl(dl, d);
}

// The engine download's step, the record's from its creation. Its first
// steps, on the worker, fetch nothing: the folder is made, then the
// per-user lock is taken, tried again each step while another process holds
// it. An engine that process installed meanwhile ends the download with
// nothing to fetch; else the partial file becomes the sink, and this step
// and every later one are the HTTP step's.
int EngineStep(DlRecord *dl)
{
    EngineDownload &d = *static_cast<EngineDownload *>(dl->pollstate);
    if (d.prepared) {
        Heartbeat(d);
        return d.source.releaseurl[0] ? ReleaseStep(dl, d) : HTTPDL_Poll(dl);
    }
    if (!d.folder[0]) {
        char why[256];
        if (!EngineFolder_GetPath(d.folder, sizeof d.folder, why, sizeof why)) {
            Con_Printf("No folder for the engine: %s\n", why);
            return Fail(dl);
        }
        if (!Sys_JoinPath(d.lock, sizeof d.lock, d.folder, PLUG_LOCK_FILE) ||
            !Sys_JoinPath(d.pending, sizeof d.pending, d.folder, PLUG_PENDING_FILE) ||
            !Sys_JoinPath(d.current, sizeof d.current, d.folder, PLUG_ENGINE_FILE)) {
            Con_Printf("The engine folder's path is too long to install into\n");
            return Fail(dl);
        }
        if (!EngineFolder_Make(d.folder))
            return FailOnDisk(dl, errno);
    }
    int lock = Sys_TryLockFile(d.lock);
    if (lock == SYS_LOCK_BUSY && d.background) {
        Con_Printf("Another process of this user downloads the engine: the release check is "
                   "left to it\n");
        dl->status.store(DS_DONE);
        return 0;
    }
    if (lock == SYS_LOCK_BUSY) {
        if (!d.waitlogged)
            Con_Printf("Another process of this user downloads the engine: waiting for it\n");
        d.waitlogged = true;
        if (!OtherMoves(d)) {
            d.other.store(false);
            return FailFor(dl, EC_OTHER_STOPPED);
        }
        if (DL_OnWorker())
            poll(nullptr, 0, UPDATE_LOCK_POLL_MS);
        return 1;
    }
    d.other.store(false);
    if (lock < 0) {
        int err = errno;
        char text[128];
        Con_Printf("Cannot create a file in the engine folder: %s\n",
                   strerror_r(err, text, sizeof text));
        return FailOnDisk(dl, err);
    }
    // A download is opened only when the lookup finds no engine file: one
    // that is there now was installed by the process that held the lock.
    if (!d.hadengine && (Sys_ExistsFollow(d.pending) || Sys_ExistsFollow(d.current))) {
        Sys_UnlockFile(d.lock, lock);
        Con_Printf("The engine was installed by another process of this user\n");
        dl->status.store(DS_DONE);
        return 0;
    }
    if (d.background && Sys_ExistsNoFollow(d.pending)) {
        // A new engine waits for the next start already.
        Sys_UnlockFile(d.lock, lock);
        dl->status.store(DS_DONE);
        return 0;
    }
    if (d.source.releaseurl[0]) {
        // The release file first, into memory; the lock stays with us.
        d.lockfd = lock;
        dl->file = VFSPIPE_Open();
        if (!dl->file) {
            Unlock(d);
            return Fail(dl);
        }
        // One byte over the limit comes in, so a file too large is told as such.
        dl->sizelimit = RELEASE_MAX_BYTES + 1;
        d.prepared = true;
        return ReleaseStep(dl, d);
    }
    VfsFile *file = EngineFile_Open(d.folder, d.source.url, d.source.sha256, d.lock, lock);
    if (!file) {
        dl->cause.store(DL_CauseOfErrno(errno));
        return Fail(dl);
    }
    dl->file = file;
    d.prepared = true;
    return HTTPDL_Poll(dl);
}

// The download's completion handler, on its worker thread: installs what
// the partial file holds against the digest the download was opened for,
// turns a failed install into a failed download, closes the file (which
// lets go of the lock), and then sets the latch and lets go of it (its
// descriptor closes once no session holds it). Takes no lock of the core.
void InstallAndSignalEnd(DlRecord *dl)
{
    EngineDownload &d = *static_cast<EngineDownload *>(dl->pollstate);
    if (VfsFile *file = dl->file) {
        dl->file = nullptr;
        // Causes are marked before the status says failed, so a look that
        // sees the failure sees why.
        if (dl->status.load() == DS_DONE) {
            EngineInstallResult r = EngineFile_Install(file, d.pending);
            if (r == EI_MISMATCH && IsPage(d)) {
                d.failedat.store(Sys_NowMs());
                d.cause.store(EC_PAGE);
            } else if (r == EI_MISMATCH) {
                d.untrusted.store(true);
                d.cause.store(EC_UNTRUSTED);
            }
            if (r != EI_INSTALLED && EngineFile_Error(file))
                dl->cause.store(DL_CauseOfErrno(EngineFile_Error(file)));
            if (r != EI_INSTALLED)
                dl->status.store(DS_FAILED);
        } else if (EngineFile_Error(file)) {
            dl->cause.store(DL_CauseOfErrno(EngineFile_Error(file)));
        }
        file->Close(file);
    }
    // A release download stopped between its sinks still holds the lock.
    Unlock(d);
    d.over.store(true);
    if (d.background) {
        // The check's record waits for the next check, an hour away: its
        // connection goes now, and its outcome stays.
        HTTP_CloseConnection(dl);
        return;
    }
    if (SysLatch *latch = TakeLatch()) {
        Sys_SetLatch(latch);
        Sys_ReleaseLatch(latch);
    }
}

void CloseRecord()
{
    EngineDownload &d = enginedownload;
    DL_Close(d.record);
    d.record = nullptr;
    // A release download closed between its sinks held the lock itself.
    Unlock(d);
    // The engine behind these settings is not downloaded again in this
    // process: every download of it would be thrown away the same way.
    if (d.untrusted.exchange(false))
        d.refused = d.source;
    // A page is fetched again, but not at once.
    if (d.cause.exchange(EC_NONE) == EC_PAGE) {
        d.paged = d.source;
        d.pagedat = d.failedat.load();
    }
    Sys_ReleaseLatch(TakeLatch());
}

// Whether the settings of this moment gave a web page too short a time ago
// to be fetched again.
bool PagedNow()
{
    const EngineDownload &d = enginedownload;
    if (!d.paged.url[0] || Sys_NowMs() - d.pagedat >= update_pageretryms.load())
        return false;
    EngineSource now;
    Update_GetEngineSource(&now);
    return SameSource(now, d.paged);
}

// Empties what the worker fills in, before it starts.
void ResetWorker(EngineDownload &d, bool background)
{
    d.background = background;
    d.over.store(false);
    d.untrusted.store(false);
    d.unverified.store(false);
    d.cause.store(EC_NONE);
    d.other.store(false);
    d.engine = false;
    d.lockfd = -1;
    d.folder[0] = 0;
    d.waitlogged = false;
    d.prepared = false;
    d.html = false;
    d.lastheld = UINT64_MAX - 1; // the first look counts as a move
    d.beatat = 0;
}

// Whether the settings of this moment are ones found untrusted.
bool RefusedNow()
{
    const EngineDownload &d = enginedownload;
    if (!d.refused.url[0])
        return false;
    EngineSource now;
    Update_GetEngineSource(&now);
    return SameSource(now, d.refused);
}

EngineDownloadProgress Look(const DlRecord *dl)
{
    const EngineDownload &d = enginedownload;
    EngineDownloadProgress p{};
    if (!dl) {
        p.untrusted = RefusedNow();
        p.cause = p.untrusted ? EC_UNTRUSTED : PagedNow() ? EC_PAGE : EC_NONE;
        return p;
    }
    p.open = true;
    // Over first: an install's verdict is in the status before the worker's
    // completion is done and the worker ends, so a status read after that is
    // final, and the files are as the download leaves them.
    bool over = d.over.load() || DL_WorkerEnded(dl);
    p.status = dl->status.load();
    p.received = dl->received.load();
    p.total = dl->totalsize.load();
    p.finished = over && p.status == DS_DONE;
    p.failed = over && p.status == DS_FAILED;
    p.untrusted = p.failed && d.untrusted.load();
    p.unverified = p.failed && d.unverified.load();
    if (p.failed) {
        EngineCause core = p.unverified ? EC_UNVERIFIED : static_cast<EngineCause>(d.cause.load());
        p.cause = core != EC_NONE ? core : EngineCause_OfRecord(dl->cause.load());
    }
    if (p.status == DS_WAITING && d.other.load()) {
        p.other = true;
        p.status = DS_RECEIVING;
        p.received = d.otherheld.load();
        p.total = d.othertotal.load();
    }
    return p;
}

} // namespace

namespace {

// The settings' texts of this moment: the environment's when both are set.
void SourceTexts(const char **url, const char **sha)
{
    *url = std::getenv("VYR_ENGINE_URL");
    *sha = std::getenv("VYR_ENGINE_SHA256");
    if (!*url || !*sha) {
        *url = VYR_ENGINE_URL;
        *sha = VYR_ENGINE_SHA256;
    }
}

// The release mode's texts of this moment, read before the pinned pair's.
void ReleaseTexts(const char **releaseurl, const char **keys)
{
    *releaseurl = std::getenv("VYR_ENGINE_RELEASE_URL");
    *keys = std::getenv("VYR_ENGINE_KEYS");
    if (!*releaseurl || !*keys) {
        *releaseurl = VYR_ENGINE_RELEASE_URL;
        *keys = VYR_ENGINE_KEYS;
    }
}

} // namespace

std::atomic<int> update_checkseconds{UPDATE_CHECK_SECONDS};

void Update_GetEngineSource(EngineSource *source) noexcept
{
    const char *releaseurl, *keys;
    ReleaseTexts(&releaseurl, &keys);
    if (std::strlen(releaseurl) >= sizeof source->releaseurl || std::strlen(keys) >= sizeof source->keys) {
        Con_Printf("The engine release URL or its keys are too long\n");
        releaseurl = keys = "";
    }
    Q_strncpyz(source->releaseurl, releaseurl, sizeof source->releaseurl);
    Q_strncpyz(source->keys, keys, sizeof source->keys);
    source->maxbytes = VYR_ENGINE_MAX_BYTES;
    if (releaseurl[0]) {
        // The release names the engine: no URL or digest of its own.
        source->url[0] = 0;
        source->sha256[0] = 0;
        return;
    }
    const char *url, *sha;
    SourceTexts(&url, &sha);
    if (std::strlen(url) >= sizeof source->url) {
        Con_Printf("The engine download URL is too long\n");
        url = "";
    }
    Q_strncpyz(source->url, url, sizeof source->url);
    if (sha[0] && !IsDigest(sha)) {
        Con_Printf("The engine digest is not 64 lowercase hexadecimal digits\n");
        sha = "";
    }
    Q_strncpyz(source->sha256, sha, sizeof source->sha256);
    source->maxbytes = VYR_ENGINE_MAX_BYTES;
}

void Update_BeginEngineDownload() noexcept
{
    EngineDownload &d = enginedownload;
    EngineSource source;
    Update_GetEngineSource(&source);
    if (d.refused.url[0] && SameSource(source, d.refused)) {
        Con_Printf("The engine at %s is not the one this plug-in trusts: not downloaded again\n",
                   source.url);
        return;
    }
    if (PagedNow()) {
        Con_Printf("%s gave a web page instead of the engine less than %d seconds ago: not "
                   "downloaded again yet\n",
                   source.url, (update_pageretryms.load() + 999) / 1000);
        return;
    }
    if (!source.sha256[0] && !source.releaseurl[0]) {
        Con_Printf("No engine digest is configured: the engine is not downloaded and not "
                   "installed\n");
        return;
    }
    d.source = source;
    // The release mode's record begins at the release file.
    const char *first = source.releaseurl[0] ? source.releaseurl : source.url;
    Con_Printf("downloading %s\n", first);
    // Only what the HTTP step can fetch is opened.
    DlRecord *dl = HTTP_SchemeLength(first, nullptr)
                       ? DL_CreateStepped(first, EngineStep, &d)
                       : nullptr;
    if (!dl)
        return;
    d.record = dl;
    // A server that sends without end must not fill the user's disk.
    dl->sizelimit = source.maxbytes;
    SysLatch *latch = Sys_CreateLatch();
    {
        ScopedMutex hold(LatchLock());
        d.ended = latch;
    }
    ResetWorker(d, false);
    dl->notifystarted = NoteContentType;
    char pending[PLUG_PATH_SIZE], current[PLUG_PATH_SIZE];
    Plug_EngineFilePath(pending, PLUG_PENDING_FILE);
    Plug_EngineFilePath(current, PLUG_ENGINE_FILE);
    d.hadengine = (pending[0] && Sys_ExistsFollow(pending)) || (current[0] && Sys_ExistsFollow(current));
    if (!latch || !DL_CreateThread(dl, nullptr, InstallAndSignalEnd))
        CloseRecord();
}

bool Update_CloseEndedEngineDownload() noexcept
{
    DlRecord *dl = enginedownload.record;
    if (!dl)
        return true;
    DlStatus status = dl->status.load();
    if ((status != DS_FAILED && status != DS_DONE) || !DL_WorkerEnded(dl))
        return false;
    // Waits for the worker, and so for the install it ran.
    CloseRecord();
    return true;
}

void Update_AdoptEngineDownload(DlRecord *dl) noexcept
{
    EngineDownload &d = enginedownload;
    d.record = dl;
    SysLatch *latch = Sys_CreateLatch();
    {
        ScopedMutex hold(LatchLock());
        d.ended = latch;
    }
    d.over.store(false);
    d.untrusted.store(false);
    d.unverified.store(false);
    d.cause.store(EC_NONE);
    d.other.store(false);
    d.lockfd = -1;
}

void Update_CloseEngineDownload() noexcept
{
    if (enginedownload.record)
        CloseRecord();
    if (releasecheckrecord) {
        DL_Close(releasecheckrecord);
        Unlock(releasecheck);
    }
    releasecheckrecord = nullptr;
}

void Update_CheckRelease() noexcept
{
    EngineSource source;
    Update_GetEngineSource(&source);
    if (!source.releaseurl[0])
        return;
    ScopedMutex lock(globalmutex);
    EngineDownload &d = releasecheck;
    if (releasecheckrecord) {
        if (!DL_WorkerEnded(releasecheckrecord))
            return;
        DL_Close(releasecheckrecord);
        releasecheckrecord = nullptr;
    }
    char checked[PLUG_PATH_SIZE];
    Plug_EngineFilePath(checked, PLUG_RELEASE_CHECKED_FILE);
    struct stat st;
    if (!checked[0] || (lstat(checked, &st) == 0 &&
                        std::time(nullptr) - st.st_mtime < update_checkseconds.load()))
        return;
    DlRecord *dl = HTTP_SchemeLength(source.releaseurl, nullptr)
                       ? DL_CreateStepped(source.releaseurl, EngineStep, &d)
                       : nullptr;
    if (!dl)
        return;
    d.source = source;
    ResetWorker(d, true);
    d.hadengine = true;
    dl->sizelimit = source.maxbytes;
    Con_Printf("checking %s\n", source.releaseurl);
    if (!DL_CreateThread(dl, nullptr, InstallAndSignalEnd)) {
        DL_Close(dl);
        return;
    }
    releasecheckrecord = dl;
}


EngineDownloadProgress Update_GetEngineDownloadProgress() noexcept
{
    ScopedMutex lock(globalmutex);
    return Look(enginedownload.record);
}

SysLatch *Update_WatchEngineDownload() noexcept
{
    ScopedMutex lock(globalmutex);
    ScopedMutex hold(LatchLock());
    SysLatch *latch = enginedownload.ended;
    return enginedownload.record && latch ? Sys_HoldLatch(latch) : nullptr;
}

EngineDownloadProgress Update_FollowEngineDownload() noexcept
{
    ScopedMutex lock(globalmutex);
    EngineDownloadProgress p = Look(enginedownload.record);
    // The transfer has ended but the install may still run on the worker
    // and may yet fail the download: joining it here would hold globalmutex
    // (and the host's starts) and the session's stop for the whole install,
    // so only a download that is over is closed (the join then waits for no
    // more than the worker's return).
    if (p.finished)
        CloseRecord();
    // A failed one stays for the next lookup, but its worker, whose work is
    // over, is joined now: the host may end the moment it learns of the
    // failure, and no thread of the library is then still on its way out.
    else if (p.failed)
        DL_WaitForWorker(enginedownload.record);
    return p;
}

int Update_GetSourceUrls(char (*urls)[UPDATE_SOURCE_URL_SIZE], int max) noexcept
{
    const char *url, *sha, *keys;
    ReleaseTexts(&url, &keys);
    if (!url[0])
        SourceTexts(&url, &sha);
    // Read without the settings' log lines: the browser asks this often. In
    // the release mode the engine's URLs come with the release, after the
    // browser could be asked, and go the way the release file went
    // (NextEngineUrl).
    if (max < 1 || !url[0] || std::strlen(url) >= UPDATE_SOURCE_URL_SIZE)
        return 0;
    Q_strncpyz(urls[0], url, UPDATE_SOURCE_URL_SIZE);
    return 1;
}
