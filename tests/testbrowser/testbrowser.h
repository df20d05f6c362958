// The project's own test browser: it loads the plug-in library with dlopen
// as a browser does, hands NP_Initialize a browser function table of its own
// (its own identifiers, memory from its own allocator, objects it counts
// references of), and gives every page element a real Xt widget and window
// on an Xvfb server it starts itself. Clicks are real button events made
// with the XTest extension and dispatched by Xt's own event loop.
//
// One browser per test process: the browser functions are plain C functions
// and reach it through a process-wide pointer. Everything runs on the test's
// main thread, as in a real browser: the browser counts every call of its
// functions, and every request on its display, that comes from another
// thread. Only the thread-async call may come from anywhere; it runs the
// call on the main thread during Pump.
#ifndef VYR_TESTBROWSER_H
#define VYR_TESTBROWSER_H

#include "npapi.h"
#include "support.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// X.h names the Expose event type with a macro, which would turn every
// browser.Expose(el) into a number: the event type becomes a constant of
// the same value, whichever of the headers comes first. The test framework
// comes before X.h, whose None macro would break the framework's own None.
#include <gtest/gtest.h>
#include <X11/X.h>
#ifdef Expose
constexpr int VyrExposeEventType = Expose;
#undef Expose
constexpr int Expose = VyrExposeEventType;
#endif

namespace testbrowser {

// Xvfb on a display number it picks itself (-displayfd); stopped and reaped
// by Stop or the destructor.
struct XServer {
    XServer() = default;
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    // False, with the reason in *error, when no server came up in time.
    bool Start(std::string *error);
    void Stop();
    pid_t pid = -1;
    std::string display; // ":N"
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// One page element: the instance, and the Xt widget (the child of an
// override-redirect shell of its own at x, y) whose window it gets.
struct Element {
    NPP_t npp{};
    void *shell = nullptr;  // Widget
    void *widget = nullptr; // Widget; null once the browser destroyed it
    unsigned long window = 0; // X window id of widget
    int x = 0, y = 0, width = 0, height = 0;
    NPWindow npwindow{};
    NPSetWindowCallbackStruct wsinfo{};
    bool live = false; // between a successful NPP_New and NPP_Destroy
    // Events the browser's own handler on the widget saw. It is registered
    // before the plug-in's, and Xt calls both in one dispatch, so once these
    // move the plug-in's handler has run as well.
    int presses = 0;
    int releases = 0;
    int motions = 0;
    int exposes = 0;
};

// A fetch the plug-in asked for with geturlnotify.
struct UrlRequest {
    NPP instance;
    std::string url;
    bool hastarget;
    void *notifydata;
};

// One call of the browser's getvalueforurl.
struct UrlValueQuery {
    NPP instance;
    NPNURLVariable variable;
    std::string url;
    bool mainthread;
};

// One call of the browser's status function.
struct StatusCall {
    NPP instance;
    std::string text;
    bool mainthread;
};

// A window's pixels read back from the server, as 0xRRGGBB.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

class Browser {
public:
    Browser();
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // Starts the X server, opens the display with Xt (DISPLAY names it while
    // the browser lives, for the engines it starts) and loads the plug-in
    // library; the library's log goes to this test process's log file. False,
    // with the reason in *error, on any failure.
    bool Start(std::string *error);
    // The plug-in library Start loads; empty: the test copy (VYR_PLUGIN_LIBRARY).
    std::string librarypath;
    // Whether Start puts a thread-async call in the table.
    bool offerasynccall = true;

    // The library's entry points, resolved with dlsym.
    void *library = nullptr;
    NP_GetMIMEDescriptionFunc NP_GetMIMEDescription = nullptr;
    NP_GetValueFunc NP_GetValue = nullptr;
    NP_InitializeFunc NP_Initialize = nullptr;
    NP_ShutdownFunc NP_Shutdown = nullptr;
    NP_GetEntryPointsFunc NP_GetEntryPoints = nullptr;

    // The tables: the browser's, through urlredirectresponse as current
    // browsers have it, and the plug-in's, offered with pfuncssize bytes.
    std::vector<unsigned char> bfuncsmemory;
    NPNetscapeFuncs *bfuncs = nullptr;
    NPPluginFuncs pfuncs{};
    NPError Initialize(uint16_t pfuncssize = sizeof(NPPluginFuncs));

    // Elements. The widget is realized and viewable when this returns.
    Element *AddElement(int x, int y, int width, int height);
    // Destroys the element's widget (as a browser does when it swaps windows)
    // and, with recreate, gives the element a new one at the same place.
    void ReplaceWidget(Element *el, bool recreate);
    // A plain X window at x, y that no Xt widget owns.
    unsigned long PlainWindow(int x, int y, int width, int height);

    // Instance calls through the plug-in table.
    NPError New(Element *el, const Attributes &attrs, uint16_t mode = NP_EMBED);
    NPError SetWindow(Element *el);
    NPError Destroy(Element *el);
    // The browser's teardown of the objects of an ended instance that are
    // still referenced: invalidate, then deallocate, whatever the count.
    void InvalidateObjects(Element *el);
    // NPP_GetValue(NPPVpluginScriptableNPObject): the object with the
    // reference the caller releases, or null.
    NPObject *ScriptObject(Element *el);

