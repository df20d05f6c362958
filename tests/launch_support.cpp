/*
 * Builds the fixtures that engine launch tests work with. EngineHome prepares the folder and
 * environment first, TestContext then drives one plugin context through the Plug_ calls, and
 * KeepStatus feeds the texts it is shown into that context's list under its lock. SlowServer
 * answers one connection from its own thread, which shares a queue and a closing flag with the
 * test. FetchEngineOnly and the EngineHome destructor both take globalmutex around the engine
 * download calls.
 */
#include "launch_support.h"

#include "engineloc.h"
#include "engineupdate.h"
#include "plugprops.h"
#include "sys_linux_threads.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtest {

bool PlaceTestEngine(const std::string &path)
{
    // Written whole and then renamed, so a lookup never sees half of it.
    const std::string temp = path + ".new";
    WriteFile(temp, "#!/bin/bash\nexec -a \"$0\" " VYR_TESTENGINE " \"$@\"\n", 0700);
    // chmod sets the exact mode whatever the umask is. The temporary name is in the same
    // directory, so rename replaces an existing engine in one step.
    return chmod(temp.c_str(), 0700) == 0 && rename(temp.c_str(), path.c_str()) == 0;
}

// dir is declared before the ScopedEnv members, so its path exists when they are built and it is
// destroyed after them.
EngineHome::EngineHome(bool install)
    : home("HOME", dir.path.c_str()), record("VYRTE_RECORD", (dir / "record").c_str()),
      engineurl("VYR_ENGINE_URL", "none:"), enginedigest("VYR_ENGINE_SHA256", "")
{
    mkdir(Folder().c_str(), 0700);
    if (install)
        PlaceTestEngine(Current());
    Plug_GetFuncs(1); // the global lock
}

EngineHome::~EngineHome()
{
    // This body runs before the members are destroyed, so the download is closed while the folder
    // and the settings still exist.
    ScopedMutex lock(globalmutex);
    Update_CloseEngineDownload();
}

std::vector<std::string> EngineHome::Recorded(const std::string &prefix) const
{
    std::vector<std::string> out;
    std::string text = ReadFile(RecordPath());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without its newline may still be being written, so it is left out: with
        // prefix "pid ", the text "pid 12\npid 3" gives only "12".
        if (end == std::string::npos)
            break;
        std::string line = text.substr(pos, end - pos);
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line.substr(prefix.size()));
        pos = end + 1;
    }
    return out;
}

bool EngineHome::WaitRecorded(const std::string &line, double seconds) const
{
    // The newlines on both sides force a whole-line match, so "pid 1" does not match "pid 12"; the
    // one put in front lets the first line match too.
    return WaitFor(
        [&] { return ("\n" + ReadFile(RecordPath())).find("\n" + line + "\n") != std::string::npos; },
        seconds);
}

namespace {

void KeepStatus(void *hostdata)
{
    auto *t = static_cast<TestContext *>(hostdata);
    char text[PLUG_TEXT_FIELD];
    // The text is copied before t->lock is taken, so that lock is never held across a Plug_ call.
    Plug_CopyStatus(t->ctx, text, sizeof text);
    std::lock_guard<std::mutex> guard(t->lock);
    t->seen.push_back(text);
    t->hookcalls++;
}

} // namespace

TestContext::TestContext(bool multiple)
{
    PlugHostHooks hooks = {nullptr, KeepStatus};
    // KeepStatus gets this pointer back as hostdata, so the object must stay at its address while
    // the context lives.
    ctx = Plug_CreateContext(this, &hooks);
    ctx->multipleinstances = multiple ? 1 : 0;
}

TestContext::~TestContext()
{
    Release();
}

std::string TestContext::Status()
{
    char text[PLUG_TEXT_FIELD];
    Plug_CopyStatus(ctx, text, sizeof text);
    return text;
}

