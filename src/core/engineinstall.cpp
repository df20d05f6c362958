// The verified install of a downloaded engine.
#include "engineinstall.h"

#include "enginefolder.h"
#include "log.h"
#include "sys_fd.h"
#include "text.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Short, so that a folder text long enough to cut the engine's own names
// still leaves room for mkostemp's six X's in most cases.
constexpr const char *TEMP_NAME = "i.XXXXXX";
constexpr int COPY_BYTES = 8192;

// Creates every folder above the file at path, splitting at "/" only, so the
// file lands exactly where the lookup looks. Folders that exist are passed.
void MakeParents(const char *path)
{
    char folder[1024];
    Q_strncpyz(folder, path, sizeof folder);
    for (char *p = folder + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        Sys_mkdir(folder);
        *p = '/';
    }
}

// Copies the pipe into fd, hashing what it writes; returns the byte count, or
// -1 on a write error.
int64_t CopyAndHash(VfsFile *pipe, int fd, EVP_MD_CTX *md)
{
    unsigned char piece[COPY_BYTES];
    int64_t count = 0;
    for (;;) {
        int n = pipe->ReadBytes(pipe, piece, sizeof piece);
        if (n <= 0)
            return count;
        if (!Sys_WriteAll(fd, piece, static_cast<size_t>(n)))
            return -1;
        EVP_DigestUpdate(md, piece, static_cast<size_t>(n));
        count += n;
    }
}

void HexDigest(EVP_MD_CTX *md, char out[UPDATE_DIGEST_DIGITS + 1])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len && i < UPDATE_DIGEST_DIGITS / 2; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[UPDATE_DIGEST_DIGITS] = 0;
}

} // namespace

bool Update_InstallEngine(VfsFile *pipe, const char *sha256) noexcept
{
    if (!sha256[0]) {
        Con_Printf("No engine digest is configured: the downloaded engine is not installed\n");
        return false;
    }
    char pending[PLUG_PATH_SIZE], temp[PLUG_PATH_SIZE];
    Plug_EngineFilePath(pending, PLUG_PENDING_FILE);
    Plug_EngineFilePath(temp, TEMP_NAME);
    const size_t templen = std::strlen(temp);
    if (templen < 6 || std::strcmp(temp + templen - 6, "XXXXXX") != 0) {
        Con_Printf("The engine folder's path is too long to install into\n");
        return false;
    }

    const int64_t expected = pipe->GetLen(pipe);
    MakeParents(temp);
    int created = mkostemp(temp, O_CLOEXEC);
    if (created < 0) {
        Con_Printf("Cannot create a file in the engine folder: %s\n", std::strerror(errno));
        return false;
    }
    int fd = Sys_KeepFd(created);
    if (fd < 0) {
        unlink(temp);
        Con_Printf("Out of descriptors for the engine's file\n");
        return false;
    }

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    int64_t count = ok ? CopyAndHash(pipe, fd, md) : -1;
    char digest[UPDATE_DIGEST_DIGITS + 1] = "";
    if (ok)
        HexDigest(md, digest);
    EVP_MD_CTX_free(md);

    if (!ok || count != expected) {
        Con_Printf("Writing the engine failed after %lld of %lld bytes\n",
                   static_cast<long long>(count < 0 ? 0 : count), static_cast<long long>(expected));
        ok = false;
    } else if (std::strcmp(digest, sha256) != 0) {
        Con_Printf("The downloaded engine is not the expected one (SHA-256 %s): not installed\n",
                   digest);
        ok = false;
    } else if (fsync(fd) != 0 || fchmod(fd, 0500) != 0) {
        Con_Printf("Cannot store the engine: %s\n", std::strerror(errno));
        ok = false;
    }
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temp, pending) != 0) {
        Con_Printf("Cannot move the engine into place: %s\n", std::strerror(errno));
        ok = false;
    }
    if (!ok)
        unlink(temp);
    return ok;
}
