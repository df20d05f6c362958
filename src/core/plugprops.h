// The property table through which hosts and page scripts read and write a
// context's settings by index.
//
// Threads: every operation runs on the host's thread. The getters take no
// lock: a host that reads while a session runs holds the context lock
// (Plug_LockPlugin) around the read. The setters take the context lock
// themselves, so the caller must not hold it.
#ifndef PLUGPROPS_H
#define PLUGPROPS_H

#include "plugcontext.h"
#include "vyrmark.h"

#include <cstdint>
#include <cwchar>

// One row: a name, or the engine variable it is found by; the engine variable
// that receives values no handler takes; and a handler of each kind or null.
struct PlugProperty {
    const char *name;
    const char *enginevar;
    char *(*getstring)(PlugContext *ctx); // new heap text, back through Plug_GotString
    void (*setstring)(PlugContext *ctx, const char *value);
    int32_t (*getinteger)(PlugContext *ctx);
    void (*setinteger)(PlugContext *ctx, int32_t value);
    float (*getfloat)(PlugContext *ctx);
    void (*setfloat)(PlugContext *ctx, float value);
};

// Rows 0 to 26; row 27 is the all-null terminator. Rows are only ever added
// at the end: hosts keep their indexes (vyrmark.h names the newer ones).
constexpr int PLUG_PROPERTY_COUNT = 27;
extern const PlugProperty pscript_properties[PLUG_PROPERTY_COUNT + 1];

// The plug-in version "plugver" reports and "availver" compares with, as a
// float; the number is the public header's.
constexpr float PLUG_VERSION = PLUG_VERSION_NUMBER;
static_assert(static_cast<int>(PLUG_VERSION) == PLUG_VERSION_NUMBER, "exact as a float");

// A number narrowed to float for a float handler: beyond float's range it
// becomes an infinity of its sign rather than an undefined conversion; NaN
// stays NaN, everything else rounds to the nearest float.
float Plug_NarrowToFloat(double value) noexcept;

// Index of the property whose name (or, for a row without one, engine
// variable) equals name without regard to ASCII case, or -1. ctx is unused.
int Plug_FindProp(PlugContext *ctx, const char *name) noexcept;

// Typed reads: 1 and the value stored through out, or 0 with nothing stored
// (index outside 0 to 26, null context or out, or no handler of that kind;
// there is no conversion between kinds). A text is a new heap text, null when memory
// ran out, handed back to Plug_GotString.
int Plug_GetString(PlugContext *ctx, unsigned index, char **out) noexcept;
int Plug_GetInteger(PlugContext *ctx, unsigned index, int32_t *out) noexcept;
int Plug_GetFloat(PlugContext *ctx, unsigned index, float *out) noexcept;

// Releases a text from Plug_GetString; null is ignored.
void Plug_GotString(char *text) noexcept;

// Typed writes: the row's handler of the given kind, else of another kind
// (text read as an integer or a number, integers as floats, floats truncated
// toward zero with NaN as 0 and saturation), else forwarded to a running
// engine as an assignment of the row's engine variable. Returns 1 when a
// handler ran (also when it refused the value) or the value was forwarded;
// 0 for a bad index, a null context or text, a row that cannot take the
// value, an engine that is not running, or a forwarded text with "$", ";",
// a double quote or a byte below 32 (newline, carriage return, tab...).
int Plug_SetString(PlugContext *ctx, unsigned index, const char *value) noexcept;
int Plug_SetInteger(PlugContext *ctx, unsigned index, int32_t value) noexcept;
int Plug_SetFloat(PlugContext *ctx, unsigned index, float value) noexcept;

// Converts value to the locale's multibyte text and writes it as
// Plug_SetString does. A text that does not convert, or whose conversion
// needs more than 1023 bytes, is refused with 0.
int Plug_SetWString(PlugContext *ctx, unsigned index, const wchar_t *value) noexcept;

// The host function table (PlugHostFuncs, in vyrmark.h) is filled from these
// functions at the top of the library (src/host/hostfuncs.h).
static_assert(sizeof(PlugHostFuncs) == 15 * sizeof(void (*)()), "fifteen slots, no padding");

#endif
