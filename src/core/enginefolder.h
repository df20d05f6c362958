// The per-user engine folder and the two engine files in it: where the
// lookup looks and the install writes.
#ifndef ENGINEFOLDER_H
#define ENGINEFOLDER_H

// Size of every path buffer: paths hold at most 1023 characters.
constexpr int PLUG_PATH_SIZE = 1024;

// The engine that is run, and where a fresh download is written; both in the
// per-user folder.
constexpr const char *PLUG_ENGINE_FILE = "curtestgl";
constexpr const char *PLUG_PENDING_FILE = "pendingtestgl.tmp";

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

#endif
