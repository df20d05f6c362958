// The host function table: the one door into the library besides the browser
// entry points. Plug_GetFuncs, its exported name, is declared in vyrmark.h.
#ifndef HOSTFUNCS_H
#define HOSTFUNCS_H

#include "vyrmark.h"

// The table of version 1: the context, session and property operations in the
// order vyrmark.h fixes.
extern const PlugHostFuncs exportedplugfuncs_1;

#endif
