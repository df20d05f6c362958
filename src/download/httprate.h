// A transfer's rate over a sliding window: the bytes a connection received
// in the last window, counted in a few slots, so that a server that sends a
// byte now and then (each in time for the silence limit) is still caught.
// Pure arithmetic on the times it is given.
#ifndef HTTPRATE_H
#define HTTPRATE_H

#include <cstdint>

// Slots a window is cut into: the window slides by a sixth of itself, fine
// enough that bytes leave the count soon after the window passes them, and
// few enough that the count is a handful of numbers.
constexpr int HTTP_RATE_SLOTS = 6;

// One connection's count. Worker thread only, as the connection it is in.
struct HttpRate {
    int64_t start;                   // when the count began (monotonic milliseconds)
    int64_t newest;                  // number of the newest slot, counted from start
    uint64_t slots[HTTP_RATE_SLOTS]; // bytes of slot n in slots[n % HTTP_RATE_SLOTS]
};

// Starts the count afresh at now.
void HTTPRATE_Begin(HttpRate *r, int64_t now) noexcept;

// Counts bytes received at now (never before the last time given). windowms
// is the window's length, at least HTTP_RATE_SLOTS, the same at every call.
void HTTPRATE_Count(HttpRate *r, int64_t now, int windowms, uint64_t bytes) noexcept;

// True when the count has run a whole window and the bytes of the last one
// (between five and six sixths of it before now, up to now) come to less
// than minrate bytes a second over that time; *moved receives those bytes
// and *spanms that time then. False before a whole window has passed.
bool HTTPRATE_TooSlow(HttpRate *r, int64_t now, int windowms, int minrate, uint64_t *moved,
                      int64_t *spanms) noexcept;

#endif
