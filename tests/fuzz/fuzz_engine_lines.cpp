// Feeds arbitrary engine output, in arbitrary splits, through the session's
// line handling (Plug_EngineBytes, which the reading loop calls for every
// byte it reads), and checks the context against the engine-line rules
// worked out from the whole output at once.
//
// Input: one control byte, the seed of the split (0: all in one piece, 1:
// byte by byte, else pieces of 1 to 64 bytes, or of up to 2048 when the
// seed is odd), then the bytes the engine writes.
#include "log.h"
#include "plugcontext.h"
#include "sys_linux_threads.h"
#include "sys_plugvyr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

char logpath[64];
int logfd = -1;

void RemoveLog()
{
    unlink(logpath);
}

int hookcalls;

void StatusChanged(void *hostdata)
{
    if (hostdata != &hookcalls)
        abort();
    hookcalls++;
}

// What the context must hold once the engine has written all of it.
struct Outcome {
    std::string status;
    bool hasserver = false;
    std::string server;
    int hooks = 0;
    int pipefull = 0;
    int held = 0;
};

// A text as the C string it becomes: cut at its first NUL byte.
std::string CString(std::string_view text)
{
    return std::string(text.substr(0, text.find('\0')));
}

Outcome Expect(std::string_view out)
{
    Outcome o;
    std::string line;
    for (char c : out) {
        if (c != '\n') {
            line += c;
            if (line.size() == static_cast<size_t>(PLUG_LINE_SIZE)) {
                o.pipefull++;
                line.clear();
            }
            continue;
        }
        std::string_view l(line);
        if (l.starts_with("status ")) {
            o.status = CString(l.substr(7, PLUG_TEXT_FIELD - 1));
            o.hooks++;
        } else if (l == "status") {
            o.status.clear();
            o.hooks++;
        } else if (l.starts_with("curserver ")) {
            o.hasserver = true;
            o.server = CString(l.substr(10));
        }
        line.clear();
    }
    o.held = static_cast<int>(line.size());
    return o;
}

// The pipe-full messages of one input: the lines, and the repeats the log
// counted instead of writing them. A message of its own ends each input, so
// the count of repeats that closes the input's last message is in the file.
// The bytes of the messages behind text as the log took them: each \xHH it
// wrote for a control byte is one.
size_t WrittenBytes(std::string_view text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); n++)
        i += text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' ? 4 : 1;
    return n;
}

int CountPipeFull()
{
    static unsigned inputs;
    Con_Printf("input %u ends\n", inputs++);
    std::string log;
    char piece[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(logfd, piece, sizeof piece, at)) > 0) {
        log.append(piece, static_cast<size_t>(n));
        at += n;
    }
    if (ftruncate(logfd, 0) != 0)
        abort();
    // A message cut at CON_MAXMESSAGE has no newline, so the next ones share
    // its line: a line is the message when it ends with it behind whole cut
    // messages only (an engine line cut to end with the same text is
    // CON_MAXMESSAGE long itself). A count of repeats is about the last
    // message before it, and always starts a line.
    int count = 0;
    bool lastwaspipefull = false;
    for (size_t p = 0, nl; (nl = log.find('\n', p)) != std::string::npos; p = nl + 1) {
        std::string_view l(log.data() + p, nl - p);
        unsigned repeats = 0;
        if (std::sscanf(std::string(l).c_str(), "(last message repeated %u times)", &repeats) == 1) {
            count += lastwaspipefull ? static_cast<int>(repeats) : 0;
            continue;
        }
        constexpr std::string_view PIPE_FULL = "ERROR: Pipe full!";
        lastwaspipefull = l.ends_with(PIPE_FULL) &&
                          WrittenBytes(l.substr(0, l.size() - PIPE_FULL.size())) % CON_MAXMESSAGE == 0;
        count += lastwaspipefull ? 1 : 0;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The log goes to memory, where the pipe-full messages are counted.
    std::snprintf(logpath, sizeof logpath, "/dev/shm/vyrfuzz-lines-%d.log",
                  static_cast<int>(getpid()));
    logfd = open(logpath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logfd < 0)
        abort();
    std::atexit(RemoveLog);
    Con_SetLogFileForTests(logpath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t seed = data[0];
    // The log writes control bytes as \xHH and a backslash as it is: with
    // no backslash in the engine's output, what the log wrote is read back
    // to the bytes of each message unambiguously (a backslash means nothing
    // to the session's line handling).
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    for (char &c : text)
        if (c == '\\')
            c = '/';
    const char *out = text.data();
    size -= 1;

    PlugHostHooks hooks{nullptr, StatusChanged};
    PlugContext *ctx = Plug_CreateContext(&hookcalls, &hooks);
    if (!ctx)
        abort();
    // The session publishes under the context lock, which came with the
    // context.
    hookcalls = 0;
    PlugEngineLine line{};

    size_t at = 0;
    uint32_t rng = seed * 2654435761u + 1;
    size_t most = seed & 1 ? 2048 : 64;
    while (at < size) {
        size_t piece = size - at;
        if (seed == 1) {
            piece = 1;
        } else if (seed != 0) {
            rng = rng * 1103515245u + 12345u;
            piece = std::min<size_t>(piece, 1 + (rng >> 16) % most);
        }
        // An exact copy of the piece, so a read beyond it is caught.
        char *copy = static_cast<char *>(std::malloc(piece));
        std::memcpy(copy, out + at, piece);
        Plug_EngineBytes(ctx, &line, copy, piece);
        std::free(copy);
        at += piece;
        if (line.held < 0 || line.held >= PLUG_LINE_SIZE)
            abort();
        if (!std::memchr(ctx->statusmessage, 0, sizeof ctx->statusmessage))
            abort(); // the status text stays ended inside its 256 bytes
    }

    Outcome want = Expect(std::string_view(out, size));
    if (ctx->statusmessage != want.status)
        abort();
    if (want.hasserver != (ctx->currentserver != nullptr))
        abort();
    if (ctx->currentserver && ctx->currentserver != want.server)
        abort();
    if (hookcalls != want.hooks || line.held != want.held)
        abort();
    if (CountPipeFull() != want.pipefull)
        abort();
    Plug_DestroyContext(ctx);
    return 0;
}
