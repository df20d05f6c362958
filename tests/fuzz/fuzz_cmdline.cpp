// Builds the engine's argument vector and its printable line from a context
// with arbitrary game, server and data-download texts, with arbitrary
// capacities and line sizes, and checks them against the vector worked out
// from the settings: page texts sanitised (no "+" or "-" behind a blank
// either), the vector cut as a prefix, the line ended inside its buffer,
// everything released.
//
// The engine lookup finds any file at $HOME/.vyr/curtestgl, so HOME is a
// folder of this process's own with an empty file there, and the download
// settings point nowhere, so no lookup can start one.
//
// Input (taken by FuzzedDataProvider): how the texts are set (through the
// setters, or directly under the context lock, any mode value and a null
// game text included), the capacity (-2 to 70), the line's size (-1 to
// 2100) and the text already in it, then the game, server and data-download
// texts.
#include "cmdline.h"
#include "log.h"
#include "plugcontext.h"
#include "plugprops.h"
#include "sys_linux_threads.h"
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

char home[64];
std::string enginepath;

void RemoveHome()
{
    unlink(enginepath.c_str());
    rmdir((std::string(home) + "/.vyr").c_str());
    rmdir(home);
}

void Nothing(void *) {}

// The argument a page text becomes, as the builder must make it.
std::string Clean(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && static_cast<signed char>(text[at]) <= 32)
        at++;
    std::string arg(text.substr(at));
    if (!arg.empty() && (arg[0] == '+' || arg[0] == '-'))
        return "badarg";
    std::string out = arg;
    for (size_t i = 0; i < arg.size(); i++) {
        char c = arg[i];
        bool afterblank = i > 0 && static_cast<signed char>(arg[i - 1]) <= 32;
        if ((c >= 1 && c <= 31) || c == '"' || c == ';' || (afterblank && (c == '+' || c == '-')))
            out[i] = '?';
    }
    return out;
}

// What a page text holds once an argument was made from it in place.
std::string CleanedInPlace(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && static_cast<signed char>(text[at]) <= 32)
        at++;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        return std::string(text);
    return std::string(text.substr(0, at)) + Clean(text.substr(at));
}

const char *GameSwitch(const std::string &token)
{
    static const char *const table[][2] = {
        {"", "-quake"},          {"q1", "-quake"},     {"qw", "-quake"},    {"quake", "-quake"},
        {"q2", "-q2"},           {"quake2", "-q2"},    {"q3", "-q3"},       {"quake3", "-q3"},
        {"hl", "-halflife"},     {"halflife", "-halflife"}, {"h2", "-hexen2"},
        {"hexen2", "-hexen2"},   {"nex", "-nexuiz"},   {"nexuiz", "-nexuiz"},
    };
    for (const auto &row : table)
        if (token == row[0])
            return row[1];
    return nullptr;
}

// The settings the builder reads, copied before it runs.
struct Settings {
    int32_t mode;
    std::string server;
    bool hasgame;
    std::string game;
    bool hasdata;
    std::string data;
};

// The whole vector, with a flag per element saying whether it came from a
// page text.
struct Element {
    std::string text;
    bool page;
};

std::vector<Element> Expect(const Settings &s)
{
    std::vector<Element> v = {{enginepath, false}, {"-autoupdate", false}, {"-plugin", false}};
    const char *target = s.mode == PM_STREAM ? "+qtvplay"
                         : s.mode == PM_JOIN ? "+join"
                         : s.mode == PM_MAP  ? "+map"
                                             : nullptr;
    if (target) {
        v.push_back({target, false});
        v.push_back({Clean(s.server), true});
    }
    char token[256];
    const char *rest = COM_ParseType(s.hasgame ? s.game.c_str() : nullptr, token, sizeof token);
    if (!rest) {
        v.push_back({"-quake", false});
    } else if (const char *sw = GameSwitch(token)) {
        v.push_back({sw, false});
    } else {
        v.push_back({"-basegame", false});
        v.push_back({Clean(token), true});
    }
    while (rest && (rest = COM_ParseType(rest, token, sizeof token))) {
        v.push_back({"-addbasegame", false});
        v.push_back({Clean(token), true});
    }
    v.push_back({"-usehome", false});
    if (s.hasdata) {
        v.push_back({"-manifest", false});
        v.push_back({Clean(s.data), true});
    }
    return v;
}

// The rules every page argument keeps, whatever the model says.
void CheckPageArgument(const char *arg)
{
    if ((arg[0] == '+' || arg[0] == '-') && std::strcmp(arg, "badarg") != 0)
        abort();
    if (arg[0] && static_cast<signed char>(arg[0]) <= 32)
        abort();
    for (const char *p = arg; *p; p++) {
        if ((*p >= 1 && *p <= 31) || *p == '"' || *p == ';')
            abort();
        // No command or switch of its own once the engine joins the line.
        if ((*p == '+' || *p == '-') && p > arg && static_cast<signed char>(p[-1]) <= 32)
            abort();
    }
}

std::string Line(const std::vector<Element> &v, size_t count)
{
    std::string line;
    for (size_t i = 0; i < count && i < v.size(); i++) {
        const std::string &e = v[i].text;
        bool quote = e.empty() || e.find_first_of(" \t") != std::string::npos;
        line += quote ? "\"" + e + "\" " : e + " ";
    }
    return line;
}

