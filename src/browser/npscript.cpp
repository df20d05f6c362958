// The scriptable object: each script read or write becomes one property
// lookup and one typed operation on the instance's context.
#include "npscript.h"

#include "npbrowser.h"
#include "npface.h"
#include "plugprops.h"
#include "sys_list.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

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
PlugScriptObject *scriptobjects;

PlugScriptObject *ScriptObject(NPObject *obj)
{
    // The header is the record's first member.
    return reinterpret_cast<PlugScriptObject *>(obj);
}

// The property index a name identifier stands for, or -1 (also for an
// identifier without text). The browser's copy of the text goes back to it.
int FindProperty(PlugContext *ctx, NPIdentifier name)
{
    char *text = NPVYR_IdentifierText(name);
    if (!text)
        return -1;
    int index = Plug_FindProp(ctx, text);
    NPVYR_MemFree(text);
    return index;
}

// Holds the context lock for a scope; a null context is held as nothing.
struct ScopedContextLock {
    explicit ScopedContextLock(PlugContext *ctx) noexcept : ctx_(ctx)
    {
        Plug_LockPlugin(ctx_, 1);
    }
    ~ScopedContextLock() { Plug_LockPlugin(ctx_, 0); }
    ScopedContextLock(const ScopedContextLock &) = delete;
    ScopedContextLock &operator=(const ScopedContextLock &) = delete;
    PlugContext *const ctx_;
};

// Stores the context's text as a string in browser memory: the empty text as
// a null pointer with length 0. False when browser memory runs out.
bool StoreString(const char *text, NPVariant *result)
{
    size_t len = std::strlen(text);
    char *copy = nullptr;
    if (len > 0) {
        if (len >= UINT32_MAX)
            return false;
        copy = static_cast<char *>(NPVYR_MemAlloc(static_cast<uint32_t>(len + 1)));
        if (!copy)
            return false;
        std::memcpy(copy, text, len + 1);
    }
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = copy;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(len);
    return true;
}

bool Write(PlugContext *ctx, int index, const NPVariant *value);

// ---- The class slots. Each returns false (or null) when it cannot do its part.

// A new object with reference count 1 and context = the instance's pdata,
// linked on scriptobjects; null when memory runs out.
NPObject *npscript_allocate(NPP instance, NPClass *cls) noexcept
{
    auto *obj = static_cast<PlugScriptObject *>(std::calloc(1, sizeof(PlugScriptObject)));
    if (!obj)
        return nullptr;
    obj->header._class = cls;
    obj->header.referenceCount = 1;
    obj->context = instance ? static_cast<PlugContext *>(instance->pdata) : nullptr;
    obj->nextobject = scriptobjects;
    scriptobjects = obj;
    return &obj->header;
}

// Unlinks the object and releases its memory.
void npscript_deallocate(NPObject *obj) noexcept
{
    if (!obj)
        return;
    PlugScriptObject *self = ScriptObject(obj);
    Sys_ListUnlink(&scriptobjects, self, &PlugScriptObject::nextobject);
    std::free(self);
}

// Detaches the object from its context.
void npscript_invalidate(NPObject *obj) noexcept
{
    if (obj)
        ScriptObject(obj)->context = nullptr;
}

bool npscript_hasMethod(NPObject *, NPIdentifier) noexcept
{
    return false;
}

bool npscript_invoke(NPObject *, NPIdentifier, const NPVariant *, uint32_t, NPVariant *) noexcept
{
    return false;
}

bool npscript_invokeDefault(NPObject *, const NPVariant *, uint32_t, NPVariant *) noexcept
{
    return false;
}

// Whether the property table has the name (matched without regard to case;
// the empty name is the default property). Independent of the context.
bool npscript_hasProperty(NPObject *obj, NPIdentifier name) noexcept
{
    return FindProperty(obj ? ScriptObject(obj)->context : nullptr, name) >= 0;
}

