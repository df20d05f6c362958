// Downloads one URL into a memory pipe on a download worker, as the engine
// download does, and reports the time, the bytes and the process's resident
// memory before and after (peak, from getrusage).
#include "dlrecord.h"
#include "vfspipe.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

namespace {

long MaxRssKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_fetch URL\n");
        return 2;
    }
    long baseline = MaxRssKb();
    auto t0 = std::chrono::steady_clock::now();
    DlRecord *dl = DL_Create(argv[1]);
    if (!dl)
        return 1;
    VfsFile *pipe = VFSPIPE_Open();
    DL_CreateThread(dl, pipe, nullptr);
    // The worker keeps the pipe open after a success until DL_Close; a
    // completion handler would read it from there.
    while (dl->threadenable.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto t1 = std::chrono::steady_clock::now();
    bool ok = dl->status.load() == DS_DONE;
    long long bytes = static_cast<long long>(dl->received.load());
    long peak = MaxRssKb();
    DL_Close(dl);
    double s = std::chrono::duration<double>(t1 - t0).count();
    std::printf("%s bytes=%lld seconds=%.4f baseline_kb=%ld peak_kb=%ld\n", ok ? "ok" : "FAILED",
                bytes, s, baseline, peak);
    return ok ? 0 : 1;
}