// A text as the C string it becomes: cut at its first NUL byte.
std::string CString(const std::string &text)
{
    return text.substr(0, text.find('\0'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::snprintf(home, sizeof home, "/tmp/vyrfuzz-cmdline-XXXXXX");
    if (!mkdtemp(home))
        abort();
    std::string folder = std::string(home) + "/.vyr";
    enginepath = folder + "/curtestgl";
    if (mkdir(folder.c_str(), 0700) != 0)
        abort();
    FILE *engine = std::fopen(enginepath.c_str(), "w");
    if (!engine)
        abort();
    std::fclose(engine);
    std::atexit(RemoveHome);
    setenv("HOME", home, 1);
    setenv("VYR_ENGINE_URL", "none:", 1);
    setenv("VYR_ENGINE_SHA256", "", 1);
    Con_SetLogFileForTests("/dev/null");
    Plug_CreateGlobalLock(); // the lookup takes globalmutex
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    int32_t mode = in.ConsumeIntegral<int32_t>();
    int capacity = in.ConsumeIntegralInRange<int>(-2, 70);
    int linesize = in.ConsumeIntegralInRange<int>(-1, 2100);
    std::string before = CString(in.ConsumeRandomLengthString(64));
    std::string game = in.ConsumeRandomLengthString(1200);
    std::string server = in.ConsumeRandomLengthString(400);
    std::string dd = in.ConsumeRandomLengthString(400);

    int hostdata = 0;
    PlugHostHooks hooks{nullptr, Nothing};
    PlugContext *ctx = Plug_CreateContext(&hostdata, &hooks);
    if (!ctx)
        abort();

    if (how & 2) {
        // Through the setters, as a page sets them (refused texts change
        // nothing).
        static const char *const targets[] = {"server", "stream", "map", "startserver"};
        const char *target = targets[static_cast<uint32_t>(mode) % 4];
        if (how & 4)
            Plug_SetString(ctx, static_cast<unsigned>(Plug_FindProp(ctx, target)), server.c_str());
        Plug_SetString(ctx, static_cast<unsigned>(Plug_FindProp(ctx, "game")), game.c_str());
        if (how & 8)
            Plug_SetString(ctx, static_cast<unsigned>(Plug_FindProp(ctx, "datadownload")),
                           dd.c_str());
    } else {
        // Directly, with what no setter lets through.
        Plug_LockPlugin(ctx, 1);
        ctx->mode = static_cast<PlugMode>(how & 4 ? mode : mode % 6);
        Q_strncpyz(ctx->serveraddress, server.c_str(), sizeof ctx->serveraddress);
        std::free(ctx->gamename);
        ctx->gamename = how & 16 ? nullptr : strdup(game.c_str());
        if (how & 8)
            ctx->datadownload = strdup(dd.c_str());
        Plug_LockPlugin(ctx, 0);
    }

    Settings s{ctx->mode,
               ctx->serveraddress,
               ctx->gamename != nullptr,
               ctx->gamename ? ctx->gamename : "",
               ctx->datadownload != nullptr,
               ctx->datadownload ? ctx->datadownload : ""};
    std::vector<Element> want = Expect(s);

    // The whole vector: each element as worked out, every page text within
    // the rules, and the page texts keep their replacements.
    size_t room = want.size() + 4;
    char **full = static_cast<char **>(std::calloc(room, sizeof(char *)));
    int count = Plug_GenCommandline(ctx, full, static_cast<int>(room));
    if (count != static_cast<int>(want.size()))
        abort();
    for (int i = 0; i < count; i++) {
        if (!full[i] || want[i].text != full[i])
            abort();
        if (want[i].page)
            CheckPageArgument(full[i]);
        else if (i > 0 && full[i][0] != '-' && full[i][0] != '+')
            abort(); // the builder's own switches
    }
    for (size_t i = static_cast<size_t>(count); i < room; i++)
        if (full[i])
            abort(); // nothing written past the last element
    if (s.mode == PM_STREAM || s.mode == PM_JOIN || s.mode == PM_MAP) {
        if (ctx->serveraddress != CleanedInPlace(s.server))
            abort();
    } else if (ctx->serveraddress != s.server) {
        abort();
    }
    if (s.hasdata && ctx->datadownload != CleanedInPlace(s.data))
        abort();
    if (s.hasgame && ctx->gamename != s.game)
        abort(); // the game text is only read

    // A cut vector is the first capacity elements, in exactly that many slots.
    size_t slots = capacity > 0 ? static_cast<size_t>(capacity) : 1;
    char **argv = static_cast<char **>(std::calloc(slots, sizeof(char *)));
    int cut = Plug_GenCommandline(ctx, argv, capacity);
    if (cut != std::max(0, std::min(capacity, count)))
        abort();
    if (capacity <= 0 && argv[0])
        abort();
    for (int i = 0; i < cut; i++) {
        if (std::strcmp(argv[i], full[i]) != 0)
            abort();
        std::free(argv[i]);
    }
    std::free(argv);
    for (int i = 0; i < count; i++)
        std::free(full[i]);
    std::free(full);

    // The printable line, appended to the text already there and cut at
    // size - 1 characters; nothing at all when the size leaves no room.
    size_t bytes = linesize > 0 ? static_cast<size_t>(linesize) : 1;
    char *buf = static_cast<char *>(std::malloc(bytes));
    if (linesize > 0)
        before.resize(std::min(before.size(), bytes - 1));
    else
        before = "x";
    std::memcpy(buf, before.c_str(), std::min(before.size() + 1, bytes));
    int made = Plug_GenCommandlineString(ctx, buf, linesize);
    if (linesize < 1) {
        if (made != 0 || buf[0] != 'x')
            abort();
    } else {
        if (made != 1 || !std::memchr(buf, 0, bytes))
            abort();
        std::string line = (before + Line(want, PLUG_CMDLINE_SLOTS)).substr(0, bytes - 1);
        if (line != buf)
            abort();
    }
    std::free(buf);
    Plug_DestroyContext(ctx);
    return 0;
}
