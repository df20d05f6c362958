// The table of what is tried again after a cut, the one decision, and the
// client acting on it.
#include "httppolicy.h"

#include "httpclient.h"
#include "httpconnect.h"
#include "log.h"
#include "sys_clock.h"

#include <algorithm>
#include <poll.h>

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

int HTTPPOLICY_Mend(DlRecord *dl, HttpConnection *c, HttpCut cut) noexcept
{
    const VfsResume *r = HTTP_Resumable(dl);
    HttpCutFacts facts{cut, r != nullptr, c->state == HS_BODY,
                       !c->chunked && c->contentlength != -1, c->retries};
    HttpDecision d = HTTPPOLICY_Decide(facts, http_retrywait.load());
    if (d.verdict == HV_END)
        return 0;
    if (d.verdict == HV_GIVEUP) {
        if (d.logged)
            Con_Printf("HTTP: %s: giving up after %d more tries\n", c->server, d.tries);
        return 0;
    }
    c->retries++;
    HTTPCONNECT_Close(c);
    c->state = HS_RETRYWAIT;
    c->retryat = Sys_NowMs() + d.waitms;
    dl->status.store(DS_WAITING);
    if (d.logged)
        Con_Printf("HTTP: trying %s again in %d ms, from byte %llu\n", c->server, d.waitms,
                   static_cast<unsigned long long>(r->Held(dl->file)));
    return 1;
}

int HTTPPOLICY_Lost(DlRecord *dl, HttpConnection *c) noexcept
{
    return HTTPPOLICY_Mend(dl, c, CUT_LOST);
}

int HTTPPOLICY_WaitStep(DlRecord *dl, HttpConnection *c) noexcept
{
    int left = Sys_MsUntil(c->retryat);
    if (left > 0) {
        if (DL_OnWorker())
            poll(nullptr, 0, std::min(left, HTTP_STEP_WAIT_MS));
        return 1;
    }
    HTTP_BeginExchange(c);
    c->proxy[0] = 0; // HTTPCONNECT_Connect chooses it again
    HTTPCONNECT_Connect(dl, c);
    if (dl->status.load() != DS_FAILED)
        return 1;
    return HTTPPOLICY_Lost(dl, c);
}
