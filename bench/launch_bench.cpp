// The engine launch from a small and from a large host: the time from
// Plug_StartContext to the engine's first status line arriving in the
// context, with 16 MiB and then 4 GiB resident in this process, and the time
// a property write takes to reach the engine (measured as the round trip: the
// test engine echoes every line it reads as a status line).
//
//   bench_launch [--engine PATH] [--rounds N] [--small MiB] [--large MiB]
#include "plugcontext.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef VYR_TESTENGINE
#define VYR_TESTENGINE ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The hook hands each status text to the waiting benchmark thread.
struct Waiter {
    PlugContext *ctx = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::string target; // the text waited for; guarded by lock
    bool seen = false;  // target has been shown; guarded by lock
};

void OnStatus(void *hostdata)
{
    auto *w = static_cast<Waiter *>(hostdata);
    char text[PLUG_TEXT_FIELD];
    Plug_CopyStatus(w->ctx, text, sizeof text);
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->target == text) {
        w->seen = true;
        w->changed.notify_all();
    }
}

// Sets what the next wait is for; before the action that causes it.
void Expect(Waiter &w, const std::string &text)
{
    std::lock_guard<std::mutex> guard(w.lock);
    w.target = text;
    w.seen = false;
}

bool WaitSeen(Waiter &w)
{
    std::unique_lock<std::mutex> guard(w.lock);
    return w.changed.wait_for(guard, std::chrono::seconds(10), [&] { return w.seen; });
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    double launchmedian, launchp90, writemedian, writep90;
};

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

bool Measure(int rounds, Figures &f)
{
    std::vector<double> launch, write;
    for (int i = 0; i < rounds; i++) {
        Waiter w;
        PlugHostHooks hooks = {nullptr, OnStatus};
        w.ctx = Plug_CreateContext(&w, &hooks);
        w.ctx->multipleinstances = 1;
        Expect(w, "up");
        auto t0 = Clock::now();
        if (!Plug_StartContext(w.ctx) || !WaitSeen(w)) {
            std::fprintf(stderr, "the engine did not start\n");
            return false;
        }
        launch.push_back(Ms(Clock::now() - t0));

        for (int k = 0; k < 5; k++) {
            std::string name = "bench" + std::to_string(k);
            Expect(w, "got name \"" + name + "\"");
            auto t1 = Clock::now();
            Plug_SetString(w.ctx, static_cast<unsigned>(Plug_FindProp(nullptr, "playername")),
                           name.c_str());
            if (!WaitSeen(w)) {
                std::fprintf(stderr, "the write did not come back\n");
                return false;
            }
            write.push_back(Ms(Clock::now() - t1));
        }
        Plug_DestroyContext(w.ctx);
    }
    f = {Percentile(launch, 0.5), Percentile(launch, 0.9), Percentile(write, 0.5),
         Percentile(write, 0.9)};
    return true;
}

long ResidentKiB()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = 0;
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    if (f)
        std::fclose(f);
    return kib;
}

// Grows this process to about mib MiB resident: allocated and every page
// touched, so the kernel has page tables to copy for a fork.
char *Grow(size_t mib)
{
    size_t have = static_cast<size_t>(ResidentKiB()) / 1024;
    size_t bytes = (mib > have ? mib - have : 0) << 20;
    auto *block = static_cast<char *>(std::malloc(bytes ? bytes : 1));
    if (block)
        for (size_t i = 0; i < bytes; i += 4096)
            block[i] = static_cast<char>(i);
    return block;
}

} // namespace

int main(int argc, char **argv)
{
    std::string engine = VYR_TESTENGINE;
    int rounds = 40;
    size_t small = 16, large = 4096;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--engine"))
            engine = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--small"))
            small = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--large"))
            large = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (engine.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: bench_launch --engine PATH [--rounds N]\n");
        return 2;
    }

    // A HOME of the benchmark's own, with the test engine as the engine.
    char home[] = "/tmp/vyrbench-launch-XXXXXX";
    if (!mkdtemp(home))
        return 1;
    std::string folder = std::string(home) + "/.vyr";
    mkdir(folder.c_str(), 0700);
    // A copy: the library runs no engine that is a link.
    std::filesystem::copy_file(engine, folder + "/curtestgl");
    setenv("HOME", home, 1);
    setenv("VYRTE_OUT", "status up\\n", 1);
    setenv("VYRTE_ECHO", "1", 1);
    unsetenv("VYRTE_RECORD");
    unsetenv("VYRTE_MODE");
    Plug_GetFuncs(1);
    // The engine's "invoking engine" line on every launch is noise here.
    FILE *quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;

    Figures warm, lo, hi;
    bool ok = Measure(3, warm);
    char *smallblock = Grow(small);
    long smallrss = ResidentKiB();
    ok = ok && Measure(rounds, lo);
    char *largeblock = Grow(large);
    long largerss = ResidentKiB();
    ok = ok && largeblock && Measure(rounds, hi);
    std::free(largeblock);
    std::free(smallblock);
    std::filesystem::remove_all(home);
    if (!ok) {
        std::printf("failed\n");
        return 1;
    }

    std::printf("%-28s %12s %12s %14s %14s\n", "host resident", "launch p50", "launch p90",
                "write p50", "write p90");
    std::printf("%-28s %9.3f ms %9.3f ms %11.3f ms %11.3f ms\n",
                (std::to_string(smallrss / 1024) + " MiB").c_str(), lo.launchmedian,
                lo.launchp90, lo.writemedian, lo.writep90);
    std::printf("%-28s %9.3f ms %9.3f ms %11.3f ms %11.3f ms\n",
                (std::to_string(largerss / 1024) + " MiB").c_str(), hi.launchmedian,
                hi.launchp90, hi.writemedian, hi.writep90);
    double ratio = hi.launchmedian / lo.launchmedian;
    std::printf("launch median, large / small host: %.2f (target at most 1.5): %s\n", ratio,
                ratio <= 1.5 ? "ok" : "FAILED");
    std::printf("rounds: %d launches and %d property writes per host size\n", rounds, rounds * 5);
    return ratio <= 1.5 ? 0 : 1;
}
