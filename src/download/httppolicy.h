// What the HTTP client does when a transfer is cut or its bytes turn out
// unusable: one decision from a small record of facts, read off one table of
// what is tried again (which cut, where the transfer stood, how many more
// tries, after which wait), pure (it looks at nothing but its arguments; any
// thread); and the client acting on it: ending the connection, waiting, and
// the next try.
#ifndef HTTPPOLICY_H
#define HTTPPOLICY_H

#include <cstdint>
#include <ctime>

// A body with a length that is cut (closed early, reset, a receive error, the
// silence limit, the rate floor) is asked for again from where it stopped,
// into a sink that keeps its bytes (VfsFile's resume table): up to this many
// more tries, the first after the wait, each later one after twice the wait
// before it. A link that drops now and then loses nothing; one that is down
// gives up within seven seconds.
constexpr int HTTP_MAX_RETRIES = 3;
constexpr int HTTP_RETRY_WAIT_MS = 1000;
// A try that moved this much of the file (or a tenth of it, when that is
// less) renews the count above, from the first wait: a link cut every few
// hundred kilobytes, or slower than the rate floor, gets there in pieces.
// Tries in all, the first included, stay at most HTTP_MAX_TRIES.
constexpr uint64_t HTTP_PROGRESS_BYTES = 1 << 20;
constexpr int HTTP_PROGRESS_TENTHS = 10;
constexpr int HTTP_MAX_TRIES = 20;
// Longest Retry-After of a 503 or 429 waited for; a longer one fails the
// download with the wait in the log (a session must not hang on it).
constexpr int HTTP_MAX_RETRY_AFTER_S = 60;

// What went wrong.
enum HttpCut : int {
    CUT_LOST = 0,      // the connection was lost: closed or reset early, a receive
                       // error, the silence limit, the rate floor, a refused connect
    CUT_UNSETTLED = 1, // the body is complete, but bytes that came in pieces are
                       // not the right ones (the sink's Settle refused them)
    CUT_NOTSTART = 2,  // a 416 or a 206 says the bytes held are not the start of
                       // the server's file (the sink has started over)
    CUT_BUSY = 3,      // a 503 or 429 with a Retry-After (askedms)
    CUT_EXPIRED = 4,   // a try after a cut got 401, 403, 404 or 410 from a redirected
                       // address (a signed one that expired): the first URL again
};

// The facts the decision rests on.
struct HttpCutFacts {
    HttpCut cut;
    bool resumable;   // the sink keeps its bytes across transfers
    bool inbody;      // the body had begun when the cut came
    bool lengthknown; // the body announced its length (and is not chunked)
    int retries;      // tries already made after a cut since the last renewal
    bool progressed;  // this try moved enough of the file to renew the count
    int alltries;     // tries made after the first, in all
    bool refetched;   // the file was fetched whole once already (CUT_NOTSTART)
    int askedms;      // the wait the server asked for (CUT_BUSY)
};

enum HttpVerdict : int {
    HV_END = 0,    // not a cut another try mends: the download ends
    HV_GIVEUP = 1, // one another try would mend, but every try is used
    HV_RETRY = 2,  // try again after waitms
};

struct HttpDecision {
    HttpVerdict verdict;
    int waitms;   // the wait before the next try (HV_RETRY)
    int tries;    // the tries the cut is allowed after the first (HV_GIVEUP, HV_RETRY)
    bool logged;  // the try and the giving up are announced in the log
    int retries;  // the count since the last renewal once this try is made (HV_RETRY)
};

// The decision for facts, the waits counted from firstwaitms (the first
// wait in force, HTTP_RETRY_WAIT_MS unless a test shortened it).
HttpDecision HTTPPOLICY_Decide(const HttpCutFacts &facts, int firstwaitms) noexcept;

// Whether a try that moved `moved` bytes of a file of `total` bytes
// (UINT64_MAX for not known) renews the count.
bool HTTPPOLICY_Progressed(uint64_t moved, uint64_t total) noexcept;

// Seconds a Retry-After value asks to wait at the wall-clock time now:
// whole seconds, or an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37
// GMT"; one in the past is 0). -1 for a value that is neither.
int64_t HTTPPOLICY_RetryAfter(const char *value, time_t now) noexcept;

struct DlRecord;
struct HttpConnection;

// Asks HTTPPOLICY_Decide what mends cut on the record's connection. For
// another try: starts the sink over for CUT_NOTSTART (false when it cannot),
// ends the connection (its transports and socket), sets the
// next try up after the wait (HS_RETRYWAIT, status DS_WAITING; logged when
// the decision says so) and returns 1. Else returns 0 with nothing changed
// (a giving up logged when the decision says so): the download ends. Worker
// thread.
int HTTPPOLICY_Mend(DlRecord *dl, HttpConnection *c, HttpCut cut) noexcept;

// HTTPPOLICY_Mend for CUT_LOST: the connection was lost (closed or reset
// early, a receive error, the silence limit, the rate floor, or on a try
// after a cut a refused connect).
int HTTPPOLICY_Lost(DlRecord *dl, HttpConnection *c) noexcept;

// HTTPPOLICY_Mend for CUT_BUSY, a 503 or 429 whose Retry-After asks for
// askeds seconds; one that asks for more than HTTP_MAX_RETRY_AFTER_S is not
// waited for (logged). 1 for a try, 0 when the download ends.
int HTTPPOLICY_Busy(DlRecord *dl, HttpConnection *c, int64_t askeds) noexcept;

// For CUT_EXPIRED: when the download went through a redirect and this is a
// try after a cut, drops the connection and the redirected address, so the
// next step walks from the first URL again (logged), and returns 1; else 0
// with nothing changed.
int HTTPPOLICY_Expired(DlRecord *dl, HttpConnection *c) noexcept;

// One step of HS_RETRYWAIT: waits (in steps of at most HTTP_STEP_WAIT_MS, so
// DL_Close ends it within one) until the next try is due, then begins it:
// the connection starts afresh at the same address and asks for what the
// sink does not hold yet. Returns the step's result: nonzero to go on, 0 to
// end.
int HTTPPOLICY_WaitStep(DlRecord *dl, HttpConnection *c) noexcept;

#endif
