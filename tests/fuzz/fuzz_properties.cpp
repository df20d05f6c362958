// Writes arbitrary values of every kind to arbitrary properties of a running
// context, found by arbitrary names or given as arbitrary indexes, reads what
// reaches the engine's input after each write, and checks it against the
// property rules: no command carries a refused character of its value, every
// command is one whole line of at most PLUG_MAX_COMMAND bytes, and each write
// sends exactly what the rules say (texts that are not command-safe, and
// "game", "datadownload", "splash" and the face's settings send nothing;
// "ended" and "status" take no write).
//
// The context has no session thread: the test marks it running and hands
// it the write end of a pipe of its own, as a launch would (its lock came
// with it). A "running" write of 0 on it is a stop without waiting (one
// "quit force" line; running stays set, since only a session clears it);
// other values change nothing. With the first input bit set the context is
// not running instead, and "running" is not written (that would start a real
// session).
//
// Input (taken by FuzzedDataProvider): one byte of set-up, then writes, each
// a byte (kind, how the index is chosen), the index or the name, the value.
#include "log.h"
#include "plugcontext.h"
#include "plugprops.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr unsigned ROW_RUNNING = 2;
constexpr unsigned ROW_STARTSERVER = 3;
constexpr unsigned ROW_DATADOWNLOAD = 13;
constexpr unsigned ROW_GAME = 14;
constexpr unsigned ROW_AVAILVER = 15;
constexpr unsigned ROW_MULTIPLE = 17;
constexpr unsigned ROW_SPLASH = 18;
constexpr unsigned ROW_STREAM = 19;
constexpr unsigned ROW_MAP = 20;
constexpr unsigned ROW_BOXBGCOLOR = PLUG_PROP_BOXBGCOLOR;
constexpr unsigned ROW_BOXFGCOLOR = PLUG_PROP_BOXFGCOLOR;
constexpr unsigned ROW_BOXMESSAGE = PLUG_PROP_BOXMESSAGE;

// Each row's name, the engine variable of a forwarded row (null otherwise).
constexpr const char *names[PLUG_PROPERTY_COUNT] = {
    "", "server", "running", "startserver", "join", "playername", "skin", "team",
    "topcolor", "bottomcolor", "password", "mapsrc", "fullscreen", "datadownload", "game",
    "availver", "plugver", "multiple", "splash", "stream", "map", "build", "ended",
    "status", "boxbgcolor", "boxfgcolor", "boxmessage"};
constexpr const char *enginevars[PLUG_PROPERTY_COUNT] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, "name", "skin", "team", "topcolor",
    "bottomcolor", "password", "cl_download_mapsrc", "vid_fullscreen"};

// A value that goes into quotes: no "$", ";", double quote or byte below 32.
bool CommandSafe(std::string_view t)
{
    for (char c : t)
        if (static_cast<unsigned char>(c) < 32)
            return false;
    return t.find_first_of("$;\"") == std::string_view::npos;
}

bool GameSafe(std::string_view t)
{
    return t.find_first_of("$;\n./\\:") == std::string_view::npos;
}

// A colour of the face: "#" and six hex digits, or three decimal components
// of one to three digits, 0 to 255, between two commas.
bool ModelColor(const std::string &t, int32_t *rgb)
{
    if (t.size() == 7 && t[0] == '#') {
        for (size_t i = 1; i < 7; i++)
            if (!std::isxdigit(static_cast<unsigned char>(t[i])))
                return false;
        *rgb = static_cast<int32_t>(std::strtol(t.c_str() + 1, nullptr, 16));
        return true;
    }
    int32_t value = 0;
    size_t start = 0;
    for (int part = 0; part < 3; part++) {
        size_t end = part < 2 ? t.find(',', start) : t.size();
        if (end == std::string::npos || end == start || end - start > 3)
            return false;
        int component = 0;
        for (size_t i = start; i < end; i++) {
            if (!std::isdigit(static_cast<unsigned char>(t[i])))
                return false;
            component = component * 10 + (t[i] - '0');
        }
        if (component > 255)
            return false;
        value = value << 8 | component;
        start = end + 1;
    }
    *rgb = value;
    return true;
}

