// Run-time loading of shared libraries by short name.
#ifndef SYS_LIBRARY_H
#define SYS_LIBRARY_H

// One entry of a caller's symbol table: where to store the function, and the
// symbol's name. A table ends with an entry whose name (and slot) is null.
struct LibSymbol {
    void **funcptr;
    const char *name;
};

// Opens "<name>.so", or else name itself, with lazy binding and local symbols,
// and fills every slot of the table (which may be null). Returns the library
// handle, or null when neither opens (the loader's error is logged) or a
// symbol is missing (logged; the library is closed again and the slots must
// not be used). Called on the host's thread.
void *Sys_LoadLibrary(const char *name, LibSymbol *funcs) noexcept;

// Closes a library; null is ignored.
void Sys_CloseLibrary(void *lib) noexcept;

#endif
