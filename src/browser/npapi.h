// The browser plug-in interface on Linux/X11: the types, constants and
// structures the binding and the test browser share, laid out exactly as
// browsers lay them out on i386 and on x86_64.
//
// Every structure is checked below, field by field, against the offsets and
// sizes of both architectures. Build without -malign-double: it moves the
// NPVariant union on i386 and breaks the layout (the checks catch it).
// Compiles as C too.
#ifndef NPAPI_H
#define NPAPI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Basic types ----------------------------------------------------------

typedef int16_t NPError;       // result code of most calls (NPERR_*)
// Same underlying type as NPError, so the compiler accepts one for the other; NPRES_NETWORK_ERR
// and NPERR_GENERIC_ERROR are both 1, and only the declared type tells which list a value belongs
// to.
typedef int16_t NPReason;      // why a stream or URL request ended (NPRES_*)
typedef unsigned char NPBool;  // one byte: never store an int through an NPBool *
typedef char NPUTF8;           // one byte of UTF-8 text
// Pointer to non-const char, so C++ code has to cast or copy a string literal before passing it as
// a MIME type.
typedef char *NPMIMEType;
typedef void *NPIdentifier;    // the browser's; compare with ==, never free

// One plug-in instance. pdata is the plug-in's own, ndata the browser's.
typedef struct NPP_t {
    // Both sides hold the same NPP_t through the NPP pointer, so a call that gets an instance can
    // reach the plug-in's state through pdata without a global lookup.
    void *pdata;
    void *ndata;
} NPP_t;
typedef NPP_t *NPP;

// ---- Constants ------------------------------------------------------------

enum {
    // Zero is success here, the opposite sense of the scripting calls below, which return bool and
    // report success with true. Testing one kind of result like the other inverts the outcome.
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INVALID_PLUGIN_ERROR = 6,
    NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
    NPERR_INVALID_PARAM = 9,
    NPERR_INVALID_URL = 10,
    NPERR_FILE_NOT_FOUND = 11,
    NPERR_NO_DATA = 12,
    NPERR_STREAM_NOT_SEEKABLE = 13,
    NPERR_TIME_RANGE_NOT_SUPPORTED = 14,
    NPERR_MALFORMED_SITE = 15,
};

enum {
    NPRES_DONE = 0,
    NPRES_NETWORK_ERR = 1,
    NPRES_USER_BREAK = 2,
};

// NPP_New modes.
enum {
    // Passed in the uint16_t mode argument of newp.
    NP_EMBED = 1,
    NP_FULL = 2,
};

// Stream types (*stype of NPP_NewStream).
enum {
    // The constants are ints but stype points to a uint16_t: write exactly two bytes, since
    // storing an int through a cast pointer would overwrite its neighbour.
    NP_NORMAL = 1,
    NP_SEEK = 2,
    NP_ASFILE = 3,
    NP_ASFILEONLY = 4,
};

// Unix browsers built with GCC or clang OR this into the selectors that once
// carried C++ interface pointers; only the masked numbers are recognised.
#define NP_ABI_MASK 0x10000000

// Table versions are (major << 8) | minor; the major number is 0.
enum {
    // As the major number is 0, the whole version field compares directly with these: minor 19 is
    // (0 << 8) | 19 = 19. A sufficient version does not prove that a slot lies within the table's
    // size, so the slot test is still needed.
    NPVERS_HAS_NOTIFICATION = 9,
    NPVERS_HAS_NPRUNTIME_SCRIPTING = 14,
    NPVERS_HAS_PLUGIN_THREAD_ASYNC_CALL = 19,
};

// What NPP_GetValue / NP_GetValue are asked for.
typedef enum {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    // The type behind the void *value depends on the selector and the compiler cannot check it.
    // For the Bool selectors NPP_GetValue writes one NPBool through the pointer, whereas
    // NPN_SetValue takes the truth value in the pointer itself.
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVjavaClass = 5,
    NPPVpluginWindowSize = 6,
    NPPVpluginTimerInterval = 7,
    // 10 | 0x10000000 gives 0x1000000A; a switch on the bare number 10 would miss this request.
    NPPVpluginScriptableInstance = 10 | NP_ABI_MASK,
    NPPVpluginScriptableIID = 11,
    NPPVjavascriptPushCallerBool = 12,
    NPPVpluginKeepLibraryInMemory = 13,
    NPPVpluginNeedsXEmbed = 14,
    // Carries no mask, because it yields an NPObject * and not a C++ interface. The caller
    // receives a counted reference, so a plug-in that keeps its own pointer retains the object
    // before handing it out.
    NPPVpluginScriptableNPObject = 15,
    NPPVformValue = 16,
    NPPVpluginDrawingModel = 1000,
} NPPVariable;

