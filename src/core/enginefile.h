// The engine's file while it downloads: a sink over a descriptor in the
// per-user folder. It hashes what it writes (SHA-256), keeps what it holds
// across transfers and across processes, with the validator of the response
// the bytes came from in a small side file, and becomes the pending engine
// once it is complete and has the expected digest.
//
// Only the holder of the per-user download lock opens it; the sink owns that
// lock and lets go of it as it closes, once the files are as it leaves them.
#ifndef ENGINEFILE_H
#define ENGINEFILE_H

#include "vfsfile.h"

#include <cstddef>

// Digits of a SHA-256 digest written in hexadecimal.
constexpr int UPDATE_DIGEST_DIGITS = 64;

// Names in the per-user folder. The partial file keeps one name for the
// user, so any later start (in any process) finds it and goes on from there.
constexpr const char *ENGINE_PARTIAL_FILE = "partial.tmp";
// The side file: the URL, the validator and the total length the partial
// file's bytes belong to. Written under the temporary name and renamed over
// the old one, so that a cut at any moment leaves one whole side file.
constexpr const char *ENGINE_VALIDATOR_FILE = "partial.tmp.validator";
constexpr const char *ENGINE_VALIDATOR_TEMP = "partial.tmp.validator.new";

// Longest validator kept, in characters: an ETag or a date is far shorter,
// and a longer one is not used (the partial file is then kept for this
// process's own retries only).
constexpr size_t ENGINE_VALIDATOR_MAX = 255;
// Largest side file read back: three lines, the URL at most 1023 characters.
constexpr size_t ENGINE_SIDE_FILE_MAX = 2048;
// The hasher reads the file back in pieces of this size.
constexpr size_t ENGINE_HASH_PIECE = 256 * 1024;
// Writeback to the disk is started each time this many bytes have come, so
// that the flush before the install waits for little, and the page cache
// does not fill with a whole engine of dirty pages.
constexpr uint64_t ENGINE_WRITEBACK_STEP = 8 << 20;
// Longest path of a file in the per-user folder, in characters.
constexpr size_t ENGINE_FILE_PATH_MAX = 1023;

// How an install came out.
enum EngineInstallResult : int {
    EI_INSTALLED = 0, // the pending engine is in place
    EI_FAILED,        // not installed (logged); what could go on later is kept
    EI_MISMATCH,      // complete, but not the engine the digest names; removed
};

// Opens the sink for the download of url, whose bytes must have the SHA-256
// sha256 (64 lowercase hexadecimal digits), in folder (the per-user folder,
// ending in "/"). lockfd holds the per-user download lock on the file at
// lockpath; the sink owns it from here on, also when null is returned.
//
// The partial file is created (mode 0600, close-on-exec, above descriptor 2)
// or opened when it is the user's own regular file with one name; anything
// else under its name (a second name for another file, a link) is removed
// and the file made anew, and so is the side file's temporary one before
// each write. When its side file, also the user's own with one name, names
// the same url with a validator a server could have sent (printable, as
// HTTPRANGE_Validator takes one), what it holds is kept and hashed, so the
// digest covers the whole file and the next transfer may ask for the rest;
// otherwise it is emptied. Returns the sink, or null (the
// reason logged, the lock released). Worker thread.
//
// The sink's operations: WriteBytes appends and hashes all count bytes and
// returns count, or returns 0 once a write has failed (logged once; the
// partial file is then removed at Close, so a full disk gets its space
// back). ReadBytes gives nothing back (0). GetLen is the bytes held. Expect
// reserves room on the disk for the announced rest (the file's length does
// not change); a disk without that room fails the sink's writes from then
// on (logged), so the transfer ends as its body begins. The
// resume table (see VfsResume) keeps the side file: Restart writes it for a
// response with a validator and removes it for one without. Close removes
// the partial file and its side file when they hold nothing worth going on
// from (no byte, no validator, a failed write, a mismatch), releases the
// lock and frees the sink.
VfsFile *EngineFile_Open(const char *folder, const char *url, const char *sha256,
                         const char *lockpath, int lockfd) noexcept;

// Installs what the sink holds: checks the digest, and when it differs the
// length (when the total is known: a short file is kept to go on from),
// flushes the file to disk, makes it 0500 and renames it to
// pendingpath, then removes the side file. On a digest that differs the
// partial file is marked to go at Close (EI_MISMATCH); when the file cannot
// be stored or moved it goes too, so no read-only partial file is left.
// Every failure is logged. The sink stays open and the caller's to close.
// Worker thread.
EngineInstallResult EngineFile_Install(VfsFile *file, const char *pendingpath) noexcept;

// Hands the per-user download lock back to the caller: returns its
// descriptor, and Close no longer lets go of it. For a download that goes on
// to another URL with a new sink, keeping the lock between the two.
int EngineFile_TakeLock(VfsFile *file) noexcept;

// The errno of the write, reservation or store that failed the sink, else
// 0. EngineFile_Open, when it cannot make the partial file, returns null
// with errno set.
int EngineFile_Error(VfsFile *file) noexcept;

// What another process's download of url holds in folder now: the bytes of
// the partial file, and the total its side file records (UINT64_MAX when it
// records none or names another URL; url null: whatever URL it names). False when there is no partial file
// of the user's own. Reads only; any thread.
bool EngineFile_Peek(const char *folder, const char *url, uint64_t *held, uint64_t *total) noexcept;

#endif
