// The test browser: X server, Xt widgets, the browser function table and the
// plug-in library loaded with dlopen.
#include "testbrowser.h"

#include "log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <dlfcn.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;

// The browser functions get no pointer to their browser, so they reach it through this. The
// constructor sets it and the destructor clears it, so there can be one Browser at a time.
testbrowser::Browser *current;

// The thread-async call may come from any thread, also while the browser
// ends: it reaches the browser only through asynctarget, under asynclock.
std::mutex asynclock;
testbrowser::Browser *asynctarget;

Display *Dpy()
{
    return static_cast<Display *>(current->display);
}

// The main thread is the one that constructed the Browser.
bool OnMain()
{
    return std::this_thread::get_id() == current->mainthread;
}

// Every browser function but the thread-async call begins with this.
void CheckMain(const char *name)
{
    if (OnMain())
        return;
    // A call from the wrong thread is recorded and then carried on with, so the test learns of it
    // from the counters at its end. The lock is released on return, which lets callers take
    // recordlock themselves.
    current->offmain++;
    std::lock_guard<std::mutex> hold(current->recordlock);
    current->offmaincalls.push_back(name);
}

template <class TimePoint> double SecondsLeft(TimePoint deadline)
{
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// ---- The browser function table ------------------------------------------------

NPError BrowserGetURL(NPP, const char *, const char *)
{
    CheckMain("geturl");
    return NPERR_GENERIC_ERROR;
}

NPError BrowserGetURLNotify(NPP instance, const char *url, const char *target, void *notifydata)
{
    CheckMain("geturlnotify");
    // Nothing is loaded: the request is only recorded, with whether a target was named, and the
    // plug-in is told that it was accepted.
    current->urlrequests.push_back({instance, url ? url : "", target != nullptr, notifydata});
    return NPERR_NO_ERROR;
}

void BrowserStatus(NPP instance, const char *message)
{
    CheckMain("status");
    std::lock_guard<std::mutex> hold(current->recordlock);
    current->statuses.push_back({instance, message ? message : "", OnMain()});
}

const char *BrowserUserAgent(NPP)
{
    CheckMain("uagent");
    return "testbrowser/1.0";
}

// Memory, identifiers and objects: the table's functions check the thread,
// then call these, which the browser's own code calls as well.
void *Alloc(uint32_t size)
{
    // allocsleft lets a test make memory run out: 0 fails at once, a negative count sets no limit,
    // and 2 lets two allocations through and fails the third.
    if (current->allocsleft == 0)
        return nullptr;
    if (current->allocsleft > 0)
        current->allocsleft--;
    // A request for 0 bytes still gets a block of its own, so null keeps meaning failure. The
    // block is entered in blocks, where Free looks it up and leaks show as leftovers.
    void *p = std::malloc(size ? size : 1);
    if (p)
        current->blocks[p] = size;
    return p;
}

// A pointer that is not in blocks, such as one freed twice or taken from another allocator, is
// counted in badfrees and left alone, so the test can report it where a real free might crash.
void Free(void *p)
{
    if (!p)
        return;
    auto it = current->blocks.find(p);
    if (it == current->blocks.end()) {
        current->badfrees++;
        return;
    }
    current->blocks.erase(it);
    std::free(p);
}

// The proxy answer set for the test, in browser memory the plug-in frees;
// a failure when none is set, as a browser that has no answer gives.
NPError BrowserGetValueForURL(NPP instance, NPNURLVariable variable, const char *url,
                              char **value, uint32_t *len)
{
    CheckMain("getvalueforurl");
    {
        // Recorded before the checks below, so that queries answered with an error are seen too.
        std::lock_guard<std::mutex> hold(current->recordlock);
        current->proxyqueries.push_back({instance, variable, url ? url : "", OnMain()});
    }
    if (variable != NPNURLVProxy || !url || !value || !len || !current->proxyanswer)
        return NPERR_GENERIC_ERROR;
    const std::string &answer = *current->proxyanswer;
    auto *copy = static_cast<char *>(Alloc(static_cast<uint32_t>(answer.size())));
    if (!copy)
        return NPERR_OUT_OF_MEMORY_ERROR;
    std::memcpy(copy, answer.data(), answer.size()); // no terminator, as *len says
    *value = copy;
    *len = static_cast<uint32_t>(answer.size());
    return NPERR_NO_ERROR;
}

void *BrowserMemAlloc(uint32_t size)
{
    CheckMain("memalloc");
    return Alloc(size);
}

void BrowserMemFree(void *p)
{
    CheckMain("memfree");
    Free(p);
}

uint32_t BrowserMemFlush(uint32_t)
{
    CheckMain("memflush");
    return 0;
}

NPError BrowserGetValue(NPP, NPNVariable variable, void *value)
{
    CheckMain("getvalue");
    switch (variable) {
    case NPNVxDisplay:
        *static_cast<Display **>(value) = Dpy();
        return NPERR_NO_ERROR;
    case NPNVxtAppContext:
        *static_cast<XtAppContext *>(value) = static_cast<XtAppContext>(current->appcontext);
        return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
        *static_cast<NPBool *>(value) = 1;
        return NPERR_NO_ERROR;
    // Without XEmbed and windowless drawing, the plug-in is offered an ordinary Xt window, which
    // is what SetWindow hands over.
    case NPNVSupportsXEmbedBool:
    case NPNVSupportsWindowless:
        *static_cast<NPBool *>(value) = 0;
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

NPError BrowserSetValue(NPP, NPPVariable, void *)
{
    CheckMain("setvalue");
    return NPERR_GENERIC_ERROR;
}

testbrowser::Browser::Identifier *AsIdentifier(NPIdentifier id)
{
    return static_cast<testbrowser::Browser::Identifier *>(id);
}

// Identifiers are interned: the same text gives the same pointer, so the plug-in may compare
// identifiers as pointers. A null name gives a null identifier.
NPIdentifier StringId(const NPUTF8 *name)
{
    if (!name)
        return nullptr;
    auto &slot = current->stringids[name];
    if (!slot)
        slot.reset(new testbrowser::Browser::Identifier{true, name, 0});
    return slot.get();
}

NPIdentifier IntId(int32_t number)
{
    // Integers have a table of their own, so the number 5 and the text "5" are different
    // identifiers.
    auto &slot = current->intids[number];
    if (!slot)
        slot.reset(new testbrowser::Browser::Identifier{false, "", number});
    return slot.get();
}

NPIdentifier BrowserGetStringIdentifier(const NPUTF8 *name)
{
    CheckMain("getstringidentifier");
    return StringId(name);
}

void BrowserGetStringIdentifiers(const NPUTF8 **names, int32_t count, NPIdentifier *ids)
{
    CheckMain("getstringidentifiers");
    for (int32_t i = 0; i < count; i++)
        ids[i] = StringId(names[i]);
}

NPIdentifier BrowserGetIntIdentifier(int32_t number)
{
    CheckMain("getintidentifier");
    return IntId(number);
}

bool BrowserIdentifierIsString(NPIdentifier id)
{
    CheckMain("identifierisstring");
    return id && AsIdentifier(id)->isstring;
}

// A new copy in browser memory that the caller frees; none for an integer.
NPUTF8 *BrowserUTF8FromIdentifier(NPIdentifier id)
{
    CheckMain("utf8fromidentifier");
    if (!id || !AsIdentifier(id)->isstring)
        return nullptr;
    const std::string &text = AsIdentifier(id)->text;
    auto *copy = static_cast<char *>(Alloc(static_cast<uint32_t>(text.size() + 1)));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    current->identifiertexts++;
    return copy;
}

int32_t BrowserIntFromIdentifier(NPIdentifier id)
{
    CheckMain("intfromidentifier");
    // INT32_MIN stands for a null or a string identifier, and is also what the integer identifier
    // of that very number gives.
    return id && !AsIdentifier(id)->isstring ? AsIdentifier(id)->number : INT32_MIN;
}

// The class's own allocate makes the object if it has one, and malloc does otherwise;
// ReleaseObject mirrors the choice. The class and the count of 1 are filled in after allocate
// returns, so allocate cannot rely on them.
NPObject *CreateObject(NPP instance, NPClass *cls)
{
    if (!cls)
        return nullptr;
    NPObject *obj = cls->allocate ? cls->allocate(instance, cls)
                                  : static_cast<NPObject *>(std::malloc(sizeof(NPObject)));
    if (!obj)
        return nullptr;
    obj->_class = cls;
    obj->referenceCount = 1;
    // The entry makes the object known to ReleaseObject, and the instance kept with it is how
    // InvalidateObjects finds what to tear down.
    current->objects[obj] = instance;
    return obj;
}

NPObject *BrowserCreateObject(NPP instance, NPClass *cls)
{
    CheckMain("createobject");
    return CreateObject(instance, cls);
}

NPObject *BrowserRetainObject(NPObject *obj)
{
    CheckMain("retainobject");
    if (obj)
        obj->referenceCount++;
    return obj;
}

// The table is consulted before the object is touched, since an unknown pointer may already be
// freed memory; such a release is only counted. With a count of 2 the first release leaves 1 and
// returns, and the second removes the entry and deallocates.
void ReleaseObject(NPObject *obj)
{
    if (!obj)
        return;
    auto it = current->objects.find(obj);
    if (it == current->objects.end()) {
        current->badreleases++;
        return;
    }
    if (--obj->referenceCount > 0)
        return;
    // The entry goes before the object does, so that releases made from within deallocate find a
    // table without it.
    current->objects.erase(it);
    if (obj->_class->deallocate)
        obj->_class->deallocate(obj);
    else
        std::free(obj);
}

void BrowserReleaseObject(NPObject *obj)
{
    CheckMain("releaseobject");
    ReleaseObject(obj);
}

bool GetProperty(NPObject *obj, NPIdentifier name, NPVariant *result)
{
    // Set before anything can fail, so that the caller may hand the result to ReleaseVariantValue
    // whether or not the read worked.
    result->type = NPVariantType_Void;
    return obj && obj->_class->getProperty && obj->_class->getProperty(obj, name, result);
}

bool SetProperty(NPObject *obj, NPIdentifier name, const NPVariant *value)
{
    return obj && obj->_class->setProperty && obj->_class->setProperty(obj, name, value);
}

bool HasProperty(NPObject *obj, NPIdentifier name)
{
    return obj && obj->_class->hasProperty && obj->_class->hasProperty(obj, name);
}

bool HasMethod(NPObject *obj, NPIdentifier name)
{
    return obj && obj->_class->hasMethod && obj->_class->hasMethod(obj, name);
}

// A string's characters go back through Free, so they must have come from browser memory, and an
// object gives up one reference.
void ReleaseVariantValue(NPVariant *value)
{
    if (!value)
        return;
    if (value->type == NPVariantType_String)
        Free(const_cast<NPUTF8 *>(value->value.stringValue.UTF8Characters));
    else if (value->type == NPVariantType_Object)
        ReleaseObject(value->value.objectValue);
    // Left void, the variant can be released a second time with no effect.
    value->type = NPVariantType_Void;
    value->value.objectValue = nullptr;
}

bool BrowserGetProperty(NPP, NPObject *obj, NPIdentifier name, NPVariant *result)
{
    CheckMain("getproperty");
    return GetProperty(obj, name, result);
}

bool BrowserSetProperty(NPP, NPObject *obj, NPIdentifier name, const NPVariant *value)
{
    CheckMain("setproperty");
    return SetProperty(obj, name, value);
}

bool BrowserHasProperty(NPP, NPObject *obj, NPIdentifier name)
{
    CheckMain("hasproperty");
    return HasProperty(obj, name);
}

bool BrowserHasMethod(NPP, NPObject *obj, NPIdentifier name)
{
    CheckMain("hasmethod");
    return HasMethod(obj, name);
}

bool BrowserRemoveProperty(NPP, NPObject *obj, NPIdentifier name)
{
    CheckMain("removeproperty");
    return obj && obj->_class->removeProperty && obj->_class->removeProperty(obj, name);
}

void BrowserReleaseVariantValue(NPVariant *value)
{
    CheckMain("releasevariantvalue");
    ReleaseVariantValue(value);
}

void BrowserSetException(NPObject *, const NPUTF8 *)
{
    CheckMain("setexception");
}

// Any thread: queued for the main thread, which Pump wakes.
void BrowserPluginThreadAsyncCall(NPP, void (*func)(void *), void *data)
{
    // The write happens under the lock as well: the destructor clears asynctarget under it before
    // closing asyncwake, so a late call cannot write to a closed descriptor.
    std::lock_guard<std::mutex> hold(asynclock);
    if (!asynctarget || !func)
        return;
    asynctarget->asyncqueue.push_back({func, data});
    asynctarget->asynccalls++;
    uint64_t one = 1;
    ssize_t ignored = write(asynctarget->asyncwake, &one, sizeof one);
    (void)ignored;
}

// Xlib calls this after every request function on the browser's display.
int CountRequest(Display *)
{
    current->xrequests++;
    if (!OnMain())
        current->xoffmain++;
    return 0;
}

// Set by NoteXError and read by Capture: an X error handler gets no pointer of the caller's, so
// the result passes through a global.
bool xfailed;

int NoteXError(Display *, XErrorEvent *)
{
    xfailed = true;
    return 0;
}

// 0xRRGGBB of a pixel of a true-colour visual with these masks.
uint32_t Component(unsigned long pixel, unsigned long mask)
{
    // A zero mask has no lowest set bit, and the loop below would not end.
    if (!mask)
        return 0;
    int shift = 0;
    while (!(mask >> shift & 1))
        shift++;
    unsigned long bits = mask >> shift;
    unsigned long value = (pixel & mask) >> shift;
    // Scales the component to 0..255, rounded to nearest. With mask 0xf800 shift is 11 and bits is
    // 31; a value of 16 gives (4080 + 15) / 31 = 132, and 31 gives 255.
    return static_cast<uint32_t>((value * 255 + bits / 2) / bits);
}

// The browser's own class, for objects a script passes in.
NPClass plainclass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- Xt ------------------------------------------------------------------------

void CountEvents(Widget, XtPointer clientdata, XEvent *event, Boolean *)
{
    // The element was registered as client data in MakeWidget. The counts rise only while Xt
    // dispatches events, which Pump does; Click and Move wait on them.
    auto *el = static_cast<testbrowser::Element *>(clientdata);
    switch (event->type) {
    case ButtonPress: el->presses++; break;
    case ButtonRelease: el->releases++; break;
    case MotionNotify: el->motions++; break;
    case Expose: el->exposes++; break;
    default: break;
    }
}

} // namespace

// support.cpp hands every test process's log file to the log. The library's
// code is not linked in here: the test copy of the plug-in that the browser
// loads finds the file through VYR_TEST_LOGFILE, which support.cpp sets too.
void Con_SetLogFileForTests(const char *) noexcept {}

namespace testbrowser {

// ---- XServer ---------------------------------------------------------------------

XServer::~XServer()
{
    Stop();
}

// Runs Xvfb as a child and lets it choose a free display; it writes the number and a newline to
// the pipe, so "99\n" becomes ":99". The server accepts connections once the number has arrived.
bool XServer::Start(std::string *error)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The display number comes back on descriptor 3.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // dup2 of a descriptor onto itself changes nothing, so close-on-exec has to be cleared by
        // hand, or Xvfb would start without descriptor 3. In the other case the copy made by dup2
        // is open across exec already.
        if (p[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(p[1], 3);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
               "1024x768x24", static_cast<char *>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers and stream buffers copied
        // from the parent; the parent sees the pipe end with no number read.
        _exit(127);
    }
    // With the parent's own write end still open, the pipe would not report its end when the child
    // dies, and the loop would run to its deadline.
    close(p[1]);
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && SecondsLeft(deadline) > 0) {
        pollfd pfd{p[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char c;
        ssize_t n = read(p[0], &c, 1);
        if (n <= 0 || c == '\n')
            ended = true;
        else
            number += c;
    }
    close(p[0]);
    if (number.empty()) {
        *error = "Xvfb gave no display number";
        Stop();
        return false;
    }
    display = ":" + number;
    return true;
}

void XServer::Stop()
{
    // kill with -1 would signal every process the user may signal, and with 0 the caller's own
    // group. The guard also makes a second Stop harmless, as when the destructor follows an
    // earlier call.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status;
    // waitpid both detects the end and reaps the child, so no zombie is left. After ten seconds
    // SIGKILL is sent, and the blocking wait that follows is short.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (SecondsLeft(deadline) <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    pid = -1;
}

// ---- Browser -----------------------------------------------------------------------

Browser::Browser()
{
    current = this;
    mainthread = std::this_thread::get_id();
}

Browser::~Browser()
{
    // The teardown runs in reverse of the setup: instances while the plug-in is initialised, the
    // plug-in's shutdown, widgets, the async queue, the X connection and last the server.
    for (auto &el : elements) {
        if (el->live) {
            Destroy(el.get());
            InvalidateObjects(el.get());
        }
    }
    // newp is filled in by NP_Initialize, so a null one means the plug-in was not initialised and
    // must not be shut down.
    if (pfuncs.newp && NP_Shutdown)
        NP_Shutdown();
    for (auto &el : elements)
        if (el->shell)
            XtDestroyWidget(static_cast<Widget>(el->shell));
    // Calls queued and not run are dropped; later ones are refused.
    {
        std::lock_guard<std::mutex> hold(asynclock);
        if (asynctarget == this)
            asynctarget = nullptr;
        asyncqueue.clear();
    }
    if (asyncwake >= 0)
        close(asyncwake);
    if (appcontext)
        XtDestroyApplicationContext(static_cast<XtAppContext>(appcontext));
    xserver.Stop();
    displayenv.reset();
    // Cleared last, because the steps above still send X requests and may enter browser functions,
    // and these read current.
    current = nullptr;
}

bool Browser::Start(std::string *error)
{
    if (!xserver.Start(error))
        return false;
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    appcontext = app;
    int argc = 1;
    char name[] = "testbrowser";
    char *argv[] = {name, nullptr};
    display = XtOpenDisplay(app, xserver.display.c_str(), "testbrowser", "TestBrowser", nullptr, 0,
                            &argc, argv);
    if (!display) {
        *error = "cannot open display " + xserver.display;
        return false;
    }
    // From here on CountRequest sees the requests on this connection, so xoffmain reveals one made
    // from another thread.
    XSetAfterFunction(Dpy(), CountRequest);
    displayenv = std::make_unique<vyrtest::ScopedEnv>("DISPLAY", xserver.display.c_str());
    int event, err, major, minor;
    if (!XTestQueryExtension(Dpy(), &event, &err, &major, &minor)) {
        *error = "the X server has no XTest";
        return false;
    }

    const char *path = librarypath.empty() ? VYR_PLUGIN_LIBRARY : librarypath.c_str();
    // RTLD_NOW makes an unresolved symbol fail here with a message instead of at its first call,
    // and RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        *error = std::string("dlopen: ") + (why ? why : "?");
        return false;
    }
    NP_GetMIMEDescription =
        reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(library, "NP_GetMIMEDescription"));
    NP_GetValue = reinterpret_cast<NP_GetValueFunc>(dlsym(library, "NP_GetValue"));
    NP_Initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library, "NP_Initialize"));
    NP_Shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library, "NP_Shutdown"));
    NP_GetEntryPoints =
        reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(library, "NP_GetEntryPoints"));
    if (!NP_GetMIMEDescription || !NP_GetValue || !NP_Initialize || !NP_Shutdown ||
        !NP_GetEntryPoints) {
        *error = "the plug-in library lacks an entry point";
        return false;
    }

    // The table of a current browser: through urlredirectresponse, slot 55;
    // the slots beyond the declared structure stay null.
    size_t tablesize = offsetof(NPNetscapeFuncs, geturl) + 55 * sizeof(void *);
    // Zeroed, so slots not assigned below, such as posturl and invoke, read as null. With 8-byte
    // pointers the slots take 55 * 8 = 440 bytes after the size and version fields.
    bfuncsmemory.assign(tablesize, 0);
    bfuncs = reinterpret_cast<NPNetscapeFuncs *>(bfuncsmemory.data());
    bfuncs->size = static_cast<uint16_t>(tablesize);
    bfuncs->version = 26;
    bfuncs->geturl = BrowserGetURL;
    bfuncs->status = BrowserStatus;
    bfuncs->uagent = BrowserUserAgent;
    bfuncs->memalloc = BrowserMemAlloc;
    bfuncs->memfree = BrowserMemFree;
    bfuncs->memflush = BrowserMemFlush;
    bfuncs->geturlnotify = BrowserGetURLNotify;
    bfuncs->getvalue = BrowserGetValue;
    bfuncs->setvalue = BrowserSetValue;
    bfuncs->getstringidentifier = BrowserGetStringIdentifier;
    bfuncs->getstringidentifiers = BrowserGetStringIdentifiers;
    bfuncs->getintidentifier = BrowserGetIntIdentifier;
    bfuncs->identifierisstring = BrowserIdentifierIsString;
    bfuncs->utf8fromidentifier = BrowserUTF8FromIdentifier;
    bfuncs->intfromidentifier = BrowserIntFromIdentifier;
    bfuncs->createobject = BrowserCreateObject;
    bfuncs->retainobject = BrowserRetainObject;
    bfuncs->releaseobject = BrowserReleaseObject;
    bfuncs->getproperty = BrowserGetProperty;
    bfuncs->setproperty = BrowserSetProperty;
    bfuncs->removeproperty = BrowserRemoveProperty;
    bfuncs->hasproperty = BrowserHasProperty;
    bfuncs->hasmethod = BrowserHasMethod;
    bfuncs->releasevariantvalue = BrowserReleaseVariantValue;
    bfuncs->setexception = BrowserSetException;
    bfuncs->getvalueforurl = BrowserGetValueForURL;
    if (offerasynccall) {
        // Non-blocking, because RunAsyncCalls reads it on each round of Pump, mostly with no call
        // waiting. Without offerasynccall the table's slot stays null and no descriptor is made.
        asyncwake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (asyncwake < 0) {
            *error = "eventfd failed";
            return false;
        }
        std::lock_guard<std::mutex> hold(asynclock);
        asynctarget = this;
        bfuncs->pluginthreadasynccall = BrowserPluginThreadAsyncCall;
    }
    return true;
}