// What NPN_GetValue is asked for (and NPP_SetValue is told).
typedef enum {
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVasdEnabledBool = 5,
    NPNVisOfflineBool = 6,
    // 13 | 0x10000000 gives 0x1000000D. The value still fits in the four bytes that the size check
    // on NPNVariable requires.
    NPNVToolkit = 13 | NP_ABI_MASK,
    NPNVSupportsXEmbedBool = 14,
    // 15 is also NPPVpluginScriptableNPObject. The lists are separate number spaces, so the
    // function's parameter type decides the meaning: NPP_GetValue and NPN_SetValue take
    // NPPVariable, NPN_GetValue and NPP_SetValue take NPNVariable.
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17,
    NPNVprivateModeBool = 18,
} NPNVariable;

// What NPN_GetValueForURL is asked for.
typedef enum {
    NPNURLVCookie = 501,
    NPNURLVProxy = 502,
} NPNURLVariable;

// ---- Small structures -----------------------------------------------------

// The order is top, left, bottom, right; there is no width or height.
typedef struct NPRect {
    // Width is right - left and height is bottom - top: top 10, left 20, bottom 110, right 220 is
    // 200 wide and 100 high. The fields are unsigned 16-bit, so clamp to 0..65535 before storing;
    // -1 would become 65535 and 70000 would become 4464.
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef struct NPSavedData {
    // A signed byte count for buf. The block leaves through the save argument of NPP_Destroy and
    // returns in the saved argument of a later NPP_New, so its contents must make sense without
    // pointers into the old instance.
    int32_t len;
    void *buf;
} NPSavedData;

typedef struct NPStream {
    // The same split as in NPP_t, but per stream: pdata is for the plug-in, ndata for the browser.
    void *pdata;
    void *ndata;
    const char *url;
    // The expected length in bytes, 0 when the browser does not know it. Treat it as a hint for
    // sizing buffers and take the end of the data from NPP_DestroyStream.
    uint32_t end;
    uint32_t lastmodified;
    // The pointer given to geturlnotify or posturlnotify, which ties the stream to the request
    // that caused it; the same pointer comes back in NPP_URLNotify.
    void *notifyData;
    const char *headers;
} NPStream;

typedef struct NPByteRange {
    // Signed, unlike length: a negative offset counts back from the end of the stream.
    int32_t offset;
    uint32_t length;
    // Singly linked; a null next ends the list that requestread walks.
    struct NPByteRange *next;
} NPByteRange;

typedef struct NPPrint NPPrint; // never looked into

// ---- Window ---------------------------------------------------------------

typedef enum {
    // Window means the instance has an X window of its own to draw in. Drawable means it is
    // windowless and paints when an event arrives through NPP_HandleEvent.
    NPWindowTypeWindow = 1,
    NPWindowTypeDrawable = 2,
} NPWindowType;

// The instance's area. On X11 window holds the X Window id in a pointer-sized
// field (convert through uintptr_t); ws_info points at an
// NPSetWindowCallbackStruct. The browser owns both until the next
// NPP_SetWindow or the instance's end; the plug-in copies what it keeps.
typedef struct NPWindow {
    void *window;
    int32_t x;           // relative to the page, negative when scrolled
    int32_t y;
    uint32_t width;
    uint32_t height;
    // Holds 16-bit edges although the sizes above are 32-bit, so values copied from width or
    // height need clamping first.
    NPRect clipRect;
    void *ws_info;
    // Four bytes at the end of the structure; on x86_64 another four of padding follow, which
    // takes the size from 44 to 48.
    NPWindowType type;
} NPWindow;

enum {
    NP_SETWINDOW = 1,
    NP_PRINT = 2,
};

// The X data of a window. display is an X Display *, visual a Visual *,
// colormap an X Colormap (an XID, so unsigned long).
typedef struct NPSetWindowCallbackStruct {
    int32_t type;        // always NP_SETWINDOW
    void *display;
    void *visual;
    // Has to be as wide as the architecture's long, 4 or 8 bytes. With a uint32_t here depth would
    // move from offset 32 to 28 on x86_64.
    unsigned long colormap;
    unsigned int depth;
} NPSetWindowCallbackStruct;

// ---- Scripting (npruntime) -------------------------------------------------

typedef struct NPObject NPObject;
// Declared ahead of their bodies because the two refer to each other: the class's function
// pointers take an NPObject *, and an object's header points at its NPClass.
typedef struct NPClass NPClass;

// Bytes, not characters; not NUL-terminated.
typedef struct NPString {
    // Read exactly UTF8Length bytes; strlen could run past the end. To get a C string, allocate
    // UTF8Length + 1 bytes, copy and add the NUL. A single e with an acute accent counts as 2.
    const NPUTF8 *UTF8Characters;
    uint32_t UTF8Length;
} NPString;

typedef enum {
    // The type picks the union member that may be read; Void and Null use none of them. As Void is
    // 0, a zero-filled NPVariant is a valid Void.
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    // A script number may arrive as Int32 or as Double, whatever its value looks like, so code
    // that wants a number should accept both types.
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
} NPVariantType;

// A script value. A String handed to the browser lives in memory from the
// browser's memalloc; the browser releases it with the value.
typedef struct NPVariant {
    NPVariantType type;
    // The largest members set the size: 8 bytes on i386, and 16 on x86_64, where NPString is a
    // pointer, a length and padding. With the type in front that makes 12 and 24 bytes.
    union {
        // Writes only one byte of the union and leaves the others as they were, so reading
        // intValue from a Bool variant gives garbage.
        bool boolValue;
        int32_t intValue;
        double doubleValue; // double, never double_t
        NPString stringValue;
        // A counted reference: releasing the variant drops one count. An object stored in a result
        // must therefore be retained for the receiver first.
        NPObject *objectValue;
    } value;
} NPVariant;

// Runs inside the browser's createobject and returns the raw block; the header fields are filled
// in after it returns, so it cannot rely on them.
typedef NPObject *(*NPAllocateFunctionPtr)(NPP npp, NPClass *aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject *npobj);
// Called when the instance goes away while references to the object may remain. The object has to
// survive until deallocate but must drop its use of the instance.
typedef void (*NPInvalidateFunctionPtr)(NPObject *npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject *npobj, NPIdentifier name);
// args is an array of argCount variants owned by the caller. Compare argCount with the index
// before reading, because a script may pass fewer arguments than expected, or none. The callee
// fills result before returning true.
typedef bool (*NPInvokeFunctionPtr)(NPObject *npobj, NPIdentifier name, const NPVariant *args,
                                    uint32_t argCount, NPVariant *result);
// Has no name argument because the object itself is called as a function.
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject *npobj, const NPVariant *args,
                                           uint32_t argCount, NPVariant *result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name, NPVariant *result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name,
                                         const NPVariant *value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
// On success the callee stores an array of *count identifiers, allocated with the browser's
// memalloc. The caller frees the array with memfree but not the identifiers in it.
typedef bool (*NPEnumerationFunctionPtr)(NPObject *npobj, NPIdentifier **value,
                                         uint32_t *count);
typedef bool (*NPConstructFunctionPtr)(NPObject *npobj, const NPVariant *args,
                                       uint32_t argCount, NPVariant *result);

// The browser reads enumerate from structVersion 2 on and construct from 3.
#define NP_CLASS_STRUCT_VERSION 3

struct NPClass {
    // Tells the browser how far it may read. With 2 it stops after enumerate, at byte 48 on i386
    // or 96 on x86_64; with 3 it also reads construct, up to byte 52 or 104.
    uint32_t structVersion;
    // Must match deallocate: a block from new or a private pool cannot be left to the browser's
    // own free, so supplying one usually means supplying both.
    NPAllocateFunctionPtr allocate;       // null: the browser mallocs an NPObject
    NPDeallocateFunctionPtr deallocate;   // null: the browser frees it
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The header of every script object; a class may allocate a larger block that
// starts with it. The browser's createobject sets both fields.
struct NPObject {
    // Also serves as a type tag: before casting an NPObject * to a larger structure, compare
    // _class with the address of the class that allocates it, since a script can pass in foreign
    // objects.
    NPClass *_class;
    // Changed through retainobject and releaseobject. An object starts at 1 from createobject, and
    // the release that brings it to 0 leads to deallocate.
    uint32_t referenceCount;
};

// ---- The plug-in's table, filled by the plug-in ----------------------------

typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode,
                                  int16_t argc, char *argn[], char *argv[],
                                  NPSavedData *saved);
// save is an out parameter; after the call instance is no longer valid, so timers and queued
// callbacks that hold it have to be stopped by then.
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData **save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow *window);
// stype is an out parameter through which the plug-in picks one of the NP_NORMAL to NP_ASFILEONLY
// modes for this stream.
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream *stream,
                                        NPBool seekable, uint16_t *stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream *stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream *stream, const char *fname);
