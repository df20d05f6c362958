/*
 * Counts substring matches by repeated forward searches.
 */
#include "fault_support.h"

namespace vyrtest {

int Count(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Needs a non-empty needle, or pos never advances; "aa" in "aaa" counts once.
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}


} // namespace vyrtest