NPError Browser::Initialize(uint16_t pfuncssize)
{
    // Cleared first, so that entries the plug-in does not fill in are null. The size is the
    // caller's choice and tells the plug-in how much of the table it may write.
    std::memset(&pfuncs, 0, sizeof pfuncs);
    pfuncs.size = pfuncssize;
    return NP_Initialize(bfuncs, &pfuncs);
}

void Browser::MakeWidget(Element *el)
{
    Arg args[4];
    XtSetArg(args[0], XtNx, el->x);
    XtSetArg(args[1], XtNy, el->y);
    XtSetArg(args[2], XtNwidth, el->width);
    XtSetArg(args[3], XtNheight, el->height);
    // An override-redirect shell is left alone by window managers, so the element sits exactly at
    // x and y, where Click aims.
    Widget shell =
        XtAppCreateShell("element", "TestBrowser", overrideShellWidgetClass, Dpy(), args, 4);
    // The inner widget takes only the last two arguments, width and height, so it fills the shell
    // from its corner.
    Widget widget = XtCreateManagedWidget("plugin", widgetClass, shell, args + 2, 2);
    XtAddEventHandler(widget,
                      ButtonPressMask | ButtonReleaseMask | PointerMotionMask | ExposureMask,
                      False, CountEvents, el);
    XtRealizeWidget(shell);
    el->shell = shell;
    el->widget = widget;
    // XtWindow has a window to give only after XtRealizeWidget has created it.
    el->window = XtWindow(widget);
    WaitViewable(el->window);
}