// Says how many bytes the plug-in can take now, and so works as flow control for the NPP_Write
// calls that follow.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream *stream);
// Returns the number of bytes consumed; a negative result makes the browser abort the stream.
// offset is a signed 32-bit value, so positions above 2147483647 cannot be expressed.
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream *stream, int32_t offset, int32_t len,
                                    void *buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint *platformPrint);
// On X11 event points to an XEvent. A nonzero result means the plug-in handled it.
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void *event);
// Ends a request made with geturlnotify or posturlnotify. reason is an NPRES_ value, and
// notifyData is the request's own pointer, which can be freed here if it was allocated for that
// request.
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char *url, NPReason reason,
                                     void *notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void *value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void *value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, int direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char *url, int32_t status,
                                         void *notifyData);
// Takes no instance, so it can only work on state shared by the whole library and must cope with
// no instance being alive.
typedef NPError (*NPP_ClearSiteDataPtr)(const char *site, uint64_t flags, uint64_t maxAge);
// Returns a null-terminated array of strings. The array and the strings come from the browser's
// memalloc because the browser frees them.
typedef char **(*NPP_GetSitesWithDataPtr)(void);

// The browser sets size before the call; the plug-in writes no slot whose end
// lies past it.
typedef struct NPPluginFuncs {
    // On x86_64 the full table is 160 bytes. If the browser announces 144, urlredirectnotify at
    // 136 still fits (136 + 8 = 144), but clearsitedata at 144 does not and must be left
    // untouched.
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // Holds its place in the table: without it getvalue and the slots after it would move up by
    // one pointer, and the browser would call the wrong functions.
    void *javaClass; // a data pointer, always null
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPP_GotFocusPtr gotfocus;
    NPP_LostFocusPtr lostfocus;
    NPP_URLRedirectNotifyPtr urlredirectnotify;
    NPP_ClearSiteDataPtr clearsitedata;
    NPP_GetSitesWithDataPtr getsiteswithdata;
} NPPluginFuncs;

