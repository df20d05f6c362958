// The whole engine download path: from Plug_StartContext with no engine
// installed to the engine installed in the per-user folder, and on to the
// engine's first status line arriving in the context. The engine (any
// executable, padded to the size wanted) is served by the URL given; its
// digest comes with it, as the environment settings take them.
//
//   bench_install URL SHA256 [ROUNDS]
//
// Prints one line per round and the medians:
//   installed=SECONDS   start until the engine file is in place
//   running=SECONDS     start until the engine's first status line
//   gap_ms=MS           running less installed: the session's start of the
//                       engine once the install has ended
//   peak_above_kb=KB    the process's peak resident memory during the round
//                       less its resident memory at the start (the peak is
//                       reset before each round through /proc/self/clear_refs)
#include "plugcontext.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> statuscalls;

void OnStatus(void *)
{
    statuscalls++;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A "Vm...:" figure of /proc/self/status in kB, or -1.
long StatusKb(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kb = std::atol(line + n + 1);
    std::fclose(f);
    return kb;
}

// Starts the peak resident memory (VmHWM) afresh at the current figure.
void ResetPeak()
{
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_install URL SHA256 [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (rounds < 1) {
        std::fprintf(stderr, "bench_install: ROUNDS must be at least 1\n");
        return 2;
    }
    setenv("VYR_ENGINE_URL", argv[1], 1);
    setenv("VYR_ENGINE_SHA256", argv[2], 1);
    // The engine says it is up, then waits for its commands.
    setenv("VYRTE_OUT", "status engine up\\n", 1);
    Plug_GetFuncs(1);

    std::vector<double> installed, running, gap, peak;
    for (int r = 0; r < rounds; r++) {
        char dir[] = "/tmp/vyrbench-home-XXXXXX";
        if (!mkdtemp(dir))
            return 1;
        setenv("HOME", dir, 1);
        const std::string folder = std::string(dir) + "/.vyr/";
        int token = 0;
        PlugHostHooks hooks = {nullptr, OnStatus};
        PlugContext *ctx = Plug_CreateContext(&token, &hooks);

        ResetPeak();
        long baseline = StatusKb("VmRSS");
        auto began = Clock::now();
        if (!ctx || !Plug_StartContext(ctx))
            return 1;
        double tinstalled = -1, trunning = -1;
        auto deadline = began + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            double t = std::chrono::duration<double>(Clock::now() - began).count();
            if (tinstalled < 0 &&
                (Exists(folder + "pendingtestgl.tmp") || Exists(folder + "curtestgl")))
                tinstalled = t;
            char text[PLUG_TEXT_FIELD];
            Plug_CopyStatus(ctx, text, sizeof text);
            if (std::strcmp(text, "engine up") == 0) {
                trunning = t;
                break;
            }
            if (!ctx->running) {
                std::fprintf(stderr, "session ended: %s\n", text);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        long above = StatusKb("VmHWM") - baseline;
        Plug_DestroyContext(ctx);
        std::error_code ec;
        std::filesystem::permissions(folder + "curtestgl", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
        if (trunning < 0) {
            std::fprintf(stderr, "the engine did not start in time\n");
            return 1;
        }
        installed.push_back(tinstalled);
        running.push_back(trunning);
        gap.push_back((trunning - tinstalled) * 1000);
        peak.push_back(static_cast<double>(above));
        std::printf("round %d: installed=%.3f running=%.3f gap_ms=%.1f peak_above_kb=%ld\n", r + 1,
                    tinstalled, trunning, (trunning - tinstalled) * 1000, above);
    }
    std::printf("median installed=%.3f running=%.3f gap_ms=%.1f peak_above_kb=%.0f max_gap_ms=%.1f "
                "max_peak_above_kb=%.0f\n",
                Median(installed), Median(running), Median(gap), Median(peak),
                *std::max_element(gap.begin(), gap.end()), *std::max_element(peak.begin(), peak.end()));
    return 0;
}
