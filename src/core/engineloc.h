// The engine lookup: promotes a fresh download to the engine that runs and
// reports that engine, or that there is none. It only looks: beginning the
// engine download when it finds none is the caller's call
// (Update_BeginEngineDownload, engineupdate.h).
#ifndef ENGINELOC_H
#define ENGINELOC_H

#include "enginefolder.h"

#include <cstdint>

// What a lookup found.
enum EngineLookup : int {
    ENGINE_FOUND,  // the engine's path was copied
    ENGINE_ABSENT, // no engine and no download under way: one may be begun
    // Nothing to run and nothing to begin: a download still under way, no
    // home folder, a folder or engine that Plug_CheckOwnership refuses, or a
    // HOME so long that the two paths coincide.
    ENGINE_NONE,
};

// The files of the per-user folder a lookup looks at.
struct EngineFiles {
    char folder[PLUG_PATH_SIZE];  // the folder, its last "/" included
    char current[PLUG_PATH_SIZE]; // the engine that runs
    char pending[PLUG_PATH_SIZE]; // a fresh engine waiting to replace it
};

// Fills files from the user's home folder, taking no lock. False when there
// is nothing to look at: no home folder (logged), or a HOME so long that the
// two paths coincide. Any thread.
bool Plug_GetEngineFiles(EngineFiles *files) noexcept;

// The engine lookup, in the caller's hold of globalmutex: closes a finished
// engine download, promotes a pending engine file to the current one, and
// copies the current engine's path into out (size bytes; the caller passes
// it empty) when it returns ENGINE_FOUND; out is unwritten otherwise.
// Refusals are logged, and nothing is to be downloaded into a refused
// folder. Processes of one user may look up at the same moment: the pending
// engine is promoted by one of them and the others report it. May wait for
// a finished download's worker to end. Begins no download: a caller that
// is to fetch an absent engine calls Update_BeginEngineDownload in the same
// hold, so two lookups at once open one download.
EngineLookup Plug_FindEngine(const EngineFiles *files, char *out, int size) noexcept;

// The lookup as a question: Plug_GetEngineFiles, then Plug_FindEngine under
// globalmutex (not taken when there is nothing to look at). Returns 1 when
// a path was copied into out, else 0 (out is then unwritten); begins no
// download. Any thread that does not hold globalmutex.
int Plug_GetDownloadedName(char *out, int size) noexcept;

// Empties both buffers and returns Plug_GetDownloadedName(out, outsize). No
// base directory is ever reported: basedir stays empty and basesize is unused.
int Plug_GetBinaryName(char *out, int outsize, char *basedir, int basesize) noexcept;

// The release mode's files in the per-user folder: the highest version of a
// release that passed every rule, and which release the engine beside it
// came from ("version N sha256 HEX"), each one line.
constexpr const char *PLUG_RELEASE_SEEN_FILE = "release.seen";
constexpr const char *PLUG_RELEASE_RECORD_FILE = "curtestgl.release";
// The record of a pending engine from a release, which the lookup promotes
// with it (and a promotion without one removes the engine's old record).
constexpr const char *PLUG_PENDING_RECORD_FILE = "pendingtestgl.tmp.release";
// Its modification time is the last check of the release file.
constexpr const char *PLUG_RELEASE_CHECKED_FILE = "release.checked";

// Reads the release record name in folder: true with its version and
// digest when it is the user's own file of one line "version N sha256 HEX".
bool Plug_ReadReleaseRecord(const char *folder, const char *name, int64_t *version,
                            char (&sha256)[65]) noexcept;

// The SHA-256 of the file at path in lowercase hex; false when it cannot be
// read or is not the user's own regular file. Worker thread: reads it all.
bool Plug_HashFile(const char *path, char (&sha256)[65]) noexcept;

// The version in folder's release.seen: 0 when there is none, -1 when the
// file is there but refused or unreadable (logged). Worker thread.
int64_t Plug_ReadReleaseSeen(const char *folder) noexcept;

// Writes text as the file name in folder: under a temporary name, flushed,
// then renamed over the old one, so a cut leaves the old or the new. False
// (logged) when it cannot. Worker thread.
bool Plug_WriteReleaseFile(const char *folder, const char *name, const char *text) noexcept;

#endif
