// The property table, its handlers, the typed accessors and the host
// function table.
#include "plugprops.h"

#include "sys_linux_threads.h"
#include "sys_number.h"
#include "sys_plugvyr.h"
#include "text.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The build's date and time as the compiler saw them, "Jul 21 2016 19:58:50".
constexpr const char *plug_build = "VYR " __DATE__ " " __TIME__;
constexpr int PLUG_BUILD_LENGTH = 24;
static_assert(std::char_traits<char>::length("VYR " __DATE__ " " __TIME__) == PLUG_BUILD_LENGTH);

// Largest text Plug_SetWString converts, terminator included.
constexpr int PLUG_WIDE_TEXT_SIZE = 1024;

void ReplaceText(char **field, const char *text)
{
    std::free(*field);
    *field = Q_CopyText(text);
}

// Values quoted into a console command must not end it, end the quotes
// ("), start another command ($, ;, a newline or carriage return) or carry
// bytes the console reads as something else (tab, escape, any byte below 32).
bool CommandSafe(const char *text)
{
    for (const char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 32)
            return false;
    return !std::strpbrk(text, "$;\"");
}

// A game name is a folder name: no way out of the engine's own folders. It
// goes only into the engine's argument vector, never into quotes, so it
// keeps to its own rule (a tab there separates game names, as a space does).
bool GameSafe(const char *text)
{
    return !std::strpbrk(text, "$;\n./\\:");
}

char *pscript_property_curserver_gets(PlugContext *ctx)
{
    if (ctx->running)
        return Q_CopyText(ctx->currentserver);
    return Q_CopyText(ctx->serveraddress);
}

// The field is the one "server" fills while no engine runs and gives back,
// and a host may write what it read to a running engine: it holds only texts
// that could be sent.
void pscript_property_startserver_sets(PlugContext *ctx, const char *value)
{
    if (!CommandSafe(value))
        return;
    ctx->mode = PM_JOIN;
    Q_strncpyz(ctx->serveraddress, value, sizeof ctx->serveraddress);
}

// An engine with its input connects at once; before it has one (while the
// engine downloads or launches) the server is kept for its start, as when
// none runs.
void pscript_property_curserver_sets(PlugContext *ctx, const char *value)
{
    if (!CommandSafe(value))
        return;
    if (ctx->running && ctx->pipetoengine.load())
        Plug_ExecuteCommand(ctx, "connect \"%s\"\n", value);
    else
        pscript_property_startserver_sets(ctx, value);
}

int32_t pscript_property_running_getb(PlugContext *ctx)
{
    return ctx->running ? 1 : 0;
}

// A start while the session is ending after a stop is kept for its end, so
// a start is asked even when running still reads 1.
void pscript_property_running_setb(PlugContext *ctx, int32_t value)
{
    if (value)
        Plug_StartContext(ctx); // a refused start is not reported
    else if (ctx->running)
        Plug_StopContext(ctx, 0);
}

char *pscript_property_startserver_gets(PlugContext *ctx)
{
    return Q_CopyText(ctx->serveraddress);
}

void pscript_property_datadownload_sets(PlugContext *ctx, const char *value)
{
    ReplaceText(&ctx->datadownload, value);
}

void pscript_property_game_sets(PlugContext *ctx, const char *value)
{
    if (!GameSafe(value))
        return;
    ReplaceText(&ctx->gamename, value);
}

void pscript_property_availver_setf(PlugContext *ctx, float value)
{
    // NaN compares false either way and stays stored.
    ctx->availableversion = (std::isnan(value) || value > PLUG_VERSION) ? value : 0.0f;
}

float pscript_property_curver_getf(PlugContext *)
{
    return PLUG_VERSION;
}

float pscript_property_multi_getf(PlugContext *ctx)
{
    return ctx->multipleinstances ? 1.0f : 0.0f;
}

void pscript_property_multi_setf(PlugContext *ctx, float value)
{
    ctx->multipleinstances = (value != 0.0f && !std::isnan(value)) ? 1 : 0;
}

void pscript_property_splash_sets(PlugContext *ctx, const char *value)
{
    Q_strncpyz(ctx->splashurl, value, sizeof ctx->splashurl);
}

// Stream and map: stored for the next launch, and sent to an engine that has
// its input pipe now (whatever running says).
void SetTarget(PlugContext *ctx, const char *value, PlugMode mode)
{
    if (!CommandSafe(value))
        return;
    ctx->mode = mode;
    Q_strncpyz(ctx->serveraddress, value, sizeof ctx->serveraddress);
    Plug_SendTargetCommandTo(ctx, ctx->pipetoengine.load(), value);
}

void pscript_property_stream_sets(PlugContext *ctx, const char *value)
{
    SetTarget(ctx, value, PM_STREAM);
}

void pscript_property_map_sets(PlugContext *ctx, const char *value)
{
    SetTarget(ctx, value, PM_MAP);
}

char *pscript_property_build_gets(PlugContext *)
{
    return Q_CopyText(plug_build);
}

