// What the HTTP client does when a transfer is cut or its bytes turn out
// unusable: one decision from a small record of facts, read off one table of
// what is tried again (which cut, where the transfer stood, how many more
// tries, after which wait), pure (it looks at nothing but its arguments; any
// thread); and the client acting on it: ending the connection, waiting, and
// the next try.
#ifndef HTTPPOLICY_H
#define HTTPPOLICY_H

// A body with a length that is cut (closed early, reset, a receive error, the
// silence limit) is asked for again from where it stopped, into a sink that
// keeps its bytes (VfsFile's resume table): up to this many more tries, the
// first after the wait, each later one after twice the wait before it. A
// link that drops now and then loses nothing; one that is down gives up
// within seven seconds.
constexpr int HTTP_MAX_RETRIES = 3;
constexpr int HTTP_RETRY_WAIT_MS = 1000;

// What went wrong.
enum HttpCut : int {
    CUT_LOST = 0,      // the connection was lost: closed or reset early, a receive
                       // error, the silence limit, a refused connect
    CUT_UNSETTLED = 1, // the body is complete, but bytes that came in pieces are
                       // not the right ones (the sink's Settle refused them)
    CUT_NOTSTART = 2,  // a 416 says the bytes held are not the start of the
                       // server's file (the sink has started over)
};

// The facts the decision rests on.
struct HttpCutFacts {
    HttpCut cut;
    bool resumable;   // the sink keeps its bytes across transfers
    bool inbody;      // the body had begun when the cut came
    bool lengthknown; // the body announced its length (and is not chunked)
    int retries;      // tries already made after a cut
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
};

// The decision for facts, the waits counted from firstwaitms (the first
// wait in force, HTTP_RETRY_WAIT_MS unless a test shortened it).
HttpDecision HTTPPOLICY_Decide(const HttpCutFacts &facts, int firstwaitms) noexcept;

struct DlRecord;
struct HttpConnection;

// Asks HTTPPOLICY_Decide what mends cut on the record's connection. For
// another try: ends the connection (its transports and socket), sets the
// next try up after the wait (HS_RETRYWAIT, status DS_WAITING; logged when
// the decision says so) and returns 1. Else returns 0 with nothing changed
// (a giving up logged when the decision says so): the download ends. Worker
// thread.
int HTTPPOLICY_Mend(DlRecord *dl, HttpConnection *c, HttpCut cut) noexcept;

// HTTPPOLICY_Mend for CUT_LOST: the connection was lost (closed or reset
// early, a receive error, the silence limit, or on a try after a cut a
// refused connect).
int HTTPPOLICY_Lost(DlRecord *dl, HttpConnection *c) noexcept;

// One step of HS_RETRYWAIT: waits (in steps of at most HTTP_STEP_WAIT_MS, so
// DL_Close ends it within one) until the next try is due, then begins it:
// the connection starts afresh at the same address and asks for what the
// sink does not hold yet. Returns the step's result: nonzero to go on, 0 to
// end.
int HTTPPOLICY_WaitStep(DlRecord *dl, HttpConnection *c) noexcept;

#endif