bool IsServerRow(unsigned row)
{
    return row == 0 || row == 1 || row == 4;
}

void Nothing(void *) {}

char logpath[64];

void RemoveLog()
{
    unlink(logpath);
}

// What the context's settings must be; the model follows every write.
struct Model {
    bool running;
    int32_t mode = PM_NONE;
    std::string server;
    std::string game = "q1";
    bool hasdata = false;
    std::string data;
    std::string splash;
    int32_t multiple = 0;
    int32_t boxbgcolor = PLUG_COLOR_DEFAULT;
    int32_t boxfgcolor = PLUG_COLOR_DEFAULT;
    std::string boxmessage;
};

// One write's outcome: the setter's result and the bytes the engine gets.
struct Outcome {
    int result = 0;
    std::string sent;
};

std::string Command(const char *format, const char *a, const char *b)
{
    char text[4096];
    int len = std::snprintf(text, sizeof text, format, a, b);
    // A command that does not fit in one whole write is dropped.
    if (len < 0 || len > PLUG_MAX_COMMAND)
        return "";
    return std::string(text, static_cast<size_t>(len));
}

std::string Quoted(const char *var, const std::string &value)
{
    return Command("%s \"%s\"\n", var, value.c_str());
}

float TextToFloat(const char *t)
{
    double d = std::strtod(t, nullptr);
    if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38)
        return d > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(d);
}