std::string TestContext::Server()
{
    Plug_LockPlugin(ctx, 1);
    // The copy is made under the plugin lock, so the result no longer depends on the context's
    // pointer.
    std::string s = ctx->currentserver ? ctx->currentserver : "";
    Plug_LockPlugin(ctx, 0);
    return s;
}

std::vector<std::string> TestContext::Seen()
{
    std::lock_guard<std::mutex> guard(lock);
    return seen;
}

bool TestContext::WaitStatus(const std::string &text, double seconds)
{
    return WaitFor([&] { return Status() == text; }, seconds);
}

bool TestContext::WaitEnded(double seconds)
{
    return WaitFor([&] { return ctx->running == 0; }, seconds);
}

double TestContext::Release()
{
    // A second call, such as the destructor's after an explicit release, returns 0. Status, Server
    // and the waits need ctx and must come before.
    if (!ctx)
        return 0;
    double start = Now();
    Plug_DestroyContext(ctx);
    ctx = nullptr;
    return Now() - start;
}

SlowServer::SlowServer()
{
    listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one, which getsockname reads back
    // below.
    bind(listenfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    listen(listenfd, 4);
    socklen_t len = sizeof addr;
    getsockname(listenfd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
        int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string request;
        char c;
        // Reading byte by byte stops exactly after the blank line that ends the headers; end of
        // input or an error ends it too.
        while (request.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1)
            request += c;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return closing || !queue.empty(); });
            while (!queue.empty()) {
                std::string piece = queue.front();
                queue.erase(queue.begin());
                // The lock is dropped for the write, so a client that reads slowly does not block
                // Send or Close.
                guard.unlock();
                ssize_t ignored = write(fd, piece.data(), piece.size());
                (void)ignored;
                guard.lock();
            }
            // Tested only once the queue is empty, so pieces queued before Close are still sent.
            if (closing)
                break;
        }
        close(fd);
    });
}

void SlowServer::Send(const std::string &piece)
{
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(piece);
    wake.notify_all();
}

void SlowServer::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    closing = true;
    wake.notify_all();
}

SlowServer::~SlowServer()
{
    // Close ends a thread that is serving and the shutdown one that is still accepting; the join
    // needs both, and the descriptor is closed only after it.
    Close();
    shutdown(listenfd, SHUT_RDWR); // ends an accept that still waits
    thread.join();
    close(listenfd);
}

FileSizeLimit::FileSizeLimit(unsigned long bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    old_cur = limit.rlim_cur;
    // Only the soft limit changes; the hard limit stays, so Lift can raise the soft one again
    // without privileges.
    limit.rlim_cur = bytes;
    set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

void FileSizeLimit::Lift()
{
    // Makes a repeated Lift, or one after a failed constructor, do nothing.
    if (!set)
        return;
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = old_cur;
    setrlimit(RLIMIT_FSIZE, &limit);
    set = false;
}

double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool NoChildren(double seconds)
{
    return WaitFor([] { return Children().empty(); }, seconds);
}

std::string Sha256(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        // High half first: the byte 0xAF gives 'a' (10) and then 'f' (15).
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

DlStatus FetchEngineOnly()
{
    {
        // Held for the start alone, so other users of globalmutex are not blocked during the wait
        // of up to 30 seconds.
        ScopedMutex lock(globalmutex);
        Update_BeginEngineDownload();
    }
    EngineDownloadProgress p = Update_GetEngineDownloadProgress();
    if (!p.open)
        return DS_FAILED;
    WaitFor([&] {
        p = Update_GetEngineDownloadProgress();
        return p.finished || p.failed;
    }, 30);
    // Closing joins the worker, so its install is over with it.
    ScopedMutex lock(globalmutex);
    Update_CloseEngineDownload();
    // p is the last progress read before closing, so a wait that timed out with neither flag set
    // counts as failed.
    return p.finished ? DS_DONE : DS_FAILED;
}

} // namespace vyrtest
