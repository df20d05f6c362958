// The table of what is tried again after a cut, the one decision, and the
// client acting on it.
#include "httppolicy.h"

#include "httpclient.h"
#include "httpconnect.h"
#include "log.h"
#include "sys_clock.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <string_view>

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
    WAIT_DOUBLING = 1, // the first wait, doubled for each try made since the renewal
    WAIT_ASKED = 2,    // the server's Retry-After
};

struct RetryRule {
    HttpCut cut;
    Where where;
    bool keeps;   // needs a sink that keeps its bytes (one with none delivered needs none)
    int tries;    // tries after the first, since the last renewal
    Wait wait;
    int longest;  // longest wait asked for that is followed (WAIT_ASKED), milliseconds
    bool renews;  // a try that moved enough of the file renews the count
    bool once;    // once per download: a second time it ends
    bool logged;  // the try and the giving up are announced
};

constexpr int ASKED_MS = HTTP_MAX_RETRY_AFTER_S * 1000;

constexpr RetryRule RULES[] = {
    {CUT_LOST, IN_BODY, true, HTTP_MAX_RETRIES, WAIT_DOUBLING, 0, true, false, true},
    {CUT_LOST, BEFORE_BODY, true, HTTP_MAX_RETRIES, WAIT_DOUBLING, 0, false, false, true},
    {CUT_UNSETTLED, ANYWHERE, true, HTTP_MAX_RETRIES, WAIT_NONE, 0, false, false, false},
    {CUT_NOTSTART, ANYWHERE, true, HTTP_MAX_RETRIES, WAIT_NONE, 0, false, true, false},
    {CUT_BUSY, ANYWHERE, false, HTTP_MAX_RETRIES, WAIT_ASKED, ASKED_MS, false, false, true},
    {CUT_EXPIRED, ANYWHERE, true, HTTP_MAX_RETRIES, WAIT_NONE, 0, false, false, true},
};

bool Applies(const RetryRule &rule, const HttpCutFacts &f)
{
    if (rule.cut != f.cut || (rule.keeps && !f.resumable) || (rule.once && f.refetched) ||
        (rule.wait == WAIT_ASKED && f.askedms > rule.longest))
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

HttpCutFacts FactsOf(const DlRecord *dl, const HttpConnection *c, HttpCut cut, int askedms)
{
    const VfsResume *r = HTTP_Resumable(dl);
    bool known = !c->chunked && c->contentlength != -1;
    uint64_t total = known ? c->resumefrom + uint64_t(c->contentlength)
                           : r ? r->Total(dl->file) : UINT64_MAX;
    return HttpCutFacts{cut,
                        r != nullptr,
                        c->state == HS_BODY,
                        known,
                        dl->tries.sincemoved,
                        HTTPPOLICY_Progressed(c->totalreceived, total),
                        dl->tries.all,
                        dl->tries.whole,
                        askedms};
}

// Counts the try the decision allows.
void Count(DlRecord *dl, const HttpDecision &d, HttpCut cut)
{
    dl->tries.sincemoved = d.retries;
    dl->tries.all++;
    if (cut == CUT_NOTSTART)
        dl->tries.whole = true;
}

// The decision for cut, acted on: see HTTPPOLICY_Mend. The verdict.
HttpVerdict Act(DlRecord *dl, HttpConnection *c, HttpCut cut, int askedms)
{
    const VfsResume *r = HTTP_Resumable(dl);
    HttpDecision d = HTTPPOLICY_Decide(FactsOf(dl, c, cut, askedms), http_retrywait.load());
    if (d.verdict == HV_END)
        return HV_END;
    if (d.verdict == HV_GIVEUP) {
        if (d.logged)
            Con_Printf("HTTP: %s: giving up after %d more tries\n", c->server,
                       dl->tries.all >= HTTP_MAX_TRIES - 1 ? dl->tries.all : d.tries);
        return HV_GIVEUP;
    }
    if (cut == CUT_NOTSTART && !r->Restart(dl->file, "", UINT64_MAX))
        return HV_END;
    Count(dl, d, cut);
    HTTPCONNECT_Close(c);
    c->state = HS_RETRYWAIT;
    c->retryat = Sys_NowMs() + d.waitms;
    dl->status.store(DS_WAITING);
    if (d.logged)
        Con_Printf("HTTP: trying %s again in %d ms, from byte %llu\n", c->server, d.waitms,
                   static_cast<unsigned long long>(r ? r->Held(dl->file) : 0));
    return HV_RETRY;
}

// The number of a month's three-letter name in an HTTP date, or -1.
int Month(std::string_view name)
{
    static constexpr const char *NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; m++)
        if (name == NAMES[m])
            return m;
    return -1;
}

