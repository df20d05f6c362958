// A host that closed its standard streams before it loaded the plug-in:
//   vyr_closedstd_host LIBRARY REPORT
// closes descriptors 0, 1 and 2, loads LIBRARY, runs one context through the
// exported table (HOME and the test engine's settings come from the
// environment) and checks, at every point where nothing is being opened,
// that the library holds none of 0, 1 and 2: a descriptor opened there would
// be taken for a standard stream, or by the engine's dup2 for its own. A
// failure is described in REPORT; the exit status says which step failed.
#include <vyrmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

enum Exit {
    EXIT_OK = 0,
    EXIT_USAGE = 2,
    EXIT_NO_LIBRARY = 10,
    EXIT_NO_TABLE = 11,
    EXIT_NO_CONTEXT = 12,
    EXIT_LOW_DESCRIPTOR = 13,
    EXIT_NO_STATUS = 14,
    EXIT_NO_COMMAND = 15,
};

int report = -1;

[[noreturn]] void Fail(Exit code, const std::string &what)
{
    std::string text = what + "\n";
    ssize_t ignored = write(report, text.data(), text.size());
    (void)ignored;
    _exit(code);
}

std::string ReadFile(const char *path)
{
    std::string out;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Fails when any of 0, 1 and 2 is open, naming what it is.
void CheckLowDescriptors(const char *when)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0)
            continue;
        char link[64], target[256] = "";
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        Fail(EXIT_LOW_DESCRIPTOR,
             "descriptor " + std::to_string(fd) + " (" + target + ") open " + when);
    }
}

std::atomic<int> changes{0};

void StatusChanged(void *)
{
    changes++;
}

std::string Status(const PlugHostFuncs *f, PlugContext *ctx)
{
    f->LockPlugin(ctx, 1);
    std::string text = Plug_StatusText(ctx);
    f->LockPlugin(ctx, 0);
    return text;
}

// Polls until pred holds or seconds have passed.
template <typename Pred> bool WaitFor(Pred pred, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return EXIT_USAGE;
    report = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (report < 0)
        return EXIT_USAGE;
    const char *record = std::getenv("VYRTE_RECORD");
    const char *home = std::getenv("HOME");
    const bool download = std::getenv("CLOSEDSTD_DOWNLOAD") != nullptr;
    close(0);
    close(1);
    close(2);
    CheckLowDescriptors("before the library was loaded");

    void *lib = dlopen(argv[1], RTLD_NOW);
    if (!lib)
        Fail(EXIT_NO_LIBRARY, std::string("dlopen: ") + dlerror());
    auto getfuncs = reinterpret_cast<PlugGetFuncsFunction>(dlsym(lib, "Plug_GetFuncs"));
    const PlugHostFuncs *f = getfuncs ? getfuncs(PLUG_FUNCS_VERSION) : nullptr;
    if (!f)
        Fail(EXIT_NO_TABLE, "no Plug_GetFuncs table");
    CheckLowDescriptors("after loading the library");

    PlugHostHooks hooks = {nullptr, StatusChanged};
    int hostdata = 0;
    PlugContext *ctx = f->CreateContext(&hostdata, &hooks);
    if (!ctx)
        Fail(EXIT_NO_CONTEXT, "CreateContext failed");
    f->SetString(ctx, static_cast<unsigned>(f->FindProp(ctx, "server")), "10.0.0.9:27500");
    f->ChangeWindow(ctx, nullptr, 0, 0, 320, 200);
    if (!f->StartContext(ctx))
        Fail(EXIT_NO_CONTEXT, "StartContext refused");

    if (download) {
        // The download waits for the server; the worker's socket and the
        // session's event are open, and nothing is being opened.
        if (!WaitFor([&] { return Status(f, ctx) == "Download pending. Reqeusting file."; }, 20))
            Fail(EXIT_NO_STATUS, "no download status; last \"" + Status(f, ctx) + "\"");
        CheckLowDescriptors("while the engine download waits for the server");
        std::string gate = std::string(home) + "/go";
        close(open(gate.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    // The engine's lines: its status, then one the session logs as unknown.
    if (!WaitFor([&] { return Status(f, ctx) == "up"; }, 30))
        Fail(EXIT_NO_STATUS, "no status from the engine; last \"" + Status(f, ctx) + "\"");
    const std::string unknown = "Unknown command from engine \"hello\"";
    const char *logpath = std::getenv("VYR_TEST_LOGFILE");
    if (logpath && !WaitFor([&] { return ReadFile(logpath).find(unknown) != std::string::npos; }, 10))
        Fail(EXIT_NO_STATUS, "the engine's unknown line was not logged");

    f->SetString(ctx, static_cast<unsigned>(f->FindProp(ctx, "map")), "dm4");
    f->ChangeWindow(ctx, reinterpret_cast<void *>(0x400001), 1, 2, 640, 480);
    const std::string wanted = "in map \"dm4\"\nin vid_recenter 1 2 640 480 0x400001\n";
    if (!WaitFor([&] { return ReadFile(record).find(wanted) != std::string::npos; }, 10))
        Fail(EXIT_NO_COMMAND, "the engine did not get the commands; its record:\n" +
                                  ReadFile(record));
    CheckLowDescriptors("while the engine runs");

    f->DestroyContext(ctx);
    CheckLowDescriptors("after the release");
    if (ReadFile(record).find("in quit force\n") == std::string::npos)
        Fail(EXIT_NO_COMMAND, "the engine was not told to quit");
    if (changes.load() == 0)
        Fail(EXIT_NO_STATUS, "the status hook never ran");
    return EXIT_OK;
}
