// The engine download: the one module that owns it. It keeps the download
// opened when the lookup finds no engine installed (at most one per process),
// the settings it was opened with, its progress and its closing. The
// download's worker first makes the per-user folder and takes the per-user
// download lock (so one process of the user downloads, and the others wait
// for its engine), then streams the engine into its partial file on disk
// (enginefile.h) and installs it; the sessions that wait learn of the end
// from a latch the worker sets.
//
// Locks: globalmutex (plugcontext.h, made by Plug_CreateGlobalLock) guards
// the open download. The calls that open or close one run with the caller
// holding it, so the lookup can look at the files in the same hold; the two
// looks (Update_GetEngineDownloadProgress, Update_FollowEngineDownload) take
// it themselves. A context lock comes before globalmutex, and a session
// never holds both. Closing joins the worker under globalmutex, so the
// worker never takes it.
#ifndef ENGINEUPDATE_H
#define ENGINEUPDATE_H

#include "dlrecord.h"
#include "enginecause.h"
#include "enginefile.h"
#include "sys_latch.h"

#include <atomic>
#include <cstdint>

// Longest URL of an engine source, and its NUL.
constexpr int UPDATE_SOURCE_URL_SIZE = 1024;

// Where the engine comes from, what it must be, and how large it may be.
struct EngineSource {
    char url[UPDATE_SOURCE_URL_SIZE];
    char sha256[UPDATE_DIGEST_DIGITS + 1]; // lowercase hexadecimal; empty: nothing installs
    uint32_t maxbytes;
    // The release mode: the signed release file's URL and the keys that may
    // sign it (base64, separated by ';'); releaseurl "" in the pinned mode.
    char releaseurl[1024];
    char keys[1024];
};

// What one look at the engine download shows, copied under globalmutex.
struct EngineDownloadProgress {
    bool open;         // a download is open; the fields below are unset when not
    DlStatus status;   // its status; DS_DONE while its install still runs
    uint32_t received; // bytes of the engine on disk (in DS_RECEIVING)
    uint32_t total;    // the engine's size, all bits set when not announced (in DS_RECEIVING)
    bool finished;     // over, its install included, with the engine installed
    bool failed;       // it failed, in the transfer or the install, and is over (final)
    // The server's engine is not the one the digest names: found by this
    // download's install (with failed), or, with no download open, by an
    // earlier one of this process for the same URL and digest, which is
    // then not downloaded again.
    bool untrusted;
    // The release file was refused (with failed): its reason is logged.
    bool unverified;
    // Why it failed (with failed), or why no download opens (with untrusted,
    // or a web page that came within the last UPDATE_PAGE_RETRY_MS); else
    // EC_NONE.
    EngineCause cause;
    // Waiting on another process's download (status DS_WAITING): received
    // and total are that download's, as its files on disk show them, and
    // status reads DS_RECEIVING once it has a partial file.
    bool other;
};

// How often the worker tries the per-user download lock while another
// process of the user holds it.
constexpr int UPDATE_LOCK_POLL_MS = 100;

// How often the lock's holder renews the lock file's modification time while
// it works, so a waiter tells it from a holder that stopped.
constexpr int UPDATE_HEARTBEAT_MS = 1000;

// How old the last check of the release file (the modification time of
// release.checked) may be before a start with an engine checks it again.
constexpr int UPDATE_CHECK_SECONDS = 3600;

// A web page that came instead of the engine (a sign-in page) is fetched
// again by a start at least this long after it: signing in takes a moment,
// and a page that keeps coming is not fetched at every click.
constexpr int UPDATE_PAGE_RETRY_MS = 60 * 1000;
extern std::atomic<int> update_pageretryms;

// Test hook (src/core/testhooks/): the wait before a web page is fetched
// again (0: at the next start); below 0 restores UPDATE_PAGE_RETRY_MS.
void Update_SetPageRetryForTests(int ms) noexcept;

// The built-in settings, or the values of the environment variables
// VYR_ENGINE_RELEASE_URL and VYR_ENGINE_KEYS when both are set (the release
// mode), else of VYR_ENGINE_URL and VYR_ENGINE_SHA256 when both are set.
// Any thread.
void Update_GetEngineSource(EngineSource *source) noexcept;

// Most URLs Update_GetSourceUrls lists.
constexpr int UPDATE_SOURCE_URLS = 4;