int32_t pscript_property_ended_geti(PlugContext *ctx)
{
    return ctx->ended.load();
}

char *pscript_property_status_gets(PlugContext *ctx)
{
    return Q_CopyText(ctx->statusmessage);
}

// The colours of the element's face; a text that is no colour keeps the
// one before. Read back as "#rrggbb", or "" for the host's own.
void SetColor(int32_t *field, const char *value)
{
    int rgb;
    if (Q_ParseColor(value, &rgb))
        *field = rgb;
}

char *ColorText(int32_t color)
{
    char text[8] = "";
    if (color != PLUG_COLOR_DEFAULT)
        Q_snprintfz(text, sizeof text, "#%06x", static_cast<unsigned>(color));
    return Q_CopyText(text);
}

void pscript_property_boxbgcolor_sets(PlugContext *ctx, const char *value)
{
    SetColor(&ctx->boxbgcolor, value);
}

char *pscript_property_boxbgcolor_gets(PlugContext *ctx)
{
    return ColorText(ctx->boxbgcolor);
}

void pscript_property_boxfgcolor_sets(PlugContext *ctx, const char *value)
{
    SetColor(&ctx->boxfgcolor, value);
}

char *pscript_property_boxfgcolor_gets(PlugContext *ctx)
{
    return ColorText(ctx->boxfgcolor);
}

// Shown in the element as it is, so no control byte may reach the screen.
void pscript_property_boxmessage_sets(PlugContext *ctx, const char *value)
{
    Q_strncpyz(ctx->boxmessage, value, sizeof ctx->boxmessage);
    for (char *p = ctx->boxmessage; *p; p++)
        if (static_cast<unsigned char>(*p) < 32 || *p == 127)
            *p = '?';
}

char *pscript_property_boxmessage_gets(PlugContext *ctx)
{
    return Q_CopyText(ctx->boxmessage);
}

// The row order is the index hosts use; it never changes.
#define TEXT_ROW(name, get, set) {name, nullptr, get, set, nullptr, nullptr, nullptr, nullptr}
#define VAR_ROW(name, var) {name, var, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}

} // namespace

constexpr PlugProperty pscript_properties[PLUG_PROPERTY_COUNT + 1] = {
    TEXT_ROW("", pscript_property_curserver_gets, pscript_property_curserver_sets),
    TEXT_ROW("server", pscript_property_curserver_gets, pscript_property_curserver_sets),
    {"running", nullptr, nullptr, nullptr, pscript_property_running_getb,
     pscript_property_running_setb, nullptr, nullptr},
    TEXT_ROW("startserver", pscript_property_startserver_gets, pscript_property_startserver_sets),
    TEXT_ROW("join", nullptr, pscript_property_curserver_sets),
    VAR_ROW("playername", "name"),
    VAR_ROW(nullptr, "skin"),
    VAR_ROW(nullptr, "team"),
    VAR_ROW(nullptr, "topcolor"),
    VAR_ROW(nullptr, "bottomcolor"),
    VAR_ROW(nullptr, "password"),
    VAR_ROW("mapsrc", "cl_download_mapsrc"),
    VAR_ROW("fullscreen", "vid_fullscreen"),
    TEXT_ROW("datadownload", nullptr, pscript_property_datadownload_sets),
    TEXT_ROW("game", nullptr, pscript_property_game_sets),
    {"availver", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     pscript_property_availver_setf},
    {"plugver", nullptr, nullptr, nullptr, nullptr, nullptr, pscript_property_curver_getf,
     nullptr},
    {"multiple", nullptr, nullptr, nullptr, nullptr, nullptr, pscript_property_multi_getf,
     pscript_property_multi_setf},
    TEXT_ROW("splash", nullptr, pscript_property_splash_sets),
    TEXT_ROW("stream", nullptr, pscript_property_stream_sets),
    TEXT_ROW("map", nullptr, pscript_property_map_sets),
    TEXT_ROW("build", pscript_property_build_gets, nullptr),
    {"ended", nullptr, nullptr, nullptr, pscript_property_ended_geti, nullptr, nullptr, nullptr},
    TEXT_ROW("status", pscript_property_status_gets, nullptr),
    TEXT_ROW("boxbgcolor", pscript_property_boxbgcolor_gets, pscript_property_boxbgcolor_sets),
    TEXT_ROW("boxfgcolor", pscript_property_boxfgcolor_gets, pscript_property_boxfgcolor_sets),
    TEXT_ROW("boxmessage", pscript_property_boxmessage_gets, pscript_property_boxmessage_sets),
    VAR_ROW(nullptr, nullptr),
};

#undef TEXT_ROW
#undef VAR_ROW