bool Browser::WaitViewable(unsigned long window)
{
    return Pump([&] {
        XWindowAttributes attr;
        // IsViewable, unlike mapped, also requires the parent windows to be mapped, which the
        // widget inside the shell depends on.
        return XGetWindowAttributes(Dpy(), window, &attr) && attr.map_state == IsViewable;
    });
}

Element *Browser::AddElement(int x, int y, int width, int height)
{
    // Held by pointer, so the Element keeps its address as more are added: the Xt handler and the
    // plug-in's instance pointer refer into it.
    elements.push_back(std::make_unique<Element>());
    Element *el = elements.back().get();
    el->x = x;
    el->y = y;
    el->width = width;
    el->height = height;
    MakeWidget(el);
    return el;
}

// The plug-in is not told of the change: SetWindow has to be called again to hand it the new
// window. Without recreate the window stays 0, which Capture and Expose check for.
void Browser::ReplaceWidget(Element *el, bool recreate)
{
    if (el->shell)
        XtDestroyWidget(static_cast<Widget>(el->shell));
    el->shell = nullptr;
    el->widget = nullptr;
    el->window = 0;
    XSync(Dpy(), False);
    if (recreate)
        MakeWidget(el);
}

unsigned long Browser::PlainWindow(int x, int y, int width, int height)
{
    Window w = XCreateSimpleWindow(Dpy(), DefaultRootWindow(Dpy()), x, y,
                                   static_cast<unsigned>(width), static_cast<unsigned>(height),
                                   0, 0, 0);
    XSetWindowAttributes attr;
    // Override-redirect has to be set before the window is mapped, since it is the map request a
    // window manager would intercept.
    attr.override_redirect = True;
    XChangeWindowAttributes(Dpy(), w, CWOverrideRedirect, &attr);
    XMapWindow(Dpy(), w);
    WaitViewable(w);
    return w;
}

