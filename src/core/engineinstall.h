// The verified install: the bytes of a finished engine download become the
// pending engine file only when their SHA-256 equals the configured digest.
#ifndef ENGINEINSTALL_H
#define ENGINEINSTALL_H

#include "vfsfile.h"

#include <atomic>

// Digits of a SHA-256 digest written in hexadecimal.
constexpr int UPDATE_DIGEST_DIGITS = 64;

// Writes the bytes of pipe (all it holds; GetLen is the length expected) to
// the pending file in the per-user folder by way of a temporary file in the
// same folder, creating the folders above it (mode 0700). Returns true when
// the pending file now holds exactly those bytes, their digest is sha256 (64
// lowercase hexadecimal digits) and its bits are 0500. Any failure, an empty
// sha256 included, is logged and leaves no file behind. The temporary file
// has no name until it becomes the pending file where the file system
// allows (O_TMPFILE), so a process that ends half-way leaves nothing; where
// it does not, it is a named "i.XXXXXX" file, locked while it is written.
// Reads the pipe to its end; the caller still closes it. Runs on the
// download's worker and takes no lock of the core.
bool Update_InstallEngine(VfsFile *pipe, const char *sha256) noexcept;

// Removes from folder (ended with "/") the named temporary files of installs
// whose process is gone: those no live install holds locked. Any thread; the
// caller holds globalmutex, so no install of this process starts meanwhile.
void Update_RemoveLeftoverTemporaries(const char *folder) noexcept;

// Whether the install may make its temporary file without a name: true
// unless a test hook has refused it. Nothing in the library itself writes it.
extern std::atomic<bool> update_tmpfileallowed;

// Test hook (src/core/testhooks/, linked only into the test builds): with
// refused set, the install makes the named temporary file it makes where the
// file system has no O_TMPFILE; unset, the unnamed one again.
void Update_RefuseTmpfileForTests(bool refused) noexcept;

#endif
