// The calls into the browser's function table.
#include "npbrowser.h"

NPNetscapeFuncs *browserfuncs;

void *NPVYR_MemAlloc(uint32_t size) noexcept
{
    // A missing slot looks like exhausted memory, so StoreString needs just one null test.
    return NPVYR_BROWSER_HAS(memalloc) ? browserfuncs->memalloc(size) : nullptr;
}

void NPVYR_MemFree(void *ptr) noexcept
{
    if (ptr && NPVYR_BROWSER_HAS(memfree))
        browserfuncs->memfree(ptr);
}

char *NPVYR_IdentifierText(NPIdentifier id) noexcept
{
    // Without the slot, FindProperty gets null and answers -1, as for an unknown name.
    return NPVYR_BROWSER_HAS(utf8fromidentifier) ? browserfuncs->utf8fromidentifier(id) : nullptr;
}
