// A transfer's rate over a sliding window.
#include "httprate.h"

namespace {

int64_t SlotLength(int windowms)
{
    int64_t w = windowms / HTTP_RATE_SLOTS;
    return w > 0 ? w : 1;
}

// Moves the newest slot up to the one now falls into, emptying the slots
// passed over (they held bytes of a window ago).
void Advance(HttpRate *r, int64_t now, int64_t slotms)
{
    int64_t slot = (now - r->start) / slotms;
    if (slot <= r->newest)
        return;
    int64_t from = slot - r->newest > HTTP_RATE_SLOTS ? slot - HTTP_RATE_SLOTS + 1 : r->newest + 1;
    for (int64_t n = from; n <= slot; n++)
        r->slots[n % HTTP_RATE_SLOTS] = 0;
    r->newest = slot;
}

} // namespace

void HTTPRATE_Begin(HttpRate *r, int64_t now) noexcept
{
    *r = HttpRate{};
    r->start = now;
}

void HTTPRATE_Count(HttpRate *r, int64_t now, int windowms, uint64_t bytes) noexcept
{
    Advance(r, now, SlotLength(windowms));
    r->slots[r->newest % HTTP_RATE_SLOTS] += bytes;
}

bool HTTPRATE_TooSlow(HttpRate *r, int64_t now, int windowms, int minrate, uint64_t *moved,
                      int64_t *spanms) noexcept
{
    if (now - r->start < windowms)
        return false;
    const int64_t slotms = SlotLength(windowms);
    Advance(r, now, slotms);
    uint64_t sum = 0;
    for (uint64_t bytes : r->slots)
        sum += bytes;
    // The older slots whole, and the newest one as far as it has run.
    const int64_t span = (HTTP_RATE_SLOTS - 1) * slotms + (now - r->start) - r->newest * slotms;
    if (sum * 1000 >= static_cast<uint64_t>(minrate) * static_cast<uint64_t>(span))
        return false;
    *moved = sum;
    *spanms = span;
    return true;
}