NPError Browser::New(Element *el, const Attributes &attrs, uint16_t mode)
{
    std::vector<std::string> names, values;
    for (auto &a : attrs) {
        names.push_back(a.first);
        values.push_back(a.second);
    }
    // The pointers are taken in a second loop, once names and values no longer grow: growth moves
    // the strings, and short ones keep their text inside the string object. They stay valid only
    // during the call, so the plug-in must copy what it keeps.
    std::vector<char *> argn, argv;
    for (size_t i = 0; i < attrs.size(); i++) {
        argn.push_back(names[i].data());
        argv.push_back(values[i].data());
    }
    char type[] = "application/x-vyrplugin";
    NPError err = pfuncs.newp(type, &el->npp, mode, static_cast<int16_t>(attrs.size()),
                              argn.data(), argv.data(), nullptr);
    // live records that a Destroy is owed, so an instance whose creation failed is not destroyed
    // later.
    if (err == NPERR_NO_ERROR)
        el->live = true;
    return err;
}

NPError Browser::SetWindow(Element *el)
{
    Display *dpy = Dpy();
    int screen = DefaultScreen(dpy);
    el->wsinfo.type = NP_SETWINDOW;
    el->wsinfo.display = dpy;
    el->wsinfo.visual = DefaultVisual(dpy, screen);
    el->wsinfo.colormap = DefaultColormap(dpy, screen);
    el->wsinfo.depth = static_cast<unsigned>(DefaultDepth(dpy, screen));
    // On X11 this field carries the window's number in a pointer, not an address.
    el->npwindow.window = reinterpret_cast<void *>(static_cast<uintptr_t>(el->window));
    el->npwindow.x = el->x;
    el->npwindow.y = el->y;
    el->npwindow.width = static_cast<uint32_t>(el->width);
    el->npwindow.height = static_cast<uint32_t>(el->height);
    // NPRect runs top, left, bottom, right, so the height comes before the width: a 200x120
    // element gives {0, 0, 120, 200}.
    el->npwindow.clipRect = {0, 0, static_cast<uint16_t>(el->height),
                             static_cast<uint16_t>(el->width)};
    el->npwindow.ws_info = &el->wsinfo;
    el->npwindow.type = NPWindowTypeWindow;
    return pfuncs.setwindow(&el->npp, &el->npwindow);
}

