// The scriptable object: page scripts read and write the instance's
// properties through it. Its properties are the rows of the property table;
// it has no methods.
//
// Threads: the browser calls every slot on its main thread.
#ifndef NPSCRIPT_H
#define NPSCRIPT_H

#include "npapi.h"
#include "plugcontext.h"

// One object per request of the browser. The NPObject header comes first, so
// the browser sees an NPObject; several objects may name one context.
struct PlugScriptObject {
    NPObject header;          // class and reference count, kept by the browser
    PlugContext *context;     // the instance's context; null once invalidated
                              // or once its instance has ended
    PlugScriptObject *nextobject; // scriptobjects link
};

// Every object that exists, newest first, so that an ending instance can
// detach its objects before its context goes. Host's thread only.
extern PlugScriptObject *scriptobjects;

// The class handed to the browser's createobject, structure version 3.
extern const NPClass npscript_class;

// The class slots. Each returns false (or null) when it cannot do its part.

// A new object with reference count 1 and context = the instance's pdata,
// linked on scriptobjects; null when memory runs out.
NPObject *npscript_allocate(NPP instance, NPClass *cls) noexcept;
// Unlinks the object and releases its memory.
void npscript_deallocate(NPObject *obj) noexcept;
// Detaches the object from its context.
void npscript_invalidate(NPObject *obj) noexcept;
bool npscript_hasMethod(NPObject *obj, NPIdentifier name) noexcept;
bool npscript_invoke(NPObject *obj, NPIdentifier name, const NPVariant *args, uint32_t argcount,
                     NPVariant *result) noexcept;
bool npscript_invokeDefault(NPObject *obj, const NPVariant *args, uint32_t argcount,
                            NPVariant *result) noexcept;
// Whether the property table has the name (matched without regard to case;
// the empty name is the default property). Independent of the context.
bool npscript_hasProperty(NPObject *obj, NPIdentifier name) noexcept;
// Reads the property under the context lock: a string (copied into browser
// memory; the empty text as a null pointer with length 0), else an Int32,
// else a Double. False for an unknown name, a property without a getter, a
// detached object, or browser memory running out.
bool npscript_getProperty(NPObject *obj, NPIdentifier name, NPVariant *result) noexcept;
// Writes a string, Int32, Bool (1 or 0) or Double (narrowed to float) value
// through the typed setters, which take the context lock themselves. True for
// every known name and supported type, whatever the setter made of it; false
// for an unknown name or a Void, Null or Object value.
bool npscript_setProperty(NPObject *obj, NPIdentifier name, const NPVariant *value) noexcept;
bool npscript_removeProperty(NPObject *obj, NPIdentifier name) noexcept;
// False: no list of names is offered.
bool npscript_enumerate(NPObject *obj, NPIdentifier **ids, uint32_t *count) noexcept;
bool npscript_construct(NPObject *obj, const NPVariant *args, uint32_t argcount,
                        NPVariant *result) noexcept;

// Detaches every object of the context, so that a script access between the
// instance's end and the browser's invalidate touches nothing released.
// Called by NPP_Destroy before the context is released.
void npscript_forgetcontext(PlugContext *ctx) noexcept;

#endif
