// Feeds the response reader arbitrary bytes in arbitrary splits through a
// socket pair, as a server would send them, and checks what it delivers.
//
// Input: one control byte, then the bytes the server sends. Control bits:
// 0 the server closes after the last piece; 1 a size limit of 100 bytes;
// 2-7 the seed of the split (0: all in one piece, 1: byte by byte).
#include "dlrecord.h"
#include "httpclient.h"
#include "log.h"
#include "vfspipe.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One step; a download that ended, or that a redirect sent to a new address
// (the next step would look a server up), is not stepped again.
bool Step(DlRecord *dl, bool &ended)
{
    if (!ended && (dl->redir[0] || !dl->poll(dl)))
        ended = true;
    return !ended;
}

// Bytes waiting unread on the client's socket.
int Pending(DlRecord *dl)
{
    int n = 0;
    if (!dl->conn || ioctl(dl->conn->sock, FIONREAD, &n) != 0)
        return 0;
    return n;
}

char logpath[64];

void RemoveLog()
{
    unlink(logpath);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A log file of the target's own: the log takes only a regular file, and
    // would write to the user's own folder instead of a device.
    std::snprintf(logpath, sizeof logpath, "/dev/shm/vyrfuzz-http-%d.log",
                  static_cast<int>(getpid()));
    std::atexit(RemoveLog);
    Con_SetLogFileForTests(logpath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    data++;
    size--;
    bool closeatend = control & 1;
    uint32_t seed = control >> 2;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        abort();
    DlRecord *dl = DL_Create("http://fuzz.invalid/");
    if (!dl)
        abort();
    if (control & 2)
        dl->sizelimit = 100;
    dl->file = VFSPIPE_Open();
    if (!HTTP_AttachSocket(dl, sv[0], "127.0.0.1", "/"))
        abort();

    bool ended = false;
    for (int i = 0; i < 16 && dl->conn && dl->conn->state == HS_SENDING; i++)
        Step(dl, ended);
    char request[4096];
    while (recv(sv[1], request, sizeof request, 0) > 0) {
    }

    size_t at = 0;
    uint32_t rng = seed * 2654435761u + 1;
    while (at < size && !ended) {
        size_t piece = size - at;
        if (seed == 1) {
            piece = 1;
        } else if (seed != 0) {
            rng = rng * 1103515245u + 12345u;
            piece = 1 + (rng >> 16) % 64;
            if (piece > size - at)
                piece = size - at;
        }
        ssize_t sent = send(sv[1], data + at, piece, MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        at += static_cast<size_t>(sent);
        for (int i = 0; i < 64 && Step(dl, ended) && Pending(dl) > 0; i++) {
        }
    }
    if (closeatend) {
        close(sv[1]);
        sv[1] = -1;
        for (int i = 0; i < 64 && Step(dl, ended); i++) {
        }
    } else {
        Step(dl, ended);
    }

    DlStatus status = dl->status.load();
    // Only a redirect that is followed names an address in redir.
    bool redirected = dl->redir[0] != 0;
    if (redirected && (status != DS_WAITING || dl->conn))
        abort(); // a redirect drops the connection and names the new address
    if (ended && !redirected && status != DS_DONE && status != DS_FAILED)
        abort(); // an ended download is final
    if (status == DS_FAILED && dl->conn)
        abort(); // a failed download releases its connection
    int64_t delivered = dl->file->GetLen(dl->file);
    if (delivered > int64_t(dl->sizelimit) || delivered > int64_t(size))
        abort();
    if (status == DS_DONE && dl->conn && !dl->conn->chunked && dl->conn->contentlength != -1 &&
        delivered != dl->conn->contentlength)
        abort(); // a body with a length ends exactly at it

    DL_Close(dl);
    if (sv[1] >= 0)
        close(sv[1]);
    return 0;
}
