// The browser binding: the library's entry points. Behind them (sys_npvyr.cpp)
// are the instance callbacks they hand to the browser, the hooks handed to
// the core, and the X11/Xt hookup that starts the engine on a left click
// inside the element's window.
//
// Threads: everything here runs on the browser's main thread, the only one
// that calls browser functions; the core's status hook, which runs on a
// session thread, does nothing.
#ifndef SYS_NPVYR_H
#define SYS_NPVYR_H

#include "npapi.h"
#include "vyrmark.h"

#include <cstddef>
#include <cstdint>

// ---- Library entry points (exported) ---------------------------------------

// Creates the global lock, keeps bfuncs (the pointer, for the life of the
// library), fills pfuncs and loads the X libraries. NPERR_NO_ERROR; the error
// of NP_GetEntryPoints (also for a null table); or
// NPERR_MODULE_LOAD_FAILED_ERROR when the X libraries cannot be loaded.
VYRMARK_API NPError NP_Initialize(NPNetscapeFuncs *bfuncs, NPPluginFuncs *pfuncs) VYRMARK_NOEXCEPT;

// Fills the slots newp to setvalue and sets size to NPVYR_PLUGINFUNCS_SIZE and
// version to NPVYR_PLUGINFUNCS_VERSION. A null table, or one whose size says
// less than that, gives NPERR_INVALID_FUNCTABLE_ERROR and is left as it was.
VYRMARK_API NPError NP_GetEntryPoints(NPPluginFuncs *pfuncs) VYRMARK_NOEXCEPT;

// The three MIME types (NPVYR_MIME_DESCRIPTION); the text is the library's
// and stays valid.
VYRMARK_API const char *NP_GetMIMEDescription(void) VYRMARK_NOEXCEPT;

// Name (1) and description (2), both NPVYR_PLUGIN_NAME, stored as a pointer
// to the library's text; NPERR_INVALID_PARAM for any other variable or a null
// value. Works before NP_Initialize, as browsers call it while scanning.
VYRMARK_API NPError NP_GetValue(void *future, NPPVariable variable, void *value) VYRMARK_NOEXCEPT;

// NPERR_NO_ERROR and nothing else: the X libraries and the global lock stay,
// and so does the library (it is linked not to be unloaded, since a download
// worker may outlive the last instance).
VYRMARK_API NPError NP_Shutdown(void) VYRMARK_NOEXCEPT;

// ---- What the entry points hand out ------------------------------------------

constexpr const char *NPVYR_MIME_DESCRIPTION =
    "text/x-quaketvident:qtv:QTV Stream Description;"
    "application/x-multiviewdemo:mvd:Multiview Demo;"
    "application/x-vyrplugin:vmf:VYR Engine Plugin";
constexpr const char *NPVYR_PLUGIN_NAME = "Vyrmark";

// The plug-in table filled: the slots newp to setvalue, 60 bytes on i386 and
// 120 on x86_64. Later slots are neither filled nor required.
constexpr uint16_t NPVYR_PLUGINFUNCS_SIZE =
    static_cast<uint16_t>(offsetof(NPPluginFuncs, setvalue) + sizeof(void *));
// 0.19: npruntime scripting plus the thread-async call.
constexpr uint16_t NPVYR_PLUGINFUNCS_VERSION = 19;

#endif
