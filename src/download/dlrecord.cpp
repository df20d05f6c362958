// Download records and the worker thread that steps them.
#include "dlrecord.h"

#include "sys_linux_threads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Puts a download record and its URL text in one heap block, has a worker thread step it through
// the creator's poll, and tears it down after joining that thread. Calls go DL_CreateStepped,
// DL_CreateThread, DL_Close; threadenable carries the stop request to the worker and, back at 0,
// tells others that stepping is over. The cause functions only map numbers and touch no record.
thread_local bool onworker = false;

// The worker: steps the record until a step ends the download or the record
// is told to stop; the completion callback runs only when a step ended it.
int DL_Thread_Work(void *arg)
{
    auto *dl = static_cast<DlRecord *>(arg);
    onworker = true;
    while (dl->threadenable.load()) {
        if (dl->poll(dl))
            continue;
        // Runs before the file is closed, so the callback still finds dl->file open.
        if (dl->oncomplete)
            dl->oncomplete(dl);
        if (VfsFile *f = dl->file) {
            dl->file = nullptr;
            f->Close(f);
        }
        break;
    }
    // Comes last, so DL_WorkerEnded turns true after a finished download's callback and file
    // close.
    dl->threadenable.store(0);
    return 0;
}

} // namespace

DlCause DL_CauseOfReply(int code) noexcept
{
    if (code == 404 || code == 410)
        return DC_NOT_FOUND;
    if (code == 401 || code == 403)
        return DC_FORBIDDEN;
    if (code == 407)
        return DC_PROXY_AUTH;
    return code >= 500 && code <= 599 ? DC_SERVER_ERROR : DC_NONE;
}

DlCause DL_CauseOfErrno(int err) noexcept
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return DC_DISK_FULL;
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO: return DC_DISK_UNWRITABLE;
    default: return DC_NONE;
    }
}

bool DL_OnWorker() noexcept
{
    return onworker;
}

DlRecord *DL_CreateStepped(const char *url, int (*poll)(DlRecord *dl), void *pollstate) noexcept
{
    if (!url || !poll)
        return nullptr;
    size_t len = std::strlen(url);
    void *block = std::calloc(1, sizeof(DlRecord) + len + 1);
    if (!block)
        return nullptr;
    // The atomics are constructed in the zero-filled block.
    auto *dl = new (block) DlRecord();
    dl->url = reinterpret_cast<char *>(dl + 1);
    std::memcpy(dl->url, url, len + 1);
    dl->sizelimit = DL_DEFAULT_SIZELIMIT;
    dl->poll = poll;
    dl->pollstate = pollstate;
    return dl;
}

int DL_CreateThread(DlRecord *dl, VfsFile *file, void (*oncomplete)(DlRecord *dl)) noexcept
{
    if (!dl)
        return 0;
    if (file)
        dl->file = file;
    if (oncomplete)
        dl->oncomplete = oncomplete;
    // Set before the thread exists: a worker that read 0 would leave without a step, and a later
    // store could overwrite its final 0.
    dl->threadenable.store(1);
    SysThread *thread = Sys_CreateThread("download", DL_Thread_Work, dl, 0, DL_WORKER_STACK);
    if (!thread) {
        dl->threadenable.store(0);
        return 0;
    }
    dl->thread.store(thread);
    return 1;
}

bool DL_WorkerEnded(const DlRecord *dl) noexcept
{
    return dl->threadenable.load() == 0;
}

void DL_WaitForWorker(DlRecord *dl) noexcept
{
    // The exchange takes the handle out, so DL_Close after an earlier wait finds null and does not
    // join twice.
    if (SysThread *thread = dl->thread.exchange(nullptr))
        Sys_WaitOnThread(thread);
}

void DL_Close(DlRecord *dl) noexcept
{
    if (!dl)
        return;
    dl->threadenable.store(0);
    DL_WaitForWorker(dl);
    if (dl->cleanup)
        dl->cleanup(dl);
    // Still set when the worker was stopped before a step ended the download, or never ran.
    if (VfsFile *f = dl->file) {
        dl->file = nullptr;
        f->Close(f);
    }
    std::free(dl->postdata);
    dl->~DlRecord();
    std::free(dl);
}
