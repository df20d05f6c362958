// Drains memory pipes of 16, 64 and 256 MiB in 8192-byte reads: the time per
// MiB must stay flat as the size grows.
#include "vfspipe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Fills one pipe at a time completely, then drains it on the same thread, timing the two phases
// apart. Dividing the drain time by the size makes the three rows comparable.
int main()
{
    std::vector<char> chunk(65536, 'x');
    std::vector<char> out(8192);
    std::printf("%-10s %12s %14s %14s\n", "pipe", "fill ms", "drain ms", "drain ms/MiB");
    for (int mib : {16, 64, 256}) {
        VfsFile *p = VFSPIPE_Open();
        size_t total = size_t(mib) << 20;
        auto t0 = std::chrono::steady_clock::now();
        // 65536 divides all three sizes, so the fill stops exactly at total: 16 MiB takes 256
        // writes.
        for (size_t done = 0; done < total; done += chunk.size())
            p->WriteBytes(p, chunk.data(), static_cast<int>(chunk.size()));
        auto t1 = std::chrono::steady_clock::now();
        size_t drained = 0;
        int n;
        while ((n = p->ReadBytes(p, out.data(), static_cast<int>(out.size()))) > 0)
            drained += static_cast<size_t>(n);
        auto t2 = std::chrono::steady_clock::now();
        // The read loop ends on zero or a negative result alike, so the byte count is what tells a
        // full drain from an early stop.
        if (drained != total)
            std::abort();
        p->Close(p);
        double fill = std::chrono::duration<double, std::milli>(t1 - t0).count();
        double drain = std::chrono::duration<double, std::milli>(t2 - t1).count();
        std::printf("%-10s %12.1f %14.1f %14.3f\n", (std::to_string(mib) + " MiB").c_str(), fill,
                    drain, drain / mib);
    }
    return 0;
}