// ---- The browser's table, read-only for the plug-in ------------------------

typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char *url, const char *window);
// With file true, buf names a file whose contents are posted; with file false, buf holds the len
// bytes themselves.
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char *url, const char *window,
                                      uint32_t len, const char *buf, NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream *stream, NPByteRange *rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char *window,
                                        NPStream **stream);
// Sends data from the plug-in to the browser, the reverse of NPP_Write, and has no offset because
// the data is appended in order.
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream *stream, int32_t len, void *buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream *stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char *message);
typedef const char *(*NPN_UserAgentProcPtr)(NPP instance);
// size is 32 bits wide: a 64-bit count of 4294967312 would be cut to 16, so check the range first.
// The result may be null.
typedef void *(*NPN_MemAllocProcPtr)(uint32_t size);
// Frees blocks from memalloc. Mixing it with malloc and free is unsafe because the browser may use
// another allocator.
typedef void (*NPN_MemFreeProcPtr)(void *ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void *(*NPN_GetJavaEnvProcPtr)(void);
typedef void *(*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char *url, const char *target,
                                           void *notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char *url, const char *target,
                                            uint32_t len, const char *buf, NPBool file,
                                            void *notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void *value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void *value);
// Expects edges in the NPRect order, not a position with a width and height.
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect *rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, void *region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
// The same name yields the same identifier, which is what makes comparison with == valid and lets
// a class look its names up once.
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8 *name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8 **names, int32_t nameCount,
                                                NPIdentifier *identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
// An identifier stands for either a string or an integer; ask this before choosing
// utf8fromidentifier or intfromidentifier.
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// Returns a fresh copy that the caller releases with memfree.
typedef NPUTF8 *(*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject *(*NPN_CreateObjectProcPtr)(NPP npp, NPClass *aClass);
typedef NPObject *(*NPN_RetainObjectProcPtr)(NPObject *obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject *obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject *obj, NPIdentifier methodName,
                                  const NPVariant *args, uint32_t argCount, NPVariant *result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject *obj, const NPVariant *args,
                                         uint32_t argCount, NPVariant *result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject *obj, NPString *script,
                                    NPVariant *result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName,
                                       NPVariant *result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName,
                                       const NPVariant *value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
// Releases the string or object a variant holds, not the NPVariant structure. Use it on results
// received from the browser, not on the args of a call, which belong to the caller.
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant *variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject *obj, const NPUTF8 *message);
// Each push needs a matching pop on the same instance, on error paths too, or the popup setting
// outlives the work it was meant for.
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject *obj, NPIdentifier **identifier,
                                     uint32_t *count);
// The call meant for other threads: it queues func to run with userData on the browser's main
// thread, where the rest of this table may be used. userData has to stay valid until then.
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void *),
                                                 void *userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject *obj, const NPVariant *args,
                                     uint32_t argCount, NPVariant *result);
