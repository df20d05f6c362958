// The engine download: its settings, the open record and its ends.
#include "engineupdate.h"

#include "log.h"
#include "plugcontext.h"
#include "sys_linux_threads.h"
#include "text.h"
#include "vfspipe.h"

#include <cstdlib>
#include <cstring>

namespace {

// The module's state. globalmutex guards both fields; the open download's
// worker also reads source, which stays fixed while that download is open
// (the record's completion handler carries no pointer of its own).
struct EngineDownload {
    DlRecord *record;    // the open download, or null
    EngineSource source; // the settings it was opened with
};
EngineDownload enginedownload;

bool IsDigest(const char *text)
{
    if (std::strlen(text) != UPDATE_DIGEST_DIGITS)
        return false;
    for (const char *p = text; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

// The download's completion handler, on its worker thread: installs what it
// received against the digest the download was opened for, and turns a
// failed install into a failed download. Takes no lock of the core.
void Update_Version_Updated(DlRecord *dl)
{
    VfsFile *pipe = dl->file;
    if (!pipe)
        return;
    if (dl->status == DS_DONE && !Update_InstallEngine(pipe, enginedownload.source.sha256))
        dl->status = DS_FAILED;
    pipe->Close(pipe);
    dl->file = nullptr;
}

void CloseRecord()
{
    DL_Close(enginedownload.record);
    enginedownload.record = nullptr;
}

EngineDownloadProgress Look(const DlRecord *dl)
{
    EngineDownloadProgress p{};
    if (!dl)
        return p;
    p.open = true;
    // The worker first: an install's verdict is in the status before the
    // worker ends, so a status read after that is final.
    bool ended = DL_WorkerEnded(dl);
    p.status = dl->status.load();
    p.received = dl->received.load();
    p.total = dl->totalsize.load();
    p.finished = ended && p.status == DS_DONE;
    p.failed = p.status == DS_FAILED;
    return p;
}

} // namespace

void Update_GetEngineSource(EngineSource *source) noexcept
{
    const char *url = std::getenv("VYR_ENGINE_URL");
    const char *sha = std::getenv("VYR_ENGINE_SHA256");
    if (!url || !sha) {
        url = VYR_ENGINE_URL;
        sha = VYR_ENGINE_SHA256;
    }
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
    EngineSource &source = enginedownload.source;
    Update_GetEngineSource(&source);
    Con_Printf("downloading %s\n", source.url);
    DlRecord *dl = DL_Create(source.url);
    enginedownload.record = dl;
    if (!dl)
        return;
    // The whole engine is held in memory inside the browser until it is
    // installed: a server that sends without end must not take it all.
    dl->sizelimit = source.maxbytes;
    VfsFile *pipe = VFSPIPE_Open();
    if (!pipe || !DL_CreateThread(dl, pipe, Update_Version_Updated)) {
        if (pipe && !dl->file)
            pipe->Close(pipe);
        CloseRecord();
    }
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
    enginedownload.record = dl;
}

void Update_CloseEngineDownload() noexcept
{
    if (enginedownload.record)
        CloseRecord();
}

EngineDownloadProgress Update_GetEngineDownloadProgress() noexcept
{
    ScopedMutex lock(globalmutex);
    return Look(enginedownload.record);
}

EngineDownloadProgress Update_FollowEngineDownload() noexcept
{
    ScopedMutex lock(globalmutex);
    EngineDownloadProgress p = Look(enginedownload.record);
    // The transfer has ended but the install may still run on the worker
    // and may yet fail the download: joining it here would hold globalmutex
    // (and the host's starts) and the session's stop for the whole install,
    // so only an ended worker's download is closed.
    if (p.finished)
        CloseRecord();
    return p;
}