int32_t TextToInt(const char *t)
{
    long v = std::strtol(t, nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// The running row's integer: only 0 does something (a stop).
Outcome Running(Model &m, int32_t v)
{
    Outcome o{1, ""};
    if (m.running && v == 0)
        o.sent = "quit force\n";
    return o;
}

Outcome Multiple(Model &m, float v)
{
    m.multiple = v != 0.0f && !std::isnan(v);
    return {1, ""};
}

Outcome SetText(Model &m, unsigned row, const std::string &t)
{
    if (row >= PLUG_PROPERTY_COUNT)
        return {};
    bool safe = CommandSafe(t);
    std::string cut = t.substr(0, PLUG_TEXT_FIELD - 1);
    if (IsServerRow(row) || row == ROW_STARTSERVER) {
        if (safe && m.running && row != ROW_STARTSERVER)
            return {1, Quoted("connect", t)};
        if (safe) {
            m.mode = PM_JOIN;
            m.server = cut;
        }
        return {1, ""};
    }
    if (row == ROW_STREAM || row == ROW_MAP) {
        if (!safe)
            return {1, ""};
        m.mode = row == ROW_STREAM ? PM_STREAM : PM_MAP;
        m.server = cut;
        return {1, Quoted(row == ROW_STREAM ? "qtvplay" : "map", t)};
    }
    switch (row) {
    case ROW_RUNNING: return Running(m, TextToInt(t.c_str()));
    case ROW_DATADOWNLOAD: m.hasdata = true; m.data = t; return {1, ""};
    case ROW_GAME:
        if (GameSafe(t))
            m.game = t;
        return {1, ""};
    case ROW_AVAILVER: return {1, ""};
    case ROW_MULTIPLE: return Multiple(m, TextToFloat(t.c_str()));
    case ROW_SPLASH: m.splash = cut; return {1, ""};
    case ROW_BOXBGCOLOR: ModelColor(t, &m.boxbgcolor); return {1, ""};
    case ROW_BOXFGCOLOR: ModelColor(t, &m.boxfgcolor); return {1, ""};
    case ROW_BOXMESSAGE:
        m.boxmessage = cut;
        for (char &c : m.boxmessage)
            if (static_cast<unsigned char>(c) < 32 || c == 127)
                c = '?';
        return {1, ""};
    default: break;
    }
    if (enginevars[row] && m.running && safe)
        return {1, Quoted(enginevars[row], t)};
    return {};
}

Outcome SetInteger(Model &m, unsigned row, int32_t v)
{
    if (row >= PLUG_PROPERTY_COUNT)
        return {};
    if (row == ROW_RUNNING)
        return Running(m, v);
    if (row == ROW_MULTIPLE)
        return Multiple(m, static_cast<float>(v));
    if (row == ROW_AVAILVER)
        return {1, ""};
    if (enginevars[row] && m.running) {
        char value[16];
        std::snprintf(value, sizeof value, "%i", v);
        return {1, Quoted(enginevars[row], value)};
    }
    return {};
}

Outcome SetFloat(Model &m, unsigned row, float v)
{
    if (row >= PLUG_PROPERTY_COUNT)
        return {};
    if (row == ROW_RUNNING)
        return Running(m, std::isnan(v) || std::fabs(v) < 1.0f ? 0 : 1);
    if (row == ROW_MULTIPLE)
        return Multiple(m, v);
    if (row == ROW_AVAILVER)
        return {1, ""};
    if (enginevars[row] && m.running) {
        char value[64];
        std::snprintf(value, sizeof value, "%f", static_cast<double>(v));
        return {1, Quoted(enginevars[row], value)};
    }
    return {};
}

// A wide text from bytes: a byte below 128 is that character; any other
// takes the next byte too, for a character up to 0x7fff, or (0xff) one
// beyond Unicode that no locale converts.
std::wstring Wide(const std::string &bytes)
{
    std::wstring w;
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        wchar_t c = b;
        if (b >= 128 && i + 1 < bytes.size()) {
            unsigned char next = static_cast<unsigned char>(bytes[++i]);
            c = b == 0xff ? static_cast<wchar_t>(0x110000 + next)
                          : static_cast<wchar_t>(((b & 0x7f) << 8) | next);
        }
        if (c == 0)
            break;
        w += c;
    }
    return w;
}

std::string Drain(int fd)
{
    std::string got;
    char piece[4096];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n > 0) {
            got.append(piece, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            abort();
        return got;
    }
}

// The rules any command keeps, whatever the model says: one whole line, at
// most PLUG_MAX_COMMAND bytes, and a quoted value that is command-safe (so
// the quotes end only at the line's end).
void CheckLine(const std::string &sent)
{
    if (sent.empty())
        return;
    if (sent.size() > static_cast<size_t>(PLUG_MAX_COMMAND) || sent.back() != '\n' ||
        sent.find('\n') != sent.size() - 1)
        abort();
    if (sent == "quit force\n")
        return;
    size_t open = sent.find(" \"");
    if (open == std::string::npos || sent.size() < open + 4 || sent[sent.size() - 2] != '"')
        abort();
    std::string_view value(sent.data() + open + 2, sent.size() - open - 4);
    if (!CommandSafe(value))
        abort();
}

void CheckContext(PlugContext *ctx, const Model &m)
{
    if (ctx->running != (m.running ? 1 : 0) || ctx->mode != m.mode)
        abort();
    if (!std::memchr(ctx->serveraddress, 0, PLUG_TEXT_FIELD) || ctx->serveraddress != m.server)
        abort();
    if (!ctx->gamename || ctx->gamename != m.game || !GameSafe(ctx->gamename))
        abort();
    if (m.hasdata != (ctx->datadownload != nullptr) ||
        (ctx->datadownload && ctx->datadownload != m.data))
        abort();
    if (!std::memchr(ctx->splashurl, 0, PLUG_TEXT_FIELD) || ctx->splashurl != m.splash)
        abort();
    if (ctx->multipleinstances != m.multiple)
        abort();
    if (ctx->boxbgcolor != m.boxbgcolor || ctx->boxfgcolor != m.boxfgcolor ||
        ctx->boxmessage != m.boxmessage)
        abort();
    // Only a session's end sets it, and none ends here.
    if (ctx->ended != PLUG_ENDED_NONE)
        abort();
    // Kept as 0 unless above the plug-in's version (NaN stays as it is).
    float a = ctx->availableversion;
    if (!std::isnan(a) && a != 0.0f && !(a > PLUG_VERSION))
        abort();
}

// A name to look up: a row's name or engine variable in a random mix of
// letter cases, or arbitrary bytes.
std::string Name(FuzzedDataProvider &in)
{
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    if (pick >= 2 * PLUG_PROPERTY_COUNT)
        return in.ConsumeRandomLengthString(24);
    unsigned row = pick % PLUG_PROPERTY_COUNT;
    const char *key = pick >= PLUG_PROPERTY_COUNT && enginevars[row] ? enginevars[row] : names[row];
    std::string name = key;
    uint32_t cases = in.ConsumeIntegral<uint32_t>();
    for (size_t i = 0; i < name.size(); i++)
        if (cases >> (i % 32) & 1)
            name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    return name;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A log file of the target's own: the log takes only a regular file, and
    // would write to the user's own folder instead of a device.
    std::snprintf(logpath, sizeof logpath, "/dev/shm/vyrfuzz-properties-%d.log",
                  static_cast<int>(getpid()));
    std::atexit(RemoveLog);
    Con_SetLogFileForTests(logpath);
    // Wide texts convert as a host's UTF-8 locale has them.
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Model m;
    m.running = !(in.ConsumeIntegral<uint8_t>() & 1);

    int hostdata = 0;
    PlugHostHooks hooks{nullptr, Nothing};
    PlugContext *ctx = Plug_CreateContext(&hostdata, &hooks);
    int fds[2];
    if (!ctx || Sys_Pipe(fds) != 0)
        abort();
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ctx->running.store(m.running ? 1 : 0);
    ctx->pipetoengine.store(fds[1]);

    while (in.remaining_bytes() > 0) {
        uint8_t op = in.ConsumeIntegral<uint8_t>();
        unsigned index;
        if (op & 4) {
            std::string name = Name(in);
            int found = Plug_FindProp(ctx, name.c_str());
            int row = -1;
            for (int i = 0; i < PLUG_PROPERTY_COUNT && row < 0; i++) {
                const char *key = (i >= 6 && i <= 10) ? enginevars[i] : names[i];
                if (strcasecmp(key, name.c_str()) == 0)
                    row = i;
            }
            if (found != row)
                abort();
            index = static_cast<unsigned>(found);
        } else if (op & 8) {
            index = in.ConsumeIntegral<unsigned>();
        } else {
            index = in.ConsumeIntegralInRange<unsigned>(0, PLUG_PROPERTY_COUNT + 2);
        }
        if (!m.running && index == ROW_RUNNING)
            continue; // that would start a real session

        Outcome want;
        int result = 0;
        switch (op & 3) {
        case 0: {
            std::string t = in.ConsumeRandomLengthString(1100);
            t = t.substr(0, t.find('\0'));
            want = SetText(m, index, t);
            result = Plug_SetString(ctx, index, t.c_str());
            break;
        }
        case 1: {
            int32_t v = in.ConsumeIntegral<int32_t>();
            want = SetInteger(m, index, v);
            result = Plug_SetInteger(ctx, index, v);
            break;
        }
        case 2: {
            float v = std::bit_cast<float>(in.ConsumeIntegral<uint32_t>());
            want = SetFloat(m, index, v);
            result = Plug_SetFloat(ctx, index, v);
            break;
        }
        default: {
            std::wstring w = Wide(in.ConsumeRandomLengthString(1100));
            size_t needed = std::wcstombs(nullptr, w.c_str(), 0);
            if (needed != static_cast<size_t>(-1) && needed < 1024) {
                std::string t(needed, '\0');
                std::wcstombs(t.data(), w.c_str(), needed + 1);
                want = SetText(m, index, t);
            }
            result = Plug_SetWString(ctx, index, w.c_str());
            break;
        }
        }
        std::string sent = Drain(fds[0]);
        CheckLine(sent);
        if (result != want.result || sent != want.sent)
            abort();
        CheckContext(ctx, m);
    }

    Plug_DestroyContext(ctx); // closes the write end, after its "quit force"
    if (Drain(fds[0]) != "quit force\n")
        abort();
    close(fds[0]);
    return 0;
}