// On success *value is a block of *len bytes from the browser's allocator; go by len and release
// it with memfree.
typedef NPError (*NPN_GetValueForURLProcPtr)(NPP npp, NPNURLVariable variable, const char *url,
                                             char **value, uint32_t *len);

// A browser's table may be shorter or longer than this declaration: a slot
// exists only when its offset plus the size of a pointer is within size, and
// a null slot is absent too. The declaration stops at getvalueforurl; later
// slots are not used.
typedef struct NPNetscapeFuncs {
    // Set by the browser, and the basis of the slot test below. On i386 a size of 176 includes
    // enumerate (172 + 4 = 176) but not pluginthreadasynccall, which would need 180.
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    // This slot and the next take up room even if nobody calls them; removing them would shift
    // geturlnotify and the slots after it.
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
    NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
    NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
    NPN_EnumerateProcPtr enumerate;
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
    NPN_ConstructProcPtr construct;
    NPN_GetValueForURLProcPtr getvalueforurl;
} NPNetscapeFuncs;

// Whether the table tab, whose size field says how many bytes it has, holds
// the slot at offset: the slot's whole pointer must lie within the size.
#define NP_TABLE_HAS_SLOT(tab, type, slot) \
    ((size_t)(tab)->size >= offsetof(type, slot) + sizeof(void *))

// ---- The library's entry points ---------------------------------------------

typedef const char *(*NP_GetMIMEDescriptionFunc)(void);
// Takes no instance, so it answers questions about the library as a whole, such as its name and
// description.
typedef NPError (*NP_GetValueFunc)(void *future, NPPVariable variable, void *value);
// Receives both tables in one call: bFuncs to read, pFuncs to fill. The size limits of both apply
// here.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs *bFuncs, NPPluginFuncs *pFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs *pFuncs);

#ifdef __cplusplus
}
#endif

// ---- Layout checks ----------------------------------------------------------
// The values of both architectures; anything else is refused at build time.

#ifdef __cplusplus
#define NPAPI_STATIC_ASSERT(cond, what) static_assert(cond, what)
#else
// The C form needs C11 or a compiler that offers the keyword earlier. Neither form includes the
// semicolon; the place of use supplies it.
#define NPAPI_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#if defined(__x86_64__) && defined(__LP64__)
// __LP64__ is tested as well because x32 also defines __x86_64__ but has 4-byte pointers; it
// matches neither branch and ends in the #error.
#define NPAPI_LAYOUT(i386, x86_64) (x86_64)
#elif defined(__i386__)
// i386 is a macro parameter here and in the two check macros, so its argument is substituted even
// where GCC predefines i386 as 1.
#define NPAPI_LAYOUT(i386, x86_64) (i386)
#else
#error "the plug-in interface is laid out here for i386 and x86_64 only"
#endif