NPError Browser::Destroy(Element *el)
{
    NPSavedData *saved = nullptr;
    NPError err = pfuncs.destroy(&el->npp, &saved);
    if (err == NPERR_NO_ERROR)
        el->live = false;
    return err;
}

void Browser::InvalidateObjects(Element *el)
{
    // Collected first, because erasing from objects while walking it would upset the loop. The two
    // passes let each object be invalidated before any is deallocated, and reference counts are
    // disregarded, as the instance is gone.
    std::vector<NPObject *> left;
    for (auto &entry : objects)
        if (entry.second == &el->npp)
            left.push_back(entry.first);
    for (NPObject *obj : left) {
        if (obj->_class->invalidate)
            obj->_class->invalidate(obj);
    }
    for (NPObject *obj : left) {
        objects.erase(obj);
        if (obj->_class->deallocate)
            obj->_class->deallocate(obj);
        else
            std::free(obj);
    }
}

// The object comes with a reference for the caller, who gives it back through ReleaseObject.
NPObject *Browser::ScriptObject(Element *el)
{
    NPObject *obj = nullptr;
    NPError err = pfuncs.getvalue(&el->npp, NPPVpluginScriptableNPObject, &obj);
    return err == NPERR_NO_ERROR ? obj : nullptr;
}

void Browser::RunAsyncCalls()
{
    if (asyncwake < 0)
        return;
    // Reading resets the wake-up and comes before the queue is taken: a call queued in between
    // runs now and leaves a spare wake-up, while the other order could swallow the wake-up of a
    // call still waiting.
    uint64_t count;
    ssize_t ignored = read(asyncwake, &count, sizeof count);
    (void)ignored;
    std::vector<AsyncCall> calls;
    {
        std::lock_guard<std::mutex> hold(asynclock);
        calls.swap(asyncqueue);
    }
    // Run without asynclock, because a call may queue another, which would otherwise deadlock.
    // That one waits for the next round.
    for (auto &call : calls) {
        asyncrun++;
        call.func(call.data);
    }
}

