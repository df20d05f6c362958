// The per-user engine folder and the files in it: where the lookup looks,
// the download writes and the install puts the engine.
#ifndef ENGINEFOLDER_H
#define ENGINEFOLDER_H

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
int Update_GetHomeDirectory(char *buf, int size, char *why = nullptr, int whysize = 0) noexcept;

// Writes the per-user folder followed by file into out (PLUG_PATH_SIZE bytes),
// the name cut so the whole stays within 1023 characters; out is empty when
// the user has no home folder.
void Plug_EngineFilePath(char *out, const char *file) noexcept;

// Makes the per-user folder (a path ending in "/"): the missing folders above
// it as any program makes them (0777 less the process's mask), the folder
// itself with mode 0700; one that is there already is left as it is.
// Returns true when it is a folder afterwards; else logs the first refusal
// with its reason, naming the folder refused, and returns false. May wait on
// the disk: never on the host's thread.
bool Update_MakeEngineFolder(const char *folder) noexcept;

#endif
