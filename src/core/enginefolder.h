// The per-user engine folder and the files in it: where the lookup looks,
// the download writes and the install puts the engine.
#ifndef ENGINEFOLDER_H
#define ENGINEFOLDER_H

#include <sys/stat.h>

// Size of every path buffer: paths hold at most 1023 characters.
constexpr int PLUG_PATH_SIZE = 1024;

// The engine that is run, and where a fresh download is installed; both in
// the per-user folder.
constexpr const char *PLUG_ENGINE_FILE = "curtestgl";
constexpr const char *PLUG_PENDING_FILE = "pendingtestgl.tmp";
// The file of the per-user download lock (sys_lockfile.h), which one
// process of the user holds while it downloads the engine.
constexpr const char *PLUG_LOCK_FILE = "download.lock";

// Writes "HOME/.vyr/" into buf, cut to size - 1 characters and always ended,
// and returns 1; HOME is the user's home folder as Sys_HomeFolder finds it
// (HOME when it is an absolute path, else the password database). Returns 0
// with buf empty when the user has none: no engine is looked up then, and
// why (whysize bytes, when not null) says why. Any thread; size at least 1.
int EngineFolder_GetPath(char *buf, int size, char *why = nullptr, int whysize = 0) noexcept;

// Writes the per-user folder followed by file into out (PLUG_PATH_SIZE bytes),
// the name cut so the whole stays within 1023 characters; out is empty when
// the user has no home folder.
void Plug_EngineFilePath(char *out, const char *file) noexcept;

// Makes the per-user folder (a path ending in "/"): the missing folders above
// it as any program makes them (0777 less the process's mask), the folder
// itself with mode 0700; one that is there already is left as it is.
// Returns true when it is a folder afterwards; else logs the first refusal
// with its reason, naming the folder refused (when another), and returns
// false with errno the refusal's. May wait on
// the disk: never on the host's thread.
bool EngineFolder_Make(const char *folder) noexcept;

// Whether st (from an lstat or an fstat) is the effective user's own regular
// file with one name. A file of the folder that is written, read back or
// promoted must be: a second name would let the download cut, overwrite or
// make the engine another file of the user's. Any thread.
bool EngineFolder_IsOwnFile(const struct stat &st) noexcept;

// What a check of an entry of the engine folder found.
enum PlugOwnership {
    PLUG_OWN_ABSENT,  // nothing at the path; for the folder, also a file of the user's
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