namespace {

const PlugProperty *Row(PlugContext *ctx, unsigned index)
{
    if (!ctx || index >= static_cast<unsigned>(PLUG_PROPERTY_COUNT))
        return nullptr;
    return &pscript_properties[index];
}

// Runs a handler under the context lock.
template <typename Handler, typename Value>
int CallLocked(PlugContext *ctx, Handler handler, Value value)
{
    ScopedMutex lock(ctx->mutex);
    handler(ctx, value);
    return 1;
}

// The last resort: an assignment of the row's engine variable, only to an
// engine that runs; the value is not kept for a later start.
template <typename Value>
int Forward(PlugContext *ctx, const PlugProperty *row, const char *format, Value value)
{
    if (!row->enginevar || !ctx->running)
        return 0;
    ScopedMutex lock(ctx->mutex);
    Plug_ExecuteCommand(ctx, format, row->enginevar, value);
    return 1;
}

// Float to integer for a handler of the other kind: truncated toward zero,
// NaN as 0, values out of range saturated (a plain conversion is undefined).
int32_t FloatToInt(float value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483648.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A text read as strtol reads it (leading white space, a sign, the digits
// up to the first other byte; none is 0), saturated to 32 bits.
int32_t TextToInt(const char *text)
{
    std::string_view t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
        t.remove_prefix(1);
    bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '-' || t.front() == '+'))
        t.remove_prefix(1);
    uint64_t most = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
    uint64_t magnitude = 0;
    if (Sys_ParseDecimal(t, most, SYS_NUMBER_PREFIX, &magnitude) == SYS_NUMBER_PAST_MAX)
        magnitude = most;
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                         : static_cast<int64_t>(magnitude));
}

// A text read as strtod does, narrowed to float.
float TextToFloat(const char *text)
{
    return Plug_NarrowToFloat(std::strtod(text, nullptr));
}

} // namespace

float Plug_NarrowToFloat(double value) noexcept
{
    if (value > FLT_MAX)
        return HUGE_VALF;
    if (value < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(value);
}

int Plug_FindProp(PlugContext *, const char *name) noexcept
{
    if (!name)
        return -1;
    for (int i = 0;; i++) {
        const PlugProperty &row = pscript_properties[i];
        const char *key = row.name ? row.name : row.enginevar;
        if (!key)
            return -1;
        if (Q_EqualNoCase(key, name))
            return i;
    }
}

int Plug_GetString(PlugContext *ctx, unsigned index, char **out) noexcept
{
    const PlugProperty *row = Row(ctx, index);
    if (!row || !row->getstring || !out)
        return 0;
    *out = row->getstring(ctx);
    return 1;
}

int Plug_GetInteger(PlugContext *ctx, unsigned index, int32_t *out) noexcept
{
    const PlugProperty *row = Row(ctx, index);
    if (!row || !row->getinteger || !out)
        return 0;
    *out = row->getinteger(ctx);
    return 1;
}

int Plug_GetFloat(PlugContext *ctx, unsigned index, float *out) noexcept
{
    const PlugProperty *row = Row(ctx, index);
    if (!row || !row->getfloat || !out)
        return 0;
    *out = row->getfloat(ctx);
    return 1;
}

void Plug_GotString(char *text) noexcept
{
    std::free(text);
}

int Plug_SetString(PlugContext *ctx, unsigned index, const char *value) noexcept
{
    const PlugProperty *row = Row(ctx, index);
    if (!row || !value)
        return 0;
    if (row->setstring)
        return CallLocked(ctx, row->setstring, value);
    if (row->setinteger)
        return CallLocked(ctx, row->setinteger, TextToInt(value));
    if (row->setfloat)
        return CallLocked(ctx, row->setfloat, TextToFloat(value));
    if (!row->enginevar || !ctx->running || !CommandSafe(value))
        return 0;
    return Forward(ctx, row, "%s \"%s\"\n", value);
}

int Plug_SetInteger(PlugContext *ctx, unsigned index, int32_t value) noexcept
{
    const PlugProperty *row = Row(ctx, index);
    if (!row)
        return 0;
    if (row->setinteger)
        return CallLocked(ctx, row->setinteger, value);
    if (row->setfloat)
        return CallLocked(ctx, row->setfloat, static_cast<float>(value));
    return Forward(ctx, row, "%s \"%i\"\n", value);
}

int Plug_SetFloat(PlugContext *ctx, unsigned index, float value) noexcept
{
    const PlugProperty *row = Row(ctx, index);
    if (!row)
        return 0;
    if (row->setfloat)
        return CallLocked(ctx, row->setfloat, value);
    if (row->setinteger)
        return CallLocked(ctx, row->setinteger, FloatToInt(value));
    return Forward(ctx, row, "%s \"%f\"\n", static_cast<double>(value));
}

int Plug_SetWString(PlugContext *ctx, unsigned index, const wchar_t *value) noexcept
{
    if (!value)
        return 0;
    size_t needed = std::wcstombs(nullptr, value, 0);
    if (needed == static_cast<size_t>(-1) || needed >= PLUG_WIDE_TEXT_SIZE)
        return 0;
    char text[PLUG_WIDE_TEXT_SIZE];
    if (std::wcstombs(text, value, sizeof text) == static_cast<size_t>(-1))
        return 0;
    text[needed] = 0;
    return Plug_SetString(ctx, index, text);
}
