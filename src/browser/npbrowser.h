// The browser's function table and the calls the plug-in makes through it:
// what the binding (sys_npvyr.cpp) and the scriptable object (npscript.cpp)
// share, so that neither needs the other's header for it.
//
// Threads: the browser's main thread, the only one that may call browser
// functions.
#ifndef NPBROWSER_H
#define NPBROWSER_H

#include "npapi.h"

#include <cstdint>

// The browser's function table from NP_Initialize, kept as the pointer; null
// before. Only NP_Initialize sets it. Slots are used only when the table's
// size holds them and they are set (NPVYR_BROWSER_HAS).
extern NPNetscapeFuncs *browserfuncs;

// Whether the browser's table holds a slot and has it set.
#define NPVYR_BROWSER_HAS(slot)                                                         \
    (browserfuncs && NP_TABLE_HAS_SLOT(browserfuncs, NPNetscapeFuncs, slot) &&        \
     browserfuncs->slot)

// Browser memory and identifiers. Each works only when the browser's table
// holds the slot; otherwise it returns null or does nothing.

// size bytes of browser memory, or null.
void *NPVYR_MemAlloc(uint32_t size) noexcept;
// Gives browser memory back; null is ignored.
void NPVYR_MemFree(void *ptr) noexcept;
// The identifier's text as a new NUL-ended copy in browser memory, which the
// caller releases with NPVYR_MemFree; null for an identifier without text.
char *NPVYR_IdentifierText(NPIdentifier id) noexcept;

#endif