// Adjacent string literals join, so a failed check names its type, for example "size of NPWindow".
#define NPAPI_CHECK_SIZE(type, i386, x86_64) \
    NPAPI_STATIC_ASSERT(sizeof(type) == NPAPI_LAYOUT(i386, x86_64), "size of " #type)
// field may be a nested path such as value.stringValue.UTF8Length, which offsetof accepts; the
// message then shows the full path.
#define NPAPI_CHECK_FIELD(type, field, i386, x86_64)                                 \
    NPAPI_STATIC_ASSERT(offsetof(type, field) == NPAPI_LAYOUT(i386, x86_64),        \
                        "offset of " #type "." #field)

NPAPI_CHECK_SIZE(NPError, 2, 2);
NPAPI_CHECK_SIZE(NPReason, 2, 2);
NPAPI_CHECK_SIZE(NPBool, 1, 1);
NPAPI_CHECK_SIZE(bool, 1, 1);
NPAPI_CHECK_SIZE(NPIdentifier, 4, 8);
// The enum checks catch a build with -fshort-enums, under which a small list such as NPVariantType
// (0 to 6) would shrink to one byte.
NPAPI_CHECK_SIZE(NPPVariable, 4, 4);
NPAPI_CHECK_SIZE(NPNVariable, 4, 4);
NPAPI_CHECK_SIZE(NPNURLVariable, 4, 4);
NPAPI_CHECK_SIZE(NPVariantType, 4, 4);
NPAPI_CHECK_SIZE(NPWindowType, 4, 4);

NPAPI_CHECK_FIELD(NPP_t, pdata, 0, 0);
NPAPI_CHECK_FIELD(NPP_t, ndata, 4, 8);
NPAPI_CHECK_SIZE(NPP_t, 8, 16);

NPAPI_CHECK_FIELD(NPRect, top, 0, 0);
NPAPI_CHECK_FIELD(NPRect, left, 2, 2);
NPAPI_CHECK_FIELD(NPRect, bottom, 4, 4);
NPAPI_CHECK_FIELD(NPRect, right, 6, 6);
NPAPI_CHECK_SIZE(NPRect, 8, 8);

NPAPI_CHECK_FIELD(NPSavedData, len, 0, 0);
NPAPI_CHECK_FIELD(NPSavedData, buf, 4, 8);
NPAPI_CHECK_SIZE(NPSavedData, 8, 16);

NPAPI_CHECK_FIELD(NPStream, pdata, 0, 0);
NPAPI_CHECK_FIELD(NPStream, ndata, 4, 8);
NPAPI_CHECK_FIELD(NPStream, url, 8, 16);
NPAPI_CHECK_FIELD(NPStream, end, 12, 24);
NPAPI_CHECK_FIELD(NPStream, lastmodified, 16, 28);
// end and lastmodified take 4 bytes each and together fill one 8-byte word on x86_64, so no
// padding comes before this field (24 + 4 + 4 = 32).
NPAPI_CHECK_FIELD(NPStream, notifyData, 20, 32);
NPAPI_CHECK_FIELD(NPStream, headers, 24, 40);
NPAPI_CHECK_SIZE(NPStream, 28, 48);

NPAPI_CHECK_FIELD(NPByteRange, offset, 0, 0);
NPAPI_CHECK_FIELD(NPByteRange, length, 4, 4);
// Offset 8 on both architectures: two 4-byte fields come first, which already satisfies the
// alignment of an 8-byte pointer.
NPAPI_CHECK_FIELD(NPByteRange, next, 8, 8);
NPAPI_CHECK_SIZE(NPByteRange, 12, 16);

NPAPI_CHECK_FIELD(NPWindow, window, 0, 0);
NPAPI_CHECK_FIELD(NPWindow, x, 4, 8);
NPAPI_CHECK_FIELD(NPWindow, y, 8, 12);
NPAPI_CHECK_FIELD(NPWindow, width, 12, 16);
NPAPI_CHECK_FIELD(NPWindow, height, 16, 20);
NPAPI_CHECK_FIELD(NPWindow, clipRect, 20, 24);
NPAPI_CHECK_FIELD(NPWindow, ws_info, 28, 32);
NPAPI_CHECK_FIELD(NPWindow, type, 32, 40);
NPAPI_CHECK_SIZE(NPWindow, 36, 48);

NPAPI_CHECK_FIELD(NPSetWindowCallbackStruct, type, 0, 0);
NPAPI_CHECK_FIELD(NPSetWindowCallbackStruct, display, 4, 8);
NPAPI_CHECK_FIELD(NPSetWindowCallbackStruct, visual, 8, 16);
NPAPI_CHECK_FIELD(NPSetWindowCallbackStruct, colormap, 12, 24);
NPAPI_CHECK_FIELD(NPSetWindowCallbackStruct, depth, 16, 32);
NPAPI_CHECK_SIZE(NPSetWindowCallbackStruct, 20, 40);

NPAPI_CHECK_FIELD(NPObject, _class, 0, 0);
NPAPI_CHECK_FIELD(NPObject, referenceCount, 4, 8);
// A structure that begins with an NPObject has its own fields from offset 8 on i386 and 16 on
// x86_64 at the earliest.
NPAPI_CHECK_SIZE(NPObject, 8, 16);

NPAPI_CHECK_FIELD(NPString, UTF8Characters, 0, 0);
NPAPI_CHECK_FIELD(NPString, UTF8Length, 4, 8);
NPAPI_CHECK_SIZE(NPString, 8, 16);

NPAPI_CHECK_FIELD(NPVariant, type, 0, 0);
// The check that -malign-double trips: it would align the union's double to 8 and move value from
// 4 to 8 on i386.
NPAPI_CHECK_FIELD(NPVariant, value, 4, 8);
NPAPI_CHECK_FIELD(NPVariant, value.boolValue, 4, 8);
NPAPI_CHECK_FIELD(NPVariant, value.intValue, 4, 8);
NPAPI_CHECK_FIELD(NPVariant, value.doubleValue, 4, 8);
NPAPI_CHECK_FIELD(NPVariant, value.stringValue.UTF8Characters, 4, 8);
NPAPI_CHECK_FIELD(NPVariant, value.stringValue.UTF8Length, 8, 16);
NPAPI_CHECK_FIELD(NPVariant, value.objectValue, 4, 8);
NPAPI_CHECK_SIZE(NPVariant, 12, 24);

NPAPI_CHECK_FIELD(NPClass, structVersion, 0, 0);
// From here on the n-th function pointer sits at 4n or 8n, as structVersion and its padding fill
// one pointer-sized cell; construct is the 12th, at 48 or 96.
NPAPI_CHECK_FIELD(NPClass, allocate, 4, 8);
NPAPI_CHECK_FIELD(NPClass, deallocate, 8, 16);
NPAPI_CHECK_FIELD(NPClass, invalidate, 12, 24);
NPAPI_CHECK_FIELD(NPClass, hasMethod, 16, 32);
NPAPI_CHECK_FIELD(NPClass, invoke, 20, 40);
NPAPI_CHECK_FIELD(NPClass, invokeDefault, 24, 48);
NPAPI_CHECK_FIELD(NPClass, hasProperty, 28, 56);
NPAPI_CHECK_FIELD(NPClass, getProperty, 32, 64);
NPAPI_CHECK_FIELD(NPClass, setProperty, 36, 72);
NPAPI_CHECK_FIELD(NPClass, removeProperty, 40, 80);
NPAPI_CHECK_FIELD(NPClass, enumerate, 44, 88);
NPAPI_CHECK_FIELD(NPClass, construct, 48, 96);
NPAPI_CHECK_SIZE(NPClass, 52, 104);

NPAPI_CHECK_FIELD(NPPluginFuncs, size, 0, 0);
NPAPI_CHECK_FIELD(NPPluginFuncs, version, 2, 2);
// size and version share the first pointer-sized cell, so slot n lies at 4n or 8n:
// getsiteswithdata is the 19th, at 76 or 152. A swapped pair of slots fails here, although their
// sizes are equal.
NPAPI_CHECK_FIELD(NPPluginFuncs, newp, 4, 8);
NPAPI_CHECK_FIELD(NPPluginFuncs, destroy, 8, 16);
NPAPI_CHECK_FIELD(NPPluginFuncs, setwindow, 12, 24);
NPAPI_CHECK_FIELD(NPPluginFuncs, newstream, 16, 32);
NPAPI_CHECK_FIELD(NPPluginFuncs, destroystream, 20, 40);
NPAPI_CHECK_FIELD(NPPluginFuncs, asfile, 24, 48);
NPAPI_CHECK_FIELD(NPPluginFuncs, writeready, 28, 56);
NPAPI_CHECK_FIELD(NPPluginFuncs, write, 32, 64);
NPAPI_CHECK_FIELD(NPPluginFuncs, print, 36, 72);
NPAPI_CHECK_FIELD(NPPluginFuncs, event, 40, 80);
NPAPI_CHECK_FIELD(NPPluginFuncs, urlnotify, 44, 88);
NPAPI_CHECK_FIELD(NPPluginFuncs, javaClass, 48, 96);
NPAPI_CHECK_FIELD(NPPluginFuncs, getvalue, 52, 104);
NPAPI_CHECK_FIELD(NPPluginFuncs, setvalue, 56, 112);
NPAPI_CHECK_FIELD(NPPluginFuncs, gotfocus, 60, 120);
NPAPI_CHECK_FIELD(NPPluginFuncs, lostfocus, 64, 128);
NPAPI_CHECK_FIELD(NPPluginFuncs, urlredirectnotify, 68, 136);
NPAPI_CHECK_FIELD(NPPluginFuncs, clearsitedata, 72, 144);
NPAPI_CHECK_FIELD(NPPluginFuncs, getsiteswithdata, 76, 152);
NPAPI_CHECK_SIZE(NPPluginFuncs, 80, 160);

NPAPI_CHECK_FIELD(NPNetscapeFuncs, size, 0, 0);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, version, 2, 2);
// Follows the same 4n or 8n rule: getvalueforurl is the 46th slot, at 184 or 368. To add a later
// slot, append it, give it a check line and raise the total size by one pointer.
NPAPI_CHECK_FIELD(NPNetscapeFuncs, geturl, 4, 8);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, posturl, 8, 16);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, requestread, 12, 24);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, newstream, 16, 32);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, write, 20, 40);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, destroystream, 24, 48);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, status, 28, 56);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, uagent, 32, 64);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, memalloc, 36, 72);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, memfree, 40, 80);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, memflush, 44, 88);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, reloadplugins, 48, 96);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getJavaEnv, 52, 104);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getJavaPeer, 56, 112);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, geturlnotify, 60, 120);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, posturlnotify, 64, 128);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getvalue, 68, 136);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, setvalue, 72, 144);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, invalidaterect, 76, 152);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, invalidateregion, 80, 160);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, forceredraw, 84, 168);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getstringidentifier, 88, 176);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getstringidentifiers, 92, 184);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getintidentifier, 96, 192);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, identifierisstring, 100, 200);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, utf8fromidentifier, 104, 208);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, intfromidentifier, 108, 216);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, createobject, 112, 224);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, retainobject, 116, 232);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, releaseobject, 120, 240);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, invoke, 124, 248);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, invokeDefault, 128, 256);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, evaluate, 132, 264);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getproperty, 136, 272);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, setproperty, 140, 280);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, removeproperty, 144, 288);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, hasproperty, 148, 296);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, hasmethod, 152, 304);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, releasevariantvalue, 156, 312);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, setexception, 160, 320);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, pushpopupsenabledstate, 164, 328);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, poppopupsenabledstate, 168, 336);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, enumerate, 172, 344);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, pluginthreadasynccall, 176, 352);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, construct, 180, 360);
NPAPI_CHECK_FIELD(NPNetscapeFuncs, getvalueforurl, 184, 368);
// The size of this declaration, 47 pointer-sized cells, and not of the table a browser passes;
// compare against the table's own size field at run time.
NPAPI_CHECK_SIZE(NPNetscapeFuncs, 188, 376);

#undef NPAPI_CHECK_FIELD
#undef NPAPI_CHECK_SIZE
#undef NPAPI_LAYOUT
#undef NPAPI_STATIC_ASSERT

#endif
