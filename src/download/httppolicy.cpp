// The table of what is tried again after a cut, and the one decision.
#include "httppolicy.h"

#include <cstddef>

namespace {

// Where the transfer must have stood for a rule to apply.
enum Where : int {
    ANYWHERE = 0,
    IN_BODY = 1,     // the body had begun, with a known length: the rest is asked for
    BEFORE_BODY = 2, // no body yet: only a try after a cut goes on (the first
                     // connection's failure is the download's)
};

// The wait before a try.
enum Wait : int {
    WAIT_NONE = 0,     // at once: the server answered, only the bytes were wrong
    WAIT_DOUBLING = 1, // the first wait, doubled for each try made
};

struct RetryRule {
    HttpCut cut;
    Where where;
    int tries;   // tries after the first
    Wait wait;
    bool logged; // the try and the giving up are announced
};

// Every rule needs a sink that keeps its bytes: without one, nothing is
// tried again.
constexpr RetryRule RULES[] = {
    {CUT_LOST, IN_BODY, HTTP_MAX_RETRIES, WAIT_DOUBLING, true},
    {CUT_LOST, BEFORE_BODY, HTTP_MAX_RETRIES, WAIT_DOUBLING, true},
    {CUT_UNSETTLED, ANYWHERE, HTTP_MAX_RETRIES, WAIT_NONE, false},
    {CUT_NOTSTART, ANYWHERE, HTTP_MAX_RETRIES, WAIT_NONE, false},
};

bool Applies(const RetryRule &rule, const HttpCutFacts &f)
{
    if (rule.cut != f.cut || !f.resumable)
        return false;
    switch (rule.where) {
    case ANYWHERE:
        return true;
    case IN_BODY:
        return f.inbody && f.lengthknown;
    case BEFORE_BODY:
        return !f.inbody && f.retries > 0;
    }
    return false;
}

} // namespace

HttpDecision HTTPPOLICY_Decide(const HttpCutFacts &facts, int firstwaitms) noexcept
{
    for (const RetryRule &rule : RULES) {
        if (!Applies(rule, facts))
            continue;
        HttpDecision d{HV_GIVEUP, 0, rule.tries, rule.logged};
        if (facts.retries >= rule.tries)
            return d;
        d.verdict = HV_RETRY;
        d.waitms = rule.wait == WAIT_DOUBLING ? firstwaitms << facts.retries : 0;
        return d;
    }
    return HttpDecision{HV_END, 0, 0, false};
}
