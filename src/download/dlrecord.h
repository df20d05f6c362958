// Download records: one URL fetched into one VfsFile on a worker thread of its
// own, by the step function and state its creator gives. The record knows no
// protocol: the HTTP client (httpclient.h) makes its records with DL_Create.
// Other threads read status, replycode, totalsize and received while the
// worker runs; those fields, and the ones DL_Close shares with the worker, are
// atomics of the record's fixed sizes.
#ifndef DLRECORD_H
#define DLRECORD_H

#include "sys_linux_threads.h"
#include "vfsfile.h"
#include "vyrmark.h"

#include <atomic>
#include <cstdint>

enum DlStatus : int32_t {
    DS_WAITING = 0,    // created, not yet connecting; also right after a redirect
    DS_FAILED = 1,     // ended without success (final)
    DS_RESOLVING = 2,  // looking up the server's address
    DS_REQUESTING = 3, // connecting, sending, reading the response header
    DS_RECEIVING = 4,  // receiving the body; totalsize and received mean something
    DS_DONE = 5,       // ended with success (final)
};

// Why a download failed, recorded where the failure is found (the HTTP
// client, TLS, the proxy's tunnel, the sink's writes) so that the core can
// tell the user what to do; DC_NONE for what only the network explains.
enum DlCause : int32_t {
    DC_NONE = 0,
    DC_NOT_FOUND,        // the server answered 404 or 410
    DC_FORBIDDEN,        // 401 or 403
    DC_SERVER_ERROR,     // a 5xx
    DC_CERT_UNTRUSTED,   // the certificate's issuer is not trusted
    DC_CERT_EXPIRED,     // expired, or not valid yet
    DC_CERT_NAME,        // it names another server
    DC_CERT_STORE,       // the trusted certificates cannot be read
    DC_PROXY_REFUSED,    // the proxy answered with an error
    DC_PROXY_AUTH,       // the proxy asks for a password (407)
    DC_PROXY_DOWN,       // no connection to the proxy
    DC_DISK_FULL,        // ENOSPC, EDQUOT, EFBIG
    DC_DISK_UNWRITABLE,  // EROFS, EACCES, EPERM, EIO
};

struct HttpConnection;

// The HTTP step's tries after cuts, kept across redirects and new
// connections, so walking the redirects again cannot renew them. Worker only.
struct DlTries {
    int sincemoved; // tries since the last one that moved enough of the file
    int all;        // tries after the first, in all
    bool whole;     // the file was fetched whole once after an answer that refused the rest
};

// One memory block: these fields, then the URL text and its NUL. No lock
// guards it: the creator sets it up before DL_CreateThread, then the worker
// (and the callbacks it runs) has the plain fields until it is joined;
// other threads read only the atomics meanwhile.
struct DlRecord {
    char *url;              // points behind the record; set by DL_Create
    char redir[1024];       // address to fetch instead of url when not empty; worker
    char localname[1024];   // names the download in messages only
    VfsFile *file;          // the sink; owned from DL_CreateThread on
    char postmimetype[64];  // content type of a POST body
    char *postdata;         // POST body from malloc, or null; DL_Close frees it
    int postlen;            // bytes of postdata
    std::atomic<DlStatus> status;     // written by the worker, read anywhere
    std::atomic<int> replycode;       // code of the last response; worker, read anywhere
    std::atomic<uint32_t> totalsize;  // announced body size; all bits set for none
    std::atomic<uint32_t> received;   // body bytes received so far; worker, read anywhere
    uint32_t sizelimit;               // largest body accepted
    std::atomic<int> threadenable;    // 1 while the worker is to go on stepping
    std::atomic<SysThread *> thread;  // the worker's handle
    HttpConnection *conn;             // the HTTP step's connection; worker only
    void (*cleanup)(DlRecord *dl);    // releases conn; called by DL_Close
    int (*poll)(DlRecord *dl);        // the step function, the creator's; fixed
    void *pollstate;                  // the step's own state, the creator's; fixed
    int (*notifystarted)(DlRecord *dl, const char *contenttype); // 0 refuses the body
    void (*oncomplete)(DlRecord *dl); // runs on the worker when stepping ends
    int redirects;                    // redirects followed so far; worker only
    DlTries tries;                    // the HTTP step's; worker only
    std::atomic<DlCause> cause;       // the last failure's; worker, read anywhere
};

// The shared fields keep the sizes of plain 32-bit values and pointers, and
// are read whole without a lock.
static_assert(sizeof(std::atomic<DlStatus>) == 4 && std::atomic<DlStatus>::is_always_lock_free);
static_assert(sizeof(std::atomic<int>) == 4 && std::atomic<int>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<DlCause>) == 4 && std::atomic<DlCause>::is_always_lock_free);
static_assert(sizeof(std::atomic<SysThread *>) == sizeof(void *) &&
              std::atomic<SysThread *>::is_always_lock_free);

// Largest body a new record accepts.
constexpr uint32_t DL_DEFAULT_SIZELIMIT = 0x80000000u;

// Stack of the download worker: name lookup runs the machine's name-service
// modules on it, and the engine install computes its digest there.
constexpr int DL_WORKER_STACK = 256 * 1024;

// A new record for url, stepped by poll with pollstate (both fixed from here
// on), with status DS_WAITING and sizelimit DL_DEFAULT_SIZELIMIT; null for a
// null url or poll, or when memory runs out. The record knows no protocol:
// the creator checks that its step can fetch url. The caller ends it with
// DL_Close.
DlRecord *DL_CreateStepped(const char *url, int (*poll)(DlRecord *dl), void *pollstate) noexcept;

// Starts the worker (thread "download"); a non-null file and oncomplete
// replace the record's, and from here on the record owns its file, also when
// 0 is returned. Returns 1 when the worker runs, 0 for a null record or a
// thread that cannot be started (the record is then left unstepped).
VYRMARK_API int DL_CreateThread(DlRecord *dl, VfsFile *file,
                               void (*oncomplete)(DlRecord *dl)) VYRMARK_NOEXCEPT;

// Stops the worker after its current step, joins it, and releases the record
// with its connection, sink and POST body. Never on the worker thread; once
// per record.
VYRMARK_API void DL_Close(DlRecord *dl) VYRMARK_NOEXCEPT;

// True once the worker's stepping and its oncomplete are over (or no worker
// was ever started): joining it then takes no time. Any thread.
bool DL_WorkerEnded(const DlRecord *dl) noexcept;

// Waits until the worker has ended (and so has run oncomplete), leaving the
// record to be read and closed later. Nothing when no worker runs. Never on
// the worker thread.
void DL_WaitForWorker(DlRecord *dl) noexcept;

// The cause of a failed answer with this code; DC_NONE for one no row names.
DlCause DL_CauseOfReply(int code) noexcept;

// The cause of a file operation that failed with err; DC_NONE for an err
// that says nothing of the disk.
DlCause DL_CauseOfErrno(int err) noexcept;

// True on a download worker thread: its steps may wait on their socket. A
// record stepped by its creator's own calls to poll never waits.
bool DL_OnWorker() noexcept;

#endif
