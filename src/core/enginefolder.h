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

// Writes "HOME/.vyr/" into buf, cut to size - 1 characters and always ended,
// with the home folder of Sys_HomeFolder (sys_home.h): HOME when it is an
// absolute path, else the password database's, so no engine is ever looked
// for relative to the current folder. Returns 1; 0 when there is no home
// folder (buf is then empty and the reason logged). Any thread; size at
// least 1; may wait on the system's name service.
int Update_GetHomeDirectory(char *buf, int size) noexcept;

// Writes the per-user folder followed by file into out (PLUG_PATH_SIZE bytes),
// the name cut so the whole stays within 1023 characters. Returns false, with
// out empty, when there is no home folder (logged).
bool Plug_EngineFilePath(char *out, const char *file) noexcept;

// Creates the one directory path with mode 0700, so that only the user can
// put an engine into the folder; returns mkdir's result, 0 or -1.
int Sys_mkdir(const char *path) noexcept;

// What a check of an entry of the engine folder found.
enum PlugOwnership {
    PLUG_OWN_ABSENT,  // nothing at the path
    PLUG_OWN_OK,      // the user's own, no link, writable by nobody else
    PLUG_OWN_REFUSED, // anything else; the reason logged
};

// Checks the entry at path (a trailing "/" is ignored) before anything in it
// is run: it must belong to the effective user, be no symbolic link (it is
// not followed), have no group or other write bit, and, when folder is set,
// be a folder. A refusal logs one line naming the path and the reason. Any
// thread.
PlugOwnership Plug_CheckOwnership(const char *path, bool folder) noexcept;

#endif