// Reads the property under the context lock: a string (copied into browser
// memory; the empty text as a null pointer with length 0), else an Int32,
// else a Double. False for an unknown name, a property without a getter, a
// detached object, or browser memory running out.
bool npscript_getProperty(NPObject *obj, NPIdentifier name, NPVariant *result) noexcept
{
    if (!obj || !result)
        return false;
    char *text = NPVYR_IdentifierText(name);
    if (!text)
        return false;
    PlugContext *ctx = ScriptObject(obj)->context;
    bool found = false;
    {
        // From the lookup until the value is stored, so that the session
        // thread cannot replace the server text while it is copied.
        ScopedContextLock lock(ctx);
        int index = Plug_FindProp(ctx, text);
        char *string = nullptr;
        int32_t integer = 0;
        float number = 0;
        if (index < 0) {
            found = false;
        } else if (Plug_GetString(ctx, index, &string)) {
            found = string && StoreString(string, result);
            if (string)
                Plug_GotString(string);
        } else if (Plug_GetInteger(ctx, index, &integer)) {
            result->type = NPVariantType_Int32;
            result->value.intValue = integer;
            found = true;
        } else if (Plug_GetFloat(ctx, index, &number)) {
            result->type = NPVariantType_Double;
            result->value.doubleValue = static_cast<double>(number);
            found = true;
        }
    }
    NPVYR_MemFree(text);
    return found;
}

// Writes a string, Int32, Bool (1 or 0) or Double (narrowed to float) value
// through the typed setters, which take the context lock themselves. True for
// every known name and supported type, whatever the setter made of it; false
// for an unknown name or a Void, Null or Object value.
bool npscript_setProperty(NPObject *obj, NPIdentifier name, const NPVariant *value) noexcept
{
    if (!obj || !value)
        return false;
    PlugContext *ctx = ScriptObject(obj)->context;
    int index = FindProperty(ctx, name);
    if (index < 0)
        return false;
    // The setters take the context lock themselves; it is not re-entrant, so
    // none is held here. Their own results are not looked at.
    bool written = Write(ctx, index, value);
    // The face shows the page's settings (its colours, message, game and
    // target); a detached object has no face.
    if (written && ctx)
        NPFace_Redraw(static_cast<NpvyrInstance *>(ctx->hostdata));
    return written;
}

// One script value through the typed setter of its kind: false for a type
// no setter takes, or when no copy of a text can be made.
bool Write(PlugContext *ctx, int index, const NPVariant *value)
{
    switch (value->type) {
    case NPVariantType_String: {
        const NPString &string = value->value.stringValue;
        size_t len = string.UTF8Characters ? string.UTF8Length : 0;
        // Script strings carry no terminator of their own.
        auto *copy = static_cast<char *>(std::malloc(len + 1));
        if (!copy)
            return false;
        if (len > 0)
            std::memcpy(copy, string.UTF8Characters, len);
        copy[len] = 0;
        Plug_SetString(ctx, index, copy);
        std::free(copy);
        return true;
    }
    case NPVariantType_Int32:
        Plug_SetInteger(ctx, index, value->value.intValue);
        return true;
    case NPVariantType_Bool:
        Plug_SetInteger(ctx, index, value->value.boolValue ? 1 : 0);
        return true;
    case NPVariantType_Double:
        Plug_SetFloat(ctx, index, Plug_NarrowToFloat(value->value.doubleValue));
        return true;
    default:
        return false;
    }
}

bool npscript_removeProperty(NPObject *, NPIdentifier) noexcept
{
    return false;
}

// False: no list of names is offered.
bool npscript_enumerate(NPObject *, NPIdentifier **, uint32_t *) noexcept
{
    return false;
}

bool npscript_construct(NPObject *, const NPVariant *, uint32_t, NPVariant *) noexcept
{
    return false;
}

} // namespace

const NPClass npscript_class = {
    NP_CLASS_STRUCT_VERSION,
    npscript_allocate,
    npscript_deallocate,
    npscript_invalidate,
    npscript_hasMethod,
    npscript_invoke,
    npscript_invokeDefault,
    npscript_hasProperty,
    npscript_getProperty,
    npscript_setProperty,
    npscript_removeProperty,
    npscript_enumerate,
    npscript_construct,
};

void npscript_forgetcontext(PlugContext *ctx) noexcept
{
    for (PlugScriptObject *obj = scriptobjects; obj; obj = obj->nextobject)
        if (obj->context == ctx)
            obj->context = nullptr;
}