// Alternates queued calls, Xt events and a short sleep until cond holds. It is tried after each
// event, so later events stay pending once it does. Even with 0 seconds one full round is made,
// and the result at the deadline is a last look at cond.
bool Browser::Pump(const std::function<bool()> &cond, double seconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    auto app = static_cast<XtAppContext>(appcontext);
    for (;;) {
        RunAsyncCalls();
        if (cond())
            return true;
        // poll waits for input only, so requests still in Xlib's buffer have to be sent first or
        // their replies and events would not come.
        XFlush(Dpy());
        while (XtAppPending(app)) {
            XtAppProcessEvent(app, XtIMAll);
            if (cond())
                return true;
        }
        if (SecondsLeft(deadline) <= 0)
            return cond();
        // Short: Xt's timers and inputs are seen only by XtAppPending.
        pollfd pfd[2] = {{ConnectionNumber(Dpy()), POLLIN, 0}, {asyncwake, POLLIN, 0}};
        poll(pfd, asyncwake >= 0 ? 2 : 1, 5);
    }
}

Image Browser::Capture(Element *el)
{
    Image image;
    Display *dpy = Dpy();
    XWindowAttributes attr;
    if (!el->window || !XGetWindowAttributes(dpy, el->window, &attr))
        return image;
    // A window not wholly on the screen is an X error, not a crash.
    XSync(dpy, False);
    // The XSync before this lets errors of earlier requests reach the usual handler, so they are
    // not blamed on the capture.
    xfailed = false;
    auto previous = XSetErrorHandler(NoteXError);
    XImage *x = XGetImage(dpy, el->window, 0, 0, static_cast<unsigned>(attr.width),
                          static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
    // Errors of the request must arrive while NoteXError is still installed.
    XSync(dpy, False);
    XSetErrorHandler(previous);
    if (!x || xfailed) {
        if (x)
            XDestroyImage(x);
        return image;
    }
    const Visual *v = attr.visual;
    image.width = attr.width;
    image.height = attr.height;
    image.pixels.reserve(static_cast<size_t>(attr.width) * attr.height);
    for (int y = 0; y < attr.height; y++)
        for (int xx = 0; xx < attr.width; xx++) {
            // XGetPixel hides the image's byte order and depth, and Component then turns the
            // visual's masks into eight bits per colour.
            unsigned long p = XGetPixel(x, xx, y);
            image.pixels.push_back(Component(p, v->red_mask) << 16 |
                                   Component(p, v->green_mask) << 8 |
                                   Component(p, v->blue_mask));
        }
    XDestroyImage(x);
    return image;
}

void Browser::Expose(Element *el)
{
    if (!el->window)
        return; // an X error would end the test process
    // A width and height of 0 mean up to the window's far edges, and True asks the server for
    // Expose events on the cleared area.
    XClearArea(Dpy(), el->window, 0, 0, 0, 0, True);
    XFlush(Dpy());
}

bool Browser::Click(Element *el, unsigned button)
{
    // The counts are taken before the click, so that earlier clicks do not satisfy the wait. An
    // element at 20, 20 of 200x120 is clicked at 120, 80.
    int presses = el->presses, releases = el->releases;
    ClickAt(el->x + el->width / 2, el->y + el->height / 2, button);
    return Pump([&] { return el->presses > presses && el->releases > releases; });
}

void Browser::ClickAt(int x, int y, unsigned button)
{
    Display *dpy = Dpy();
    // XTest buttons act where the pointer is, so it is moved first. The coordinates are those of
    // the screen, not of an element, and -1 means the screen the pointer is on.
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
}

bool Browser::Move(Element *el)
{
    int motions = el->motions;
    Display *dpy = Dpy();
    // Two points, so that at least one is a move whatever the pointer's place.
    XTestFakeMotionEvent(dpy, -1, el->x + 3, el->y + 3, CurrentTime);
    XTestFakeMotionEvent(dpy, -1, el->x + 7, el->y + 5, CurrentTime);
    XSync(dpy, False);
    return Pump([&] { return el->motions > motions; });
}

NPIdentifier Browser::Id(const char *name)
{
    return StringId(name);
}

NPIdentifier Browser::IntId(int32_t number)
{
    // The leading :: reaches the function above; the plain name would be this method, calling
    // itself without end.
    return ::IntId(number);
}

bool Browser::HasProperty(NPObject *obj, const char *name)
{
    return ::HasProperty(obj, Id(name));
}

bool Browser::HasMethod(NPObject *obj, const char *name)
{
    return ::HasMethod(obj, Id(name));
}

bool Browser::GetProperty(NPObject *obj, NPIdentifier name, NPVariant *result)
{
    return ::GetProperty(obj, name, result);
}

bool Browser::SetProperty(NPObject *obj, NPIdentifier name, const NPVariant &value)
{
    return ::SetProperty(obj, name, &value);
}

void Browser::ReleaseVariant(NPVariant *value)
{
    ::ReleaseVariantValue(value);
}

void Browser::ReleaseObject(NPObject *obj)
{
    ::ReleaseObject(obj);
}

NPObject *Browser::CreatePlainObject(NPP instance)
{
    // The class has no functions at all, so the object comes from malloc, has no properties or
    // methods, and goes back to free on its last release.
    return CreateObject(instance, &plainclass);
}

// ---- EngineHome ------------------------------------------------------------------

EngineHome::EngineHome(bool install)
{
    if (install) {
        std::string folder = home / ".vyr";
        mkdir(folder.c_str(), 0700);
        std::string engine = folder + "/curtestgl";
        std::error_code ec;
        std::filesystem::copy_file(VYR_TESTENGINE, engine, ec);
        // The plug-in has to be able to run the copy, so the execute bits are set whatever mode
        // the copy got.
        chmod(engine.c_str(), 0755);
    }
    record = home / "record";
    homeenv = std::make_unique<vyrtest::ScopedEnv>("HOME", home.path.c_str());
    recordenv = std::make_unique<vyrtest::ScopedEnv>("VYRTE_RECORD", record.c_str());
}

std::vector<std::string> EngineHome::Lines() const
{
    // The file is read anew on each call, so a waiting test sees it grow. Text after the last
    // newline counts as a line too, so one still being written may appear cut short.
    std::vector<std::string> lines;
    std::istringstream in(vyrtest::ReadFile(record));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int EngineHome::Count(const std::string &line) const
{
    int n = 0;
    for (auto &l : Lines())
        if (l == line)
            n++;
    return n;
}

int EngineHome::Engines() const
{
    int n = 0;
    for (auto &l : Lines())
        if (l.rfind("pid ", 0) == 0)
            n++;
    return n;
}

std::string WindowCommand(int width, int height, unsigned long window)
{
    char text[128];
    // For 640, 480 and window 0x400003 the text is "in vid_recenter 0 0 640 480 0x400003".
    snprintf(text, sizeof text, "in vid_recenter 0 0 %d %d 0x%lx", width, height, window);
    return text;
}

std::string Sha256File(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    unsigned char buffer[65536];
    // The loop ends with ok still true only at the end of the file; a read error other than EINTR
    // clears ok, and the result is then empty rather than the digest of a part.
    for (ssize_t n; ok && (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0 && EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return "";
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; i++) {
        // Two lowercase digits per byte with the leading zero kept, so 0x0a gives "0a" and the 32
        // bytes give 64 characters.
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// ---- Values ----------------------------------------------------------------------

NPVariant StringValue(const char *text)
{
    NPVariant v{};
    v.type = NPVariantType_String;
    // Borrowed, not copied: text must outlive the value. Handing the value to ReleaseVariant would
    // count as a bad free, since the characters are not in the browser's blocks.
    v.value.stringValue.UTF8Characters = text;
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(std::strlen(text));
    return v;
}

NPVariant IntValue(int32_t value)
{
    NPVariant v{};
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return v;
}

NPVariant BoolValue(bool value)
{
    NPVariant v{};
    v.type = NPVariantType_Bool;
    v.value.boolValue = value;
    return v;
}

NPVariant DoubleValue(double value)
{
    NPVariant v{};
    v.type = NPVariantType_Double;
    v.value.doubleValue = value;
    return v;
}

NPVariant VoidValue()
{
    NPVariant v{};
    v.type = NPVariantType_Void;
    return v;
}

NPVariant NullValue()
{
    NPVariant v{};
    v.type = NPVariantType_Null;
    return v;
}

NPVariant ObjectValue(NPObject *obj)
{
    NPVariant v{};
    v.type = NPVariantType_Object;
    // No reference is added, so releasing this value gives up one the caller already held.
    v.value.objectValue = obj;
    return v;
}

std::string Text(const NPVariant &value)
{
    if (value.type != NPVariantType_String || !value.value.stringValue.UTF8Characters)
        return "";
    // Built from the length, because a plug-in's string need not end with a zero byte.
    return std::string(value.value.stringValue.UTF8Characters,
                       value.value.stringValue.UTF8Length);
}

} // namespace testbrowser
