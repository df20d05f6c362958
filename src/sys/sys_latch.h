// Latches: an event that is set once and then stays set, which any number of
// threads wait for by polling its descriptor, together with whatever else
// they wait for (a stop event, a pipe).
//
// Setting it takes no lock, so a worker that must never take a lock of its
// callers can still wake them. Each holder (the setter and every waiter)
// holds a reference; the descriptor closes with the last one, so a waiter
// never polls a descriptor that was closed or reused under it.
#ifndef SYS_LATCH_H
#define SYS_LATCH_H

struct SysLatch;

// A new unset latch with one reference, or null when no descriptor or memory
// can be had. Any thread.
SysLatch *Sys_CreateLatch() noexcept;

// Takes one more reference and returns latch. Any thread; latch not null.
SysLatch *Sys_HoldLatch(SysLatch *latch) noexcept;

// Gives one reference back; the last one closes the descriptor and frees the
// latch. Null does nothing. Any thread.
void Sys_ReleaseLatch(SysLatch *latch) noexcept;

// Sets the latch for good: its descriptor is readable from now on. Setting
// it again changes nothing. Any thread; takes no lock.
void Sys_SetLatch(SysLatch *latch) noexcept;

// Whether the latch has been set. Any thread.
bool Sys_LatchIsSet(const SysLatch *latch) noexcept;

// The descriptor to poll for POLLIN (close-on-exec, above 2). Poll it, never
// read it: a read would unset it for the other waiters. Valid while the
// caller holds a reference.
int Sys_LatchFd(const SysLatch *latch) noexcept;

#endif