    // Input through XTest. Click presses and releases the button at the
    // middle of the element's window; Move moves the pointer inside it. Both
    // return once Xt has dispatched the events (false after 10 seconds).
    bool Click(Element *el, unsigned button);
    bool Move(Element *el);
    // Clicks at a point of the screen; returns once the server has it.
    void ClickAt(int x, int y, unsigned button);
    // Runs Xt's event loop until cond holds or seconds have passed. Each
    // round first runs the thread-async calls queued so far, in order.
    bool Pump(const std::function<bool()> &cond, double seconds = 10.0);

    // The element's window as the server has it now; empty when it cannot be
    // read (no window, or not all of it on the screen).
    Image Capture(Element *el);
    // Clears the element's window, so that the server sends it an Expose.
    void Expose(Element *el);

    // The browser's scripting calls, as a page's script makes them.
    NPIdentifier Id(const char *name);
    NPIdentifier IntId(int32_t number);
    bool HasProperty(NPObject *obj, const char *name);
    bool HasMethod(NPObject *obj, const char *name);
    bool GetProperty(NPObject *obj, NPIdentifier name, NPVariant *result);
    bool SetProperty(NPObject *obj, NPIdentifier name, const NPVariant &value);
    void ReleaseVariant(NPVariant *value);
    void ReleaseObject(NPObject *obj);
    NPObject *CreatePlainObject(NPP instance); // an object of the browser's own class

    // The browser's bookkeeping.
    size_t LiveBlocks() const { return blocks.size(); }
    bool OwnsBlock(const void *p) const { return blocks.count(const_cast<void *>(p)) != 0; }
    size_t LiveObjects() const { return objects.size(); }
    int allocsleft = -1;    // memalloc calls that succeed before it fails; -1: all
    int badfrees = 0;       // memfree of memory that is not the browser's
    int badreleases = 0;    // releaseobject of an object that does not exist
    int identifiertexts = 0; // texts handed out by utf8fromidentifier
    std::vector<UrlRequest> urlrequests;
    // What getvalueforurl answers for NPNURLVProxy; none: it fails.
    std::optional<std::string> proxyanswer;
    std::vector<UrlValueQuery> proxyqueries; // under recordlock
    std::vector<StatusCall> statuses; // under recordlock when off the main thread

    // Calls from other threads than the one that made the browser: of the
    // browser's functions (by their slot names), and requests on its display.
    std::thread::id mainthread;
    std::atomic<int> offmain{0};
    std::vector<std::string> offmaincalls; // under recordlock
    std::atomic<long> xrequests{0};        // on the display, from any thread
    std::atomic<long> xoffmain{0};
    mutable std::mutex recordlock;

    // Thread-async calls: queued from any thread, run on the main thread.
    std::atomic<int> asynccalls{0}; // queued
    int asyncrun = 0;               // run
    struct AsyncCall {
        void (*func)(void *);
        void *data;
    };
    std::vector<AsyncCall> asyncqueue; // under the thread-async call's lock
    int asyncwake = -1;                // eventfd that wakes Pump

    // The browser's state, for its functions.
    XServer xserver;
    void *appcontext = nullptr; // XtAppContext
    void *display = nullptr;    // Display *
    std::vector<std::unique_ptr<Element>> elements;
    std::map<void *, size_t> blocks;
    std::map<NPObject *, NPP> objects;
    struct Identifier {
        bool isstring;
        std::string text;
        int32_t number;
    };
    std::map<std::string, std::unique_ptr<Identifier>> stringids;
    std::map<int32_t, std::unique_ptr<Identifier>> intids;
    std::unique_ptr<vyrtest::ScopedEnv> displayenv;

private:
    void RunAsyncCalls();
    void MakeWidget(Element *el);
    bool WaitViewable(unsigned long window);
};

// The engine the plug-in finds: the test engine installed as
// $HOME/.vyr/curtestgl in a home folder of the test's own, recording into
// record (VYRTE_RECORD). HOME and VYRTE_RECORD are set while it lives.
// Without install the home folder stays empty: no engine is there.
struct EngineHome {
    explicit EngineHome(bool install = true);
    vyrtest::TempDir home;
    std::string record;
    std::unique_ptr<vyrtest::ScopedEnv> homeenv;
    std::unique_ptr<vyrtest::ScopedEnv> recordenv;
    // The lines the engines recorded so far.
    std::vector<std::string> Lines() const;
    int Count(const std::string &line) const;
    bool Has(const std::string &line) const { return Count(line) > 0; }
    // How many engines have started: each records its "pid N" first.
    int Engines() const;
};

// The engine's first command for a window of that size and id.
std::string WindowCommand(int width, int height, unsigned long window);

// The SHA-256 of a file's contents in lowercase hex; "" when it cannot be read.
std::string Sha256File(const std::string &path);

// Script values.
NPVariant StringValue(const char *text);
NPVariant IntValue(int32_t value);
NPVariant BoolValue(bool value);
NPVariant DoubleValue(double value);
NPVariant VoidValue();
NPVariant NullValue();
NPVariant ObjectValue(NPObject *obj);
std::string Text(const NPVariant &value);

} // namespace testbrowser

#endif
