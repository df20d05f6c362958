// Load: 64 multiple-instance contexts a round, in waves of as many as run at
// once (PLUG_MAX_ENGINES) started together, fed commands from the host's
// thread and released together, round after round; and one engine download
// watched by as many waiting contexts. A watchdog ends the process
// with a message and every thread's stack when a round does not finish in
// time; after every round nothing is left, and the heap stays flat.
#include "download_support.h"
#include "fault_support.h"
#include "launch_support.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <execinfo.h>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VYR_LOAD_SANITIZED 1
#endif
#if __has_feature(thread_sanitizer)
#define VYR_LOAD_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYR_LOAD_SANITIZED 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VYR_LOAD_TSAN 1
#endif
#ifdef VYR_LOAD_SANITIZED
// The sanitizer runtime's count of live heap bytes (its allocator interface;
// g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using vyrtest::Count;
using vyrtest::EngineHome;
using vyrtest::ScopedEnv;
using vyrtest::Sha256;
using vyrtest::TestContext;
using vyrtest::WaitFor;

// Bytes the program has allocated and not released: what the sanitizer's
// allocator counts, else glibc's count over all arenas.
size_t HeapInUse()
{
#ifdef VYR_LOAD_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

long RssKiB()
{
    std::string status = vyrtest::ReadFile("/proc/self/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Where the watchdog writes: the standard error the process had when the
// watchdog was made, so a capture set up later cannot swallow it.
int watchdogout = 2;

// The watchdog's stack dump: each thread, sent this signal, writes its own
// stack there. The test program's own choice of signal.
void DumpOwnStack(int)
{
    void *frames[64];
    int n = backtrace(frames, 64);
    char head[64];
    int len = std::snprintf(head, sizeof head, "--- thread %ld:\n", static_cast<long>(syscall(SYS_gettid)));
    ssize_t ignored = write(watchdogout, head, static_cast<size_t>(len));
    (void)ignored;
    backtrace_symbols_fd(frames, n, watchdogout);
}

// Fails the process when an armed deadline passes: prints what was going on
// (the describe function), every thread's stack, and aborts. Made before any
// capture of standard error.
struct Watchdog {
    Watchdog()
    {
        watchdogout = dup(2);
        void *warm[1];
        backtrace(warm, 1); // loads the unwinder now, not inside a handler
        signal(SIGUSR2, DumpOwnStack);
        thread = std::thread([this] { Run(); });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
        signal(SIGUSR2, SIG_DFL);
        close(watchdogout);
        watchdogout = 2;
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void Arm(const std::string &what, double seconds, std::function<std::string()> describe)
    {
        std::lock_guard<std::mutex> g(lock);
        label = what;
        limit = seconds;
        describer = std::move(describe);
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
        armed = true;
        wake.notify_all();
    }
    void Disarm()
    {
        std::lock_guard<std::mutex> g(lock);
        armed = false;
    }

    void Run()
    {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            if (stopping)
                return;
            if (!armed) {
                wake.wait(g);
                continue;
            }
            if (wake.wait_until(g, deadline) == std::cv_status::timeout && armed && !stopping &&
                std::chrono::steady_clock::now() >= deadline)
                Fire();
        }
    }

    [[noreturn]] void Fire()
    {
        std::string text = "\nwatchdog: " + label + " did not finish within " +
                           std::to_string(limit) + " s: deadlock?\n" +
                           (describer ? describer() : std::string()) + "\n";
        ssize_t ignored = write(watchdogout, text.data(), text.size());
        (void)ignored;
        long self = syscall(SYS_gettid);
        if (DIR *d = opendir("/proc/self/task")) {
            while (dirent *e = readdir(d)) {
                long tid = std::atol(e->d_name);
                if (tid > 0 && tid != self) {
                    syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
                    // Each dump in turn, so the stacks do not interleave.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            closedir(d);
        }
        std::abort();
    }

    std::mutex lock;
    std::condition_variable wake;
    bool armed = false, stopping = false;
    std::string label;
    double limit = 0;
    std::function<std::string()> describer;
    std::chrono::steady_clock::time_point deadline;
    std::thread thread;
};

// Disarms the watchdog when the round's scope ends, also on an early return,
// before the contexts it describes go away.
struct Armed {
    explicit Armed(Watchdog &d) : dog(d) {}
    ~Armed() { dog.Disarm(); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
    Watchdog &dog;
};

// What the contexts of a round are doing, for the watchdog's message.
std::string Describe(const std::vector<std::unique_ptr<TestContext>> &ctxs)
{
    std::string out;
    for (size_t i = 0; i < ctxs.size(); i++) {
        if (!ctxs[i] || !ctxs[i]->ctx)
            continue;
        out += "  context " + std::to_string(i) + ": running " +
               std::to_string(ctxs[i]->ctx->running.load()) + ", status \"" +
               ctxs[i]->ctx->statusmessage + "\"\n";
    }
    return out;
}

// Stops every context without waiting, so all engines are told to quit at
// once, then releases each; returns the seconds the whole release took.
double ReleaseTogether(std::vector<std::unique_ptr<TestContext>> &ctxs)
{
    double start = vyrtest::Now();
    for (auto &t : ctxs)
        Plug_StopContext(t->ctx, 0);
    for (auto &t : ctxs)
        t->Release();
    double took = vyrtest::Now() - start;
    ctxs.clear();
    return took;
}

// What the process holds between rounds.
struct Holdings {
    std::set<int> fds = vyrtest::OpenFds();
    int threads = vyrtest::ThreadCount();
    // "" when the process holds what it held at the start, else what differs.
    std::string Compare() const
    {
        std::string wrong;
        if (!vyrtest::NoChildren(3.0))
            wrong += std::to_string(vyrtest::Children().size()) + " children left; ";
        if (vyrtest::OpenFds() != fds)
            wrong += std::to_string(vyrtest::OpenFds().size()) + " descriptors instead of " +
                     std::to_string(fds.size()) + "; ";
        if (!WaitFor([&] { return vyrtest::ThreadCount() == threads; }, 5))
            wrong += std::to_string(vyrtest::ThreadCount()) + " threads instead of " +
                     std::to_string(threads) + "; ";
        return wrong;
    }
};

// A round takes a tenth of a second here, half a second under
// ThreadSanitizer; a round that takes a minute (two under ThreadSanitizer) is
// stuck.
#ifdef VYR_LOAD_TSAN
constexpr double ROUND_DEADLINE = 120;
#else
constexpr double ROUND_DEADLINE = 60;
#endif
constexpr int ROUNDS = 50;
constexpr int CONTEXTS = 64;
constexpr int WAVE = PLUG_MAX_ENGINES; // contexts started together, the most that run at once
static_assert(CONTEXTS % WAVE == 0);
constexpr int COMMANDS = 4; // property writes per context per round
constexpr int MEASURED_FROM = 5;

TEST(Load, SixtyFourContextsInWavesStartedFedAndReleasedTogether)
{
    EngineHome home;
    ScopedEnv record("VYRTE_RECORD", nullptr);
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    ScopedEnv echo("VYRTE_ECHO", "1"); // each command comes back as "status got ..."
    Watchdog dog;
    vyrtest::StderrCapture err;
    {
        TestContext warm(true);
        ASSERT_EQ(Plug_StartContext(warm.ctx), 1);
        ASSERT_TRUE(warm.WaitStatus("got vid_recenter 0 0 0 0 0x0")) << warm.Status();
    }
    const int map = Plug_FindProp(nullptr, "map");
    const int name = Plug_FindProp(nullptr, "playername");
    Holdings before;
    ASSERT_TRUE(vyrtest::Children().empty());

    size_t heapfrom = 0, heapto = 0;
    long rssfrom = 0, rssto = 0;
    double slowest = 0, total = 0, slowestrelease = 0;
    for (int round = 0; round < ROUNDS; round++) {
        std::vector<std::unique_ptr<TestContext>> ctxs;
        dog.Arm("round " + std::to_string(round) + " of " + std::to_string(CONTEXTS) +
                    " contexts",
                ROUND_DEADLINE, [&] { return Describe(ctxs); });
        Armed armed(dog);
        double start = vyrtest::Now(), release = 0;
        TestContext beyond(true);
        for (int first = 0; first < CONTEXTS; first += WAVE) {
            for (int i = first; i < first + WAVE; i++) {
                ctxs.push_back(std::make_unique<TestContext>(true));
                ASSERT_EQ(Plug_StartContext(ctxs.back()->ctx), 1) << "round " << round;
            }
            ASSERT_EQ(Plug_StartContext(beyond.ctx), 0)
                << "round " << round << ": more than " << WAVE << " at once";
            // The first command is the window's; the engine answers it once it reads.
            for (int i = 0; i < WAVE; i++)
                ASSERT_TRUE(ctxs[i]->WaitStatus("got vid_recenter 0 0 0 0 0x0", 30))
                    << "round " << round << " context " << first + i << ": "
                    << ctxs[i]->Status();
            for (int k = 0; k < COMMANDS; k++) {
                for (int i = 0; i < WAVE; i++) {
                    std::string tag = std::to_string(round) + "-" + std::to_string(first + i) +
                                      "-" + std::to_string(k);
                    Plug_SetString(ctxs[i]->ctx, name, ("player" + tag).c_str());
                    Plug_SetString(ctxs[i]->ctx, map, ("map" + tag).c_str());
                }
            }
            for (int i = 0; i < WAVE; i++) {
                std::string last = std::to_string(round) + "-" + std::to_string(first + i) +
                                   "-" + std::to_string(COMMANDS - 1);
                ASSERT_TRUE(ctxs[i]->WaitStatus("got map \"map" + last + "\"", 30))
                    << "round " << round << " context " << first + i << ": "
                    << ctxs[i]->Status();
            }
            release = std::max(release, ReleaseTogether(ctxs));
        }
        double took = vyrtest::Now() - start;
        std::string left = before.Compare();
        ASSERT_EQ(left, "") << "round " << round;
        err.Text();
        err.text_.clear(); // the capture keeps only what this round wrote
        slowest = std::max(slowest, took);
        slowestrelease = std::max(slowestrelease, release);
        total += took;
        EXPECT_LT(release, 1.5 * vyrtest::SANITIZER_SLOWDOWN)
            << "round " << round << ": the release of a wave";
        if (round + 1 == MEASURED_FROM) {
            heapfrom = HeapInUse();
            rssfrom = RssKiB();
        }
    }
    heapto = HeapInUse();
    rssto = RssKiB();
    std::printf("load: %d rounds of %d contexts in waves of %d, %d commands each: %.1f s in "
                "all, %.3f s per round on average, %.3f s the slowest, release of a wave at most "
                "%.3f s\n"
                "heap in use after round %d: %zu bytes, after round %d: %zu bytes (%+lld); "
                "RSS %ld KiB then %ld KiB\n",
                ROUNDS, CONTEXTS, WAVE, 2 * COMMANDS, total, total / ROUNDS, slowest, slowestrelease,
                MEASURED_FROM, heapfrom, ROUNDS, heapto,
                static_cast<long long>(heapto) - static_cast<long long>(heapfrom), rssfrom,
                rssto);
    // A context that kept as little as one text each round would leave
    // 64 x 45 of them; the allocators' own bookkeeping moves far less.
    EXPECT_LT(static_cast<long long>(heapto) - static_cast<long long>(heapfrom), 64 * 1024)
        << "the heap grew across rounds";
}

// As many contexts as run at once wait on one engine download (and one more
// is refused meanwhile: a waiting session counts); the server answers only
// once every one of them shows the wait, then all their engines run, from
// one connection.
TEST(Load, OneEngineDownloadWatchedByTheMostContextsAtOnce)
{
    constexpr int WATCHERS = PLUG_MAX_ENGINES;
    constexpr int DOWNLOAD_ROUNDS = 3;
    const std::string engine = vyrtest::ReadFile(VYR_TESTENGINE);
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    std::thread([] {}).join(); // a sanitizer's runtime starts its own thread now
    Watchdog dog;
    vyrtest::StderrCapture err;
    Holdings before;
    for (int round = 0; round < DOWNLOAD_ROUNDS; round++) {
        std::vector<std::unique_ptr<TestContext>> ctxs;
        {
            EngineHome home(false);
            std::atomic<bool> gate{false};
            vyrtest::ScriptServer server([&](int fd, int, const std::string &) {
                WaitFor([&] { return gate.load(); }, 60);
                return vyrtest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                std::to_string(engine.size()) + "\r\n\r\n" +
                                                engine);
            });
            ScopedEnv url("VYR_ENGINE_URL", server.Url("/engine").c_str());
            ScopedEnv sha("VYR_ENGINE_SHA256", Sha256(engine).c_str());
            const int downloads = Count(vyrtest::LogText(), "downloading ");
            dog.Arm("download round " + std::to_string(round) + " of " +
                        std::to_string(WATCHERS) + " contexts",
                    ROUND_DEADLINE, [&] { return Describe(ctxs); });
            Armed armed(dog);
            double start = vyrtest::Now();
            for (int i = 0; i < WATCHERS; i++) {
                ctxs.push_back(std::make_unique<TestContext>(true));
                ASSERT_EQ(Plug_StartContext(ctxs.back()->ctx), 1);
            }
            for (int i = 0; i < WATCHERS; i++)
                ASSERT_TRUE(ctxs[i]->WaitStatus("Download pending. Reqeusting file.", 30))
                    << "context " << i << ": " << ctxs[i]->Status();
            {
                TestContext beyond(true);
                EXPECT_EQ(Plug_StartContext(beyond.ctx), 0);
            }
            gate = true;
            for (int i = 0; i < WATCHERS; i++)
                ASSERT_TRUE(ctxs[i]->WaitStatus("engine up", 30))
                    << "context " << i << ": " << ctxs[i]->Status();
            double up = vyrtest::Now() - start;
            EXPECT_EQ(server.Connections(), 1) << "one download for all";
            EXPECT_EQ(Count(vyrtest::LogText(), "downloading "), downloads + 1);
            EXPECT_EQ(home.Recorded("pid ").size(), static_cast<size_t>(WATCHERS));
            EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine);
            double release = ReleaseTogether(ctxs);
            EXPECT_LT(release, 1.5);
            std::printf("download round %d: %d contexts waited, all engines up %.3f s after "
                        "the starts, %d connection(s), released in %.3f s\n",
                        round, WATCHERS, up, server.Connections(), release);
        }
        std::string left = before.Compare();
        ASSERT_EQ(left, "") << "download round " << round;
        err.Text();
    }
}

} // namespace
