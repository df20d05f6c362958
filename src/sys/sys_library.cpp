// Run-time loading of shared libraries by short name.
#include "sys_library.h"

#include "log.h"
#include "text.h"

#include <cstring>
#include <dlfcn.h>

void *Sys_LoadLibrary(const char *name, LibSymbol *funcs) noexcept
{
    char path[1024];
    Q_snprintfz(path, sizeof path, "%s.so", name);
    void *lib = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!lib)
        lib = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
        // Only the second attempt's error is reported.
        const char *err = dlerror();
        Con_Printf("%s\n", err ? err : "unknown loader error");
        return nullptr;
    }
    if (!funcs)
        return lib;
    for (LibSymbol *entry = funcs; entry->name; entry++) {
        void *sym = dlsym(lib, entry->name);
        // The slot is the caller's function-pointer variable.
        std::memcpy(entry->funcptr, &sym, sizeof sym);
        if (!sym) {
            Con_Printf("Unable to find symbol \"%s\" in \"%s\"\n", entry->name, name);
            dlclose(lib);
            return nullptr;
        }
    }
    return lib;
}

void Sys_CloseLibrary(void *lib) noexcept
{
    if (lib)
        dlclose(lib);
}
