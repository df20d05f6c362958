// What the fault and load tests share: the digest the engine download checks,
// counting in logs, and a thread count taken once joined threads are gone.
#ifndef VYR_TESTS_FAULT_SUPPORT_H
#define VYR_TESTS_FAULT_SUPPORT_H

#include <string>

namespace vyrtest {

// SHA-256 of bytes in lowercase hexadecimal, as VYR_ENGINE_SHA256 takes it.
std::string Sha256(const std::string &bytes);

// How many times needle occurs in text, without overlaps.
int Count(const std::string &text, const std::string &needle);

// The thread count once threads joined a moment ago have left
// /proc/self/task (a thread's entry can outlive its join briefly): the least
// of a few samples over 20 ms, taken while nothing starts threads.
int SettledThreadCount();

} // namespace vyrtest

#endif
