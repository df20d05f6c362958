// What the fault and load tests share: counting in logs.
#ifndef VYR_TESTS_FAULT_SUPPORT_H
#define VYR_TESTS_FAULT_SUPPORT_H

#include <string>

namespace vyrtest {

// How many times needle occurs in text, without overlaps.
int Count(const std::string &text, const std::string &needle);

} // namespace vyrtest

#endif
