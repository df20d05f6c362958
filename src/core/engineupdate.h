// The engine download and its install into the per-user folder.
//
// The lookup starts the download when there is no engine; the download's
// worker installs what it received, and only bytes whose SHA-256 equals the
// configured digest ever become a file that can run.
#ifndef ENGINEUPDATE_H
#define ENGINEUPDATE_H

#include "dlrecord.h"

#include <cstdint>

// Digits of a SHA-256 digest written in hexadecimal.
constexpr int UPDATE_DIGEST_DIGITS = 64;

// Where the engine comes from, what it must be, and how large it may be.
struct EngineSource {
    char url[1024];
    char sha256[UPDATE_DIGEST_DIGITS + 1]; // lowercase hexadecimal; empty: nothing installs
    uint32_t maxbytes;
};

// The built-in settings, or the values of the environment variables
// VYR_ENGINE_URL and VYR_ENGINE_SHA256 when both are set. Any thread.
void Update_GetEngineSource(EngineSource *source) noexcept;

// Starts the engine download into enginedownloadactive. Called by the lookup
// with globalmutex held and no download active. A record whose worker cannot
// be started is closed again, so the next lookup retries.
void Update_BeginEngineDownload() noexcept;

// The download's completion handler, on its worker thread: writes the
// received engine to a temporary file in the per-user folder, checks its
// length and digest, flushes it, makes it 0500 and renames it to the pending
// file. Any failure leaves no file behind and sets the record DS_FAILED.
// Takes no lock of the core.
void Update_Version_Updated(DlRecord *dl) noexcept;

#endif
