// Downloads one URL on a download worker into a sink that takes every byte
// and keeps none, so the figure is the client's own, and reports the time,
// the bytes and the process's resident memory before and after (peak, from
// getrusage).
#include "dlrecord.h"
#include "vfsfile.h"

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

int DropRead(VfsFile *, void *, int)
{
    return 0;
}

int DropWrite(VfsFile *, const void *, int count)
{
    return count;
}

int64_t DropGetLen(VfsFile *)
{
    return 0;
}

int DropClose(VfsFile *)
{
    return 1; // the one sink lives as long as the program
}

VfsFile dropsink = {DropRead, DropWrite, nullptr, nullptr, DropGetLen, DropClose, nullptr, 0};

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
    DL_CreateThread(dl, &dropsink, nullptr);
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
