// Downloads one URL on a download worker into a memory pipe (or, with
// "drop", into a sink that counts the bytes and drops them, as curl -o
// /dev/null does, so the figure is the client's own), and reports the time,
// the bytes and the process's resident memory before and after (peak, from
// getrusage).
#include "dlrecord.h"
#include "httpclient.h"
#include "vfspipe.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <thread>

namespace {

long MaxRssKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A sink that takes every byte and keeps none.
struct DropSink {
    VfsFile file; // first, so the operations get the sink back
    int64_t taken = 0;
};

VfsFile *OpenDropSink()
{
    auto *d = new DropSink{};
    d->file.ReadBytes = [](VfsFile *, void *, int) { return 0; };
    d->file.WriteBytes = [](VfsFile *f, const void *, int count) {
        reinterpret_cast<DropSink *>(f)->taken += count;
        return count;
    };
    d->file.GetLen = [](VfsFile *f) { return reinterpret_cast<DropSink *>(f)->taken; };
    d->file.Close = [](VfsFile *f) {
        delete reinterpret_cast<DropSink *>(f);
        return 1;
    };
    return &d->file;
}

} // namespace

int main(int argc, char **argv)
{
    bool drop = argc == 3 && !std::strcmp(argv[2], "drop");
    if (argc != 2 && !drop) {
        std::fprintf(stderr, "usage: bench_fetch URL [drop]\n");
        return 2;
    }
    long baseline = MaxRssKb();
    auto t0 = std::chrono::steady_clock::now();
    DlRecord *dl = DL_Create(argv[1]);
    if (!dl)
        return 1;
    VfsFile *sink = drop ? OpenDropSink() : VFSPIPE_Open();
    DL_CreateThread(dl, sink, nullptr);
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