// The URLs that an engine download opened with the settings of this moment
// fetches, in order, into urls (at most max): the engine's own. Returns how
// many; none when the settings name no URL. Logs nothing. For a host that
// must look at them before a start (a browser's proxy for each). Any thread.
int Update_GetSourceUrls(char (*urls)[UPDATE_SOURCE_URL_SIZE], int max) noexcept;

// Opens the engine download with the settings of this moment, and starts its
// worker, which installs what it receives. The caller holds globalmutex and
// no download is open: the library calls it in the hold in which the lookup
// answered ENGINE_ABSENT (engineloc.h), from the session and from the
// command-line functions for hosts. Nothing is opened (logged) for a URL
// that cannot be fetched, for settings without a digest (nothing could be
// installed), and for a URL and digest whose engine this process found
// untrusted; a record
// whose worker cannot be started is closed again, so the next lookup that
// finds no engine has it begun again.
//
// The worker's first steps fetch nothing: it makes the per-user folder
// (EngineFolder_Make) and takes the download lock, every
// UPDATE_LOCK_POLL_MS while another process holds it (status DS_WAITING);
// it fails at once, the reason logged, when the folder cannot be made or
// written. An engine installed meanwhile by that other process ends the
// download as finished, with nothing fetched. While it waits, a look shows
// that process's download from its files; when they move nothing for the
// HTTP silence limit (http_silencelimit), the wait fails (EC_OTHER_STOPPED),
// so the next start tries the lock again.
//
// A body that is not the engine fails as EC_PAGE when it is a web page
// (sent as text/html, or beginning with "<!doctype" or "<html"): a start
// UPDATE_PAGE_RETRY_MS later fetches it again. Any other fails as
// EC_UNTRUSTED and is not fetched again in this process.
void Update_BeginEngineDownload() noexcept;

// Closes the open download if it has ended, its install included (status
// final and worker over, so the join takes no time). Returns false while one
// is still under way (the engine files are then its own), true when none is
// open now. The caller holds globalmutex.
bool Update_CloseEndedEngineDownload() noexcept;

// Makes dl the open download, as Update_BeginEngineDownload does with a
// record of its own: dl is a record whose worker the caller has started with
// an installer of its own, or one that nothing steps. From here on it is this
// module's to close. The caller holds globalmutex and no download is open.
// The library opens only through Update_BeginEngineDownload; tests bring
// their own downloads this way.
void Update_AdoptEngineDownload(DlRecord *dl) noexcept;

// Closes the open download in whatever state it is (its worker is stopped
// after its current step and joined), and the release check's; nothing when
// none is open. The caller
// holds globalmutex. For a host of the library that leaves nothing running,
// such as a test at its end.
void Update_CloseEngineDownload() noexcept;

// In the release mode, with the engine just started: when the last check
// is UPDATE_CHECK_SECONDS old or there was none, starts a worker of its own
// that fetches the release file and, for a newer release whose engine file
// is still the one its record names, installs that release's engine as the
// pending one (promoted by the lookup of a later start, never under the
// running one). The worker never waits for another process's lock; a start
// never waits for the worker. Its connection closes the moment it ends,
// whatever the outcome; the record, with that outcome, stays until the next
// check or Update_CloseEngineDownload. Takes globalmutex: the caller must
// not hold it.
void Update_CheckRelease() noexcept;

// The age in force: UPDATE_CHECK_SECONDS unless a test hook changed it.
extern std::atomic<int> update_checkseconds;
// Test hook (src/core/testhooks/): the age in seconds after which the
// release is checked again; 0 or less restores UPDATE_CHECK_SECONDS.
void Update_SetReleaseCheckIntervalForTests(int seconds) noexcept;

// One look at the open download; changes nothing. Takes globalmutex, so the
// caller must not hold it.
EngineDownloadProgress Update_GetEngineDownloadProgress() noexcept;

// The latch (sys_latch.h) that the open download's worker sets the moment
// the download is over, its install included, held for the caller, who
// polls its descriptor and gives it back with Sys_ReleaseLatch; null when
// none is open or the open one is over already (a look then says so). A
// download a test brought (Update_AdoptEngineDownload) has one that nothing
// sets. Takes globalmutex, so the caller must not hold it.
SysLatch *Update_WatchEngineDownload() noexcept;

// One look at the open download for a session that waits for it, and its
// end: a download that has finished with its engine installed is closed by
// the look that reports it finished (later looks find none open), so only
// one of the sessions that wait for it sees it finished. A failed one stays
// open for the next lookup. Never waits for the install. Takes globalmutex,
// so the caller must not hold it.
EngineDownloadProgress Update_FollowEngineDownload() noexcept;

#endif
