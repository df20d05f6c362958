// The engine's argument vector, built from a context's settings, and the same
// vector as one printable line for hosts.
#ifndef CMDLINE_H
#define CMDLINE_H

#include "plugcontext.h"
#include "vyrmark.h"

// Slots of the argument vectors the library builds: Plug_GenCommandlineString
// fills all of them, the session all but a last null (PLUG_ARGV_SLOTS).
constexpr int PLUG_CMDLINE_SLOTS = 64;

// The launch target the vector was built with: the mode and the text it
// names, as the context held them then.
struct PlugTarget {
    PlugMode mode;
    char address[PLUG_TEXT_FIELD];
};

// Runs the engine lookup (engineloc.h) and, when it finds no engine and
// none on its way, begins the engine download (Update_BeginEngineDownload, in
// the lookup's hold of globalmutex); then Plug_BuildCommandline with the
// engine found. Returns what that returns; 0 (nothing stored, "Unable to
// determine what to run" logged) when the lookup finds no engine. Any
// thread that holds neither the context lock nor globalmutex; may wait for a
// finished engine download to be closed.
int Plug_GenCommandline(PlugContext *ctx, char **argv, int capacity,
                        PlugTarget *used = nullptr) noexcept;

// Stores the argument vector of the engine at the path engine in
// argv[0 .. capacity - 1]: the first capacity elements of the full vector,
// each a separate heap text the caller releases with free. No terminating
// null is written. Returns the number stored; 0 when memory for an element
// runs out (what was stored is released then). The settings are read under
// the context lock, so the caller must not hold it; page texts taken into
// the vector keep their "?" replacements in the context. With used not
// null, the target the settings named is stored there, read in the same
// hold of the lock. Any thread.
int Plug_BuildCommandline(PlugContext *ctx, const char *engine, char **argv, int capacity,
                          PlugTarget *used = nullptr) noexcept;

// A new heap argument made from text: leading bytes 1 to 32 and 128 to 255
// are skipped; a text that then starts with "+" or "-" gives "badarg";
// otherwise control bytes 1 to 31, double quotes, semicolons and a "+" or
// "-" right after a blank (a byte 1 to 32 or 128 to 255) are replaced by "?"
// in text itself and a copy from the first kept byte is returned. Null when
// memory runs out.
char *cleanarg(char *text) noexcept;

// Appends the engine's command line (Plug_GenCommandline, so an engine
// download is begun when no engine is there) to the ended text in buf (size
// bytes, cut silently at size - 1 characters): each element followed by a
// space, empty ones and ones with a space or tab in double quotes. Returns 1,
// or 0 with buf unchanged when no vector could be built or size is below 1.
// Any thread that holds neither the context lock nor globalmutex.
VYRMARK_API int Plug_GenCommandlineString(PlugContext *ctx, char *buf, int size) VYRMARK_NOEXCEPT;

#endif