// The digits of text at [at, at + n) as a number, or -1.
int Digits(std::string_view text, size_t at, size_t n)
{
    if (at + n > text.size())
        return -1;
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

} // namespace

HttpDecision HTTPPOLICY_Decide(const HttpCutFacts &facts, int firstwaitms) noexcept
{
    for (const RetryRule &rule : RULES) {
        if (!Applies(rule, facts))
            continue;
        int retries = rule.renews && facts.progressed ? 0 : facts.retries;
        HttpDecision d{HV_GIVEUP, 0, rule.tries, rule.logged, retries};
        if (retries >= rule.tries || facts.alltries >= HTTP_MAX_TRIES - 1)
            return d;
        d.verdict = HV_RETRY;
        d.retries = retries + 1;
        switch (rule.wait) {
        case WAIT_NONE:
            break;
        case WAIT_DOUBLING:
            d.waitms = firstwaitms << retries;
            break;
        case WAIT_ASKED:
            d.waitms = facts.askedms;
            break;
        }
        return d;
    }
    return HttpDecision{HV_END, 0, 0, false, facts.retries};
}

bool HTTPPOLICY_Progressed(uint64_t moved, uint64_t total) noexcept
{
    uint64_t enough = HTTP_PROGRESS_BYTES;
    if (total != UINT64_MAX)
        enough = std::min(enough, total / HTTP_PROGRESS_TENTHS);
    return moved > 0 && moved >= enough;
}

int64_t HTTPPOLICY_RetryAfter(const char *value, time_t now) noexcept
{
    std::string_view v(value);
    // Leading zeros say nothing of the wait.
    while (v.size() > 1 && v[0] == '0' && v[1] >= '0' && v[1] <= '9')
        v.remove_prefix(1);
    size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9')
        digits++;
    if (digits == v.size() && digits > 0) {
        if (digits > 9)
            return INT32_MAX; // far past any wait followed
        return Digits(v, 0, digits);
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT": the fixed form every server sends.
    if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' ||
        v[16] != ' ' || v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT")
        return -1;
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_mday = Digits(v, 5, 2);
    t.tm_mon = Month(v.substr(8, 3));
    t.tm_year = Digits(v, 12, 4) - 1900;
    t.tm_hour = Digits(v, 17, 2);
    t.tm_min = Digits(v, 20, 2);
    t.tm_sec = Digits(v, 23, 2);
    if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_mon < 0 || t.tm_year < 70 || t.tm_hour < 0 ||
        t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 60)
        return -1;
    time_t at = timegm(&t);
    if (at == static_cast<time_t>(-1))
        return -1;
    return at > now ? static_cast<int64_t>(at - now) : 0;
}

int HTTPPOLICY_Mend(DlRecord *dl, HttpConnection *c, HttpCut cut) noexcept
{
    return Act(dl, c, cut, 0) == HV_RETRY;
}

int HTTPPOLICY_Lost(DlRecord *dl, HttpConnection *c) noexcept
{
    return HTTPPOLICY_Mend(dl, c, CUT_LOST);
}

int HTTPPOLICY_Busy(DlRecord *dl, HttpConnection *c, int64_t askeds) noexcept
{
    int askedms = askeds > INT32_MAX / 1000 ? INT32_MAX : static_cast<int>(askeds * 1000);
    HttpVerdict v = Act(dl, c, CUT_BUSY, askedms);
    if (v == HV_END)
        Con_Printf("HTTP: %s asks to be tried again in %lld seconds, longer than the %d "
                   "waited for\n",
                   c->server, static_cast<long long>(askeds), HTTP_MAX_RETRY_AFTER_S);
    return v == HV_RETRY;
}

int HTTPPOLICY_Expired(DlRecord *dl, HttpConnection *c) noexcept
{
    if (!dl->redir[0] || dl->tries.all == 0)
        return 0;
    HttpDecision d = HTTPPOLICY_Decide(FactsOf(dl, c, CUT_EXPIRED, 0), http_retrywait.load());
    if (d.verdict != HV_RETRY)
        return 0;
    Count(dl, d, CUT_EXPIRED);
    Con_Printf("HTTP: %s answers %03d to the try again: starting again from %s\n", c->server,
               c->head.code, dl->url);
    HTTP_Cleanup(dl);
    dl->redir[0] = 0;
    dl->redirects = 0;
    return 1;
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
    // A try is judged by its own end: what the one before found is past.
    dl->cause.store(DC_NONE);
    c->proxy[0] = 0; // HTTPCONNECT_Connect chooses it again
    HTTPCONNECT_Connect(dl, c);
    if (dl->status.load() != DS_FAILED)
        return 1;
    return HTTPPOLICY_Lost(dl, c);
}
