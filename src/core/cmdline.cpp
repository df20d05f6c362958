// The engine's argument vector.
#include "cmdline.h"

#include "engineloc.h"
#include "engineupdate.h"
#include "log.h"
#include "sys_linux_threads.h"
#include "text.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Tokens the tokenizer gives are at most this many bytes, terminator included.
constexpr int PLUG_TOKEN_SIZE = 256;

// The games the engine knows by a switch of its own; any other first game
// token names a base game folder.
struct GameSwitch {
    std::string_view token;
    const char *element;
};
constexpr GameSwitch game_switches[] = {
    {"", "-quake"},        {"q1", "-quake"},       {"qw", "-quake"},
    {"quake", "-quake"},   {"q2", "-q2"},          {"quake2", "-q2"},
    {"q3", "-q3"},         {"quake3", "-q3"},      {"hl", "-halflife"},
    {"halflife", "-halflife"}, {"h2", "-hexen2"},  {"hexen2", "-hexen2"},
    {"nex", "-nexuiz"},    {"nexuiz", "-nexuiz"},
};

// The vector being filled: elements past the capacity are dropped, so the
// stored vector is always a prefix of the full one.
struct ArgBuilder {
    char **argv;
    int capacity;
    int count;
    bool outofmemory;
};

void Store(ArgBuilder &b, char *element)
{
    if (!element)
        b.outofmemory = true;
    b.argv[b.count++] = element;
}

void Add(ArgBuilder &b, const char *text)
{
    if (b.count < b.capacity)
        Store(b, strdup(text));
}

// Page text: sanitised (in place too) only when it is stored.
void AddClean(ArgBuilder &b, char *text)
{
    if (b.count < b.capacity)
        Store(b, cleanarg(text));
}

const char *GameSwitchFor(const char *token)
{
    for (const GameSwitch &g : game_switches)
        if (g.token == token)
            return g.element;
    return nullptr;
}

void AddSettings(ArgBuilder &b, PlugContext *ctx)
{
    switch (ctx->mode) {
    case PM_STREAM: Add(b, "+qtvplay"); AddClean(b, ctx->serveraddress); break;
    case PM_JOIN: Add(b, "+join"); AddClean(b, ctx->serveraddress); break;
    case PM_MAP: Add(b, "+map"); AddClean(b, ctx->serveraddress); break;
    default: break;
    }

    char token[PLUG_TOKEN_SIZE];
    const char *rest = COM_ParseType(ctx->gamename, token, sizeof token);
    if (!rest) {
        Add(b, "-quake");
    } else if (const char *sw = GameSwitchFor(token)) {
        Add(b, sw);
    } else {
        Add(b, "-basegame");
        AddClean(b, token);
    }
    // Further names are extra game folders; the switches are not looked up.
    while (rest && (rest = COM_ParseType(rest, token, sizeof token))) {
        Add(b, "-addbasegame");
        AddClean(b, token);
    }

    Add(b, "-usehome");
    if (ctx->datadownload) {
        Add(b, "-manifest");
        AddClean(b, ctx->datadownload);
    }
}

} // namespace

char *cleanarg(char *text) noexcept
{
    char *start = text;
    while (*start && static_cast<signed char>(*start) <= 32)
        start++;
    if (*start == '+' || *start == '-')
        return strdup("badarg");
    // The engine joins its arguments into one line and reads a "+" or "-"
    // after a blank as a command or a switch of its own. A blank is a byte
    // the skip above passes over, as it was before its replacement.
    bool blank = false;
    for (char *p = start; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool next = static_cast<signed char>(*p) <= 32;
        if ((c >= 1 && c <= 31) || c == '"' || c == ';' || (blank && (c == '+' || c == '-')))
            *p = '?';
        blank = next;
    }
    return strdup(start);
}

int Plug_GenCommandline(PlugContext *ctx, char **argv, int capacity, PlugTarget *used) noexcept
{
    // The lookup comes first and outside the context lock: it can wait for a
    // finished download's install to end.
    char path[PLUG_PATH_SIZE] = "";
    EngineFiles files;
    if (Plug_GetEngineFiles(&files)) {
        ScopedMutex lock(globalmutex);
        // A host that asks for the command line before any engine is there
        // has it fetched, as a session would.
        if (Plug_FindEngine(&files, path, sizeof path) == ENGINE_ABSENT)
            Update_BeginEngineDownload();
    }
    if (!path[0]) {
        Con_Printf("Unable to determine what to run\n");
        return 0;
    }
    return Plug_BuildCommandline(ctx, path, argv, capacity, used);
}

int Plug_BuildCommandline(PlugContext *ctx, const char *engine, char **argv, int capacity,
                          PlugTarget *used) noexcept
{
    ArgBuilder b{argv, capacity, 0, false};
    Add(b, engine);
    Add(b, "-autoupdate");
    Add(b, "-plugin");
    {
        // The setters replace gamename and datadownload under this lock; the
        // vector is built from one consistent view of the settings.
        ScopedMutex lock(ctx->mutex);
        AddSettings(b, ctx);
        if (used) {
            used->mode = ctx->mode;
            Q_strncpyz(used->address, ctx->serveraddress, sizeof used->address);
        }
    }
    if (b.outofmemory) {
        for (int i = 0; i < b.count; i++)
            std::free(argv[i]);
        Con_Printf("Out of memory building the engine's command line\n");
        return 0;
    }
    return b.count;
}

int Plug_GenCommandlineString(PlugContext *ctx, char *buf, int size) noexcept
{
    if (!ctx || !buf || size < 1)
        return 0;
    char *argv[PLUG_CMDLINE_SLOTS];
    int count = Plug_GenCommandline(ctx, argv, PLUG_CMDLINE_SLOTS);
    if (count == 0)
        return 0;

    auto append = [buf, size](const char *text) {
        size_t last = static_cast<size_t>(size) - 1;
        size_t len = strnlen(buf, last);
        size_t n = strnlen(text, last - len);
        std::memcpy(buf + len, text, n);
        buf[len + n] = 0;
        buf[size - 1] = 0;
    };
    for (int i = 0; i < count; i++) {
        const char *arg = argv[i];
        bool quote = !arg[0] || std::strpbrk(arg, " \t");
        if (quote)
            append("\"");
        append(arg);
        if (quote)
            append("\"");
        append(" ");
        std::free(argv[i]);
    }
    return 1;
}
