// Where the engine lives: the per-user folder, its two engine files, and the
// lookup that promotes a fresh download and reports the engine to run.
#ifndef ENGINELOC_H
#define ENGINELOC_H

#include "dlrecord.h"

// Size of every path buffer: paths hold at most 1023 characters.
constexpr int PLUG_PATH_SIZE = 1024;

// The engine that is run, and where a fresh download is written; both in the
// per-user folder.
constexpr const char *PLUG_ENGINE_FILE = "curtestgl";
constexpr const char *PLUG_PENDING_FILE = "pendingtestgl.tmp";

// The engine download under way (or finished and not yet closed), or null.
// Read and written only with globalmutex held; at most one per process.
extern DlRecord *enginedownloadactive;

// Writes "$HOME/.vyr/" (with "." for an unset HOME) into buf, cut to size - 1
// characters and always ended. Returns 1 when HOME was set, else 0. Any
// thread; size at least 1.
int Update_GetHomeDirectory(char *buf, int size) noexcept;

// Writes the per-user folder followed by file into out (PLUG_PATH_SIZE bytes),
// the name cut so the whole stays within 1023 characters.
void Plug_EngineFilePath(char *out, const char *file) noexcept;

// Creates the one directory path with mode 0777 (less the process's mask);
// returns mkdir's result, 0 or -1.
int Sys_mkdir(const char *path) noexcept;

// The engine lookup, under globalmutex: closes a finished engine download,
// promotes a pending engine file to the current one, and copies the current
// engine's path into out (size bytes; the caller passes it empty). Returns 1
// when a path was copied, else 0 (out is then unwritten): no engine yet, a
// download still under way, or a HOME so long that the two paths coincide
// (then no lock is taken and nothing is looked at). May wait for a finished
// download's worker to end. Any thread that does not hold globalmutex.
int Plug_GetDownloadedName(char *out, int size) noexcept;

// Empties both buffers and returns Plug_GetDownloadedName(out, outsize). No
// base directory is ever reported: basedir stays empty and basesize is unused.
int Plug_GetBinaryName(char *out, int outsize, char *basedir, int basesize) noexcept;

#endif
