// The scriptable object: page scripts read and write the instance's
// properties through it. Its properties are the rows of the property table;
// it has no methods.
//
// Threads: the browser calls every slot on its main thread.
#ifndef NPSCRIPT_H
#define NPSCRIPT_H

#include "npapi.h"
#include "plugcontext.h"

// The class handed to the browser's createobject, structure version 3. Each
// object it makes names the context in its instance's pdata (several objects
// may name one context); its properties read and write that context.
extern const NPClass npscript_class;

// Detaches every object of the context, so that a script access between the
// instance's end and the browser's invalidate touches nothing released.
// Called by NPP_Destroy before the context is released.
void npscript_forgetcontext(PlugContext *ctx) noexcept;

#endif
