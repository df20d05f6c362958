// Download records on their worker threads: lifecycle, redirects, cookies
// across requests, connect failures and stalled servers.
#include "download_support.h"

#include "cookies.h"
#include "dlrecord.h"
#include "httpclient.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace vyrtest;

namespace {

// A final status does not mean the worker is finished: a step stores DS_DONE or DS_FAILED before
// the completion callback runs. Use WorkerEnded before reading what the callback leaves behind.
bool Final(DlRecord *dl)
{
    // One load serves both comparisons, so the worker cannot change the status between them.
    DlStatus s = dl->status.load();
    return s == DS_DONE || s == DS_FAILED;
}

// Waits for the worker to have ended (threadenable drops to 0).
bool WorkerEnded(DlRecord *dl, double seconds = 10)
{
    // Gives false when the time runs out, so callers assert on the result before they look at
    // anything the worker writes.
    return WaitFor([dl] { return dl->threadenable.load() == 0; }, seconds);
}

// Atomic because callbacks raise it on the worker thread while the test thread reads it.
std::atomic<int> completions{0};
// A plain string without a lock: the worker writes it in KeepBody, and tests read it only after
// WorkerEnded has returned true.
std::string completedbody;

// The usual completion callback, run on the worker while the record still holds its sink, which is
// why the pipe can be drained here.
void KeepBody(DlRecord *dl)
{
    completions++;
    // A failed download still counts as a completion but leaves completedbody empty, so a partial
    // body never reaches a test's comparison.
    if (dl->status.load() == DS_DONE)
        completedbody = DrainPipe(dl->file);
}

// The counter and the kept body are globals shared by the tests, so each test has to start from
// fresh values.
struct Worker : ::testing::Test {
    void SetUp() override
    {
        Cookie_Monster();
        completions = 0;
        completedbody.clear();
    }
    // The stall limits outlive a single test. Putting them back here also covers a test that
    // leaves early through a failed ASSERT, which would otherwise hand its short limits to the
    // next one.
    void TearDown() override { HTTP_SetStallLimitsForTests(0, 0); }
};

TEST(DlRecordCreate, AcceptsHttpAndHttpsSchemesOnly)
{
    struct Row {
        const char *url;
        bool ok;
    } rows[] = {
        {"http://example.invalid/", true}, {"HTTP://EXAMPLE.INVALID/", true},
        {"https://example.invalid/", true}, {"HtTpS://x", true},
        {"ftp://example.invalid/", false}, {"example.invalid/file", false},
        {"", false}, {"http:/", false},
    };
    for (const Row &r : rows) {
        DlRecord *dl = DL_Create(r.url);
        EXPECT_EQ(dl != nullptr, r.ok) << r.url;
        if (dl) {
            EXPECT_STREQ(dl->url, r.url);
            EXPECT_EQ(dl->status.load(), DS_WAITING);
            // 0x80000000 is 2147483648 bytes, or 2 GiB; the unsigned suffix matters because the
            // value does not fit a signed 32-bit int.
            EXPECT_EQ(dl->sizelimit, 0x80000000u);
            EXPECT_EQ(dl->poll, HTTPDL_Poll);
            DL_Close(dl);
        }
    }
    EXPECT_EQ(DL_Create(nullptr), nullptr);
}

// A sink that counts its closes.
std::atomic<int> sinkcloses{0};
// Frees the sink as well as counting, so whoever closes it must drop the pointer; a second close
// would touch freed memory.
int CountClose(VfsFile *f)
{
    sinkcloses++;
    delete f;
    return 1;
}
// Only Close is set, so this sink suits downloads that end without delivering a body. The caller
// hands it over and does not free it.
VfsFile *CountingSink()
{
    auto *f = new VfsFile{};
    f->Close = CountClose;
    return f;
}

// A step of a creator's own: counts its calls in its state and ends at the third.
struct CountedSteps {
    std::atomic<int> calls{0};
    std::atomic<bool> completed{false};
};
// Shows the contract of a step: 1 asks to be called again, 0 ends the record. Calls one and two
// return 1; the third stores the final status first and then returns 0, so the completion callback
// finds the status settled.
int CountedStep(DlRecord *dl)
{
    auto *state = static_cast<CountedSteps *>(dl->pollstate);
    if (++state->calls < 3)
        return 1;
    dl->status.store(DS_DONE);
    return 0;
}
void CountedCompletion(DlRecord *dl)
{
    static_cast<CountedSteps *>(dl->pollstate)->completed.store(true);
}

// The record steps whatever its creator gave, with the state it gave, and
// knows no scheme itself; DL_Decide only answers for the HTTP step.
TEST(DlRecordCreate, StepsTheCreatorsStepWithItsState)
{
    // Lives on the test's stack and is reached through pollstate from the worker, so it must
    // outlast the record; DL_Close comes before the end of this scope.
    CountedSteps state;
    // A missing address and a missing step are each refused with a null record, so there is
    // nothing to close after these two calls.
    EXPECT_EQ(DL_CreateStepped(nullptr, CountedStep, &state), nullptr);
    EXPECT_EQ(DL_CreateStepped("x://", nullptr, &state), nullptr);
    DlRecord *dl = DL_CreateStepped("x://not-http", CountedStep, &state);
    ASSERT_NE(dl, nullptr);
    EXPECT_EQ(dl->status.load(), DS_WAITING);
    EXPECT_EQ(dl->sizelimit, DL_DEFAULT_SIZELIMIT);
    EXPECT_EQ(DL_Decide(dl), 0) << "not an address the HTTP step fetches";
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    // DL_Decide has just marked the record as failed; it goes back to waiting so that the next
    // answer and the worker start from a fresh state.
    dl->status.store(DS_WAITING);
    // A filled redir takes precedence over url. Nothing connects to this address, since
    // CountedStep does no network work.
    std::strcpy(dl->redir, "http://127.0.0.1:1/");
    EXPECT_EQ(DL_Decide(dl), 1) << "the current address is redir";
    EXPECT_EQ(dl->poll, CountedStep) << "answering changes no step";
    // This test does not use the Worker fixture and the counter is global, so it is cleared by
    // hand.
    sinkcloses = 0;
    ASSERT_EQ(DL_CreateThread(dl, CountingSink(), CountedCompletion), 1);
    EXPECT_TRUE(WaitFor([&] { return DL_WorkerEnded(dl); }, 5));
    EXPECT_EQ(sinkcloses.load(), 1) << "the worker closes the sink at the end";
    EXPECT_EQ(state.calls.load(), 3);
    EXPECT_TRUE(state.completed.load());
    EXPECT_EQ(dl->status.load(), DS_DONE);
    DL_Close(dl);
}

TEST(DlRecordCreate, CloseWithoutWorkerTouchesNoSinkAndNullRecordIsRefused)
{
    EXPECT_EQ(DL_CreateThread(nullptr, nullptr, nullptr), 0);
    DlRecord *dl = DL_Create("http://127.0.0.1:1/");
    ASSERT_TRUE(dl);
    // The record has neither a worker nor a sink here, so closing it must manage without both.
    DL_Close(dl);
}

// https connects like http (TLS follows the connect): to a closed port it
// fails with the connect's line and leaves no descriptor behind.
TEST_F(Worker, HttpsToAClosedPortFailsWithTheConnectLineAndNoSocketLeft)
{
    ClosedPort closed;
    // Taken after ClosedPort is set up, so whatever descriptors that helper holds are in both
    // lists and only the record's own could make a difference.
    auto fds = OpenFds();
    std::string host = "127.0.0.1:" + std::to_string(closed.port);
    DlRecord *dl = DL_Create(("https://" + host + "/file").c_str());
    dl->file = VFSPIPE_Open();
    // Drives the step by hand on the test thread, with no worker. A result of 0 means the record
    // is finished, whether it succeeded or failed.
    EXPECT_TRUE(WaitFor([&] { return dl->poll(dl) == 0; }, 5));
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    // Checked before DL_Close: the failing step itself has to let go of the connection.
    EXPECT_EQ(dl->conn, nullptr);
    EXPECT_NE(LogText().find("HTTP: connect(" + host + "): Connection refused"), std::string::npos)
        << LogText();
    DL_Close(dl);
    EXPECT_EQ(OpenFds(), fds);
}

// The callback leaves dl->file alone, so the closing falls to the worker. The download's own
// result is not checked, because only the number of closes matters.
TEST_F(Worker, CompletionCallbackThatKeepsTheSinkGetsItClosedOnce)
{
    sinkcloses = 0;
    DlRecord *dl = DL_Create("https://127.0.0.1/");
    ASSERT_EQ(DL_CreateThread(dl, CountingSink(), [](DlRecord *) { completions++; }), 1);
    ASSERT_TRUE(WorkerEnded(dl));
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(sinkcloses.load(), 1);
    // The worker clears the pointer after closing, which is how the later DL_Close knows that no
    // sink is left; the count must stay at 1.
    EXPECT_EQ(dl->file, nullptr);
    DL_Close(dl);
    EXPECT_EQ(sinkcloses.load(), 1);
}

TEST_F(Worker, CompletionCallbackThatClosesTheSinkLeadsToNoSecondClose)
{
    sinkcloses = 0;
    DlRecord *dl = DL_Create("https://127.0.0.1/");
    ASSERT_EQ(DL_CreateThread(dl, CountingSink(), [](DlRecord *d) {
                  d->file->Close(d->file);
                  // CountClose has freed the sink, so the pointer must be cleared before the
                  // callback returns. Left in place, it would be closed again by the worker.
                  d->file = nullptr;
              }), 1);
    ASSERT_TRUE(WorkerEnded(dl));
    DL_Close(dl);
    EXPECT_EQ(sinkcloses.load(), 1);
}

TEST_F(Worker, DownloadsIntoPipeAndCallsCompletionOnWorker)
{
    auto fds = OpenFds();
    // Held by pointer so that the server can be destroyed before the descriptors are compared at
    // the end; its listener would otherwise show up as a leak.
    auto server = std::make_unique<ScriptServer>([](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
        return false; // keep the connection open: the length ends the body
    });
    DlRecord *dl = DL_Create(server->Url("/engine").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WaitFor([&] { return Final(dl); }));
    // The final status may be visible before KeepBody has run, so completions and completedbody
    // are read only after this second wait.
    ASSERT_TRUE(WorkerEnded(dl));
    EXPECT_EQ(dl->status.load(), DS_DONE);
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(completedbody, "hello world");
    // The total comes from the Content-Length header and the received count from the body; "hello
    // world" makes both 11.
    EXPECT_EQ(dl->totalsize.load(), 11u);
    EXPECT_EQ(dl->received.load(), 11u);
    DL_Close(dl);
    server.reset();
    EXPECT_EQ(OpenFds(), fds);
}

TEST_F(Worker, RelativeRedirectKeepsHostAndCarriesCookiesSetOnTheWay)
{
    ScriptServer server([](int fd, int index, const std::string &) {
        // The index counts the server's requests from 0: the first gets the redirect and the
        // cookie, the following one the body.
        if (index == 0)
            SendAll(fd, "HTTP/1.1 302 Found\r\nSet-Cookie: session=abc; Path=/; HttpOnly\r\n"
                        "Location: /next?step=2\r\nContent-Length: 0\r\n\r\n");
        else
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        return true;
    });
    DlRecord *dl = DL_Create(server.Url("/first").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl));
    EXPECT_EQ(dl->status.load(), DS_DONE);
    EXPECT_EQ(completedbody, "done");
    // The relative Location is stored as a full address, with the first server's host and port put
    // in front.
    EXPECT_EQ(std::string(dl->redir), server.Url("/next?step=2"));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Compares the whole request byte for byte, so a change to the header order or the agent name
    // breaks this test. Only the cookie's name and value go back, not Path or HttpOnly.
    EXPECT_EQ(requests[1], "GET /next?step=2 HTTP/1.1\r\nHost: " + server.listener.Host() +
                               "\r\nCookie: session=abc\r\nConnection: close\r\n"
                               "User-Agent: Vyrmark\r\n\r\n");
    EXPECT_NE(LogText().find("HTTP: 302 Found (/next?step=2)\n"), std::string::npos);
    DL_Close(dl);
}

TEST_F(Worker, AbsoluteRedirectToAnotherServer)
{
    ScriptServer target([](int fd, int, const std::string &) {
        // No Content-Length is sent, so the closing of the connection ends the body; returning
        // true makes the server close it.
        SendAll(fd, "HTTP/1.1 200 OK\r\n\r\nfrom target");
        return true;
    });
    std::string location = target.Url("/t");
    ScriptServer first([&](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\n\r\n");
        return true;
    });
    DlRecord *dl = DL_Create(first.Url("/").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl));
    EXPECT_EQ(dl->status.load(), DS_DONE);
    EXPECT_EQ(completedbody, "from target");
    DL_Close(dl);
}

TEST_F(Worker, RedirectToAnotherSchemeFailsAndCompletes)
{
    ScriptServer server([](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 303 See Other\r\nLocation: ftp://example.invalid/x\r\n\r\n");
        return true;
    });
    DlRecord *dl = DL_Create(server.Url("/").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl));
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    // A refused redirect still reaches the callback exactly once, so the creator learns of the
    // failure.
    EXPECT_EQ(completions.load(), 1);
    DL_Close(dl);
}

TEST_F(Worker, RedirectLoopEndsAfterTwentyRedirects)
{
    ScriptServer server([](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
        return true;
    });
    DlRecord *dl = DL_Create(server.Url("/start").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl, 30));
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    EXPECT_EQ(completions.load(), 1);
    // The first request plus 20 followed redirects make 21 connections; the redirect in the
    // twenty-first answer is the one refused.
    EXPECT_EQ(server.Connections(), HTTP_MAX_REDIRECTS + 1);
    EXPECT_NE(LogText().find("HTTP: more than 20 redirects\n"), std::string::npos);
    DL_Close(dl);
}

// The Location's whole value is requested, with bytes outside the URL set
// percent-encoded; one that no longer fits then is refused, never cut.
TEST_F(Worker, RedirectRequestsTheWholeLocation)
{
    // 400 two-byte characters are 800 bytes, below the limit of 1023. Encoded, each byte takes
    // three characters, so the path becomes 1 + 2400 = 2401 and is refused. The row fails unless
    // the length is checked after encoding.
    std::string e400;
    for (int i = 0; i < 400; i++)
        e400 += "\xc3\xa9";
    struct Row {
        const char *name;
        std::string line;    // the redirect's Location line
        std::string request; // the next request's first line; "" when refused
        const char *log;
    } rows[] = {
        {"no blank behind the colon", "Location:/next", "GET /next HTTP/1.1", "(/next)"},
        {"non-ASCII bytes", "Location: /caf\xc3\xa9/engine", "GET /caf%C3%A9/engine HTTP/1.1",
         "(/caf%C3%A9/engine)"},
        {"a space", "Location: /v1 beta/engine", "GET /v1%20beta/engine HTTP/1.1",
         "(/v1%20beta/engine)"},
        {"trailing blanks", "Location: /a \t ", "GET /a HTTP/1.1", "(/a)"},
        {"too long once encoded", "Location: /" + e400, "",
         "HTTP: redirect location longer than 1023 characters\n"},
    };
    for (const Row &r : rows) {
        // The log keeps growing across rows; remembering its size lets each row search only its
        // own lines.
        const size_t logged = LogText().size();
        completions = 0;
        ScriptServer server([&](int fd, int index, const std::string &) {
            if (index == 0)
                SendAll(fd, "HTTP/1.1 302 Found\r\n" + r.line + "\r\nContent-Length: 0\r\n\r\n");
            else
                SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
            return true;
        });
        DlRecord *dl = DL_Create(server.Url("/first").c_str());
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
        ASSERT_TRUE(WorkerEnded(dl)) << r.name;
        const std::string log = LogText().substr(logged);
        auto requests = server.Requests();
        if (r.request.empty()) {
            EXPECT_EQ(dl->status.load(), DS_FAILED) << r.name;
            // Only the request that got the redirect was made; a shortened address would have
            // shown up as a second one.
            EXPECT_EQ(requests.size(), 1u) << r.name;
        } else {
            EXPECT_EQ(dl->status.load(), DS_DONE) << r.name << "\n" << log;
            ASSERT_EQ(requests.size(), 2u) << r.name;
            EXPECT_EQ(requests[1].substr(0, requests[1].find('\r')), r.request) << r.name;
        }
        EXPECT_NE(log.find(r.log), std::string::npos) << r.name << "\n" << log;
        DL_Close(dl);
    }
}

// A user name or password in a URL, the download's own or a redirect's, is
// never sent, directly or through a proxy: the download fails with a line
// naming the URL without them, and neither server nor proxy is reached.
TEST_F(Worker, UrlWithUserOrPasswordIsRefusedUnsent)
{
    // Null removes a variable for the length of the test, so proxy settings of the machine running
    // it cannot change the route.
    ScopedEnv http{"http_proxy", nullptr}, https{"https_proxy", nullptr},
        httpsupper{"HTTPS_PROXY", nullptr}, no{"no_proxy", nullptr}, noupper{"NO_PROXY", nullptr};
    ScriptServer target([](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        return true;
    });
    const std::string host = target.listener.Host();
    // The first server of a redirect, and the proxy, answer every request
    // with a redirect to the target with a user and password.
    auto redirect = [host](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: http://user:secret@" + host + "/a?b\r\n\r\n");
        return true;
    };
    ScriptServer first(redirect), proxy(redirect);
    struct Row {
        const char *name;
        std::string url;
        std::string logged;   // the URL the log line names
        const char *proxyvar; // the proxy variable set, or null
    } rows[] = {
        {"user and password", "http://user:secret@" + host + "/a?b", "http://" + host + "/a?b", nullptr},
        {"user alone", "http://user@" + host + "/a", "http://" + host + "/a", nullptr},
        {"empty user", "http://@" + host + "/", "http://" + host + "/", nullptr},
        {"through a proxy", "http://user:secret@" + host + "/a", "http://" + host + "/a",
         "http_proxy"},
        {"https through a proxy", "https://user:secret@" + host + "/a", "https://" + host + "/a",
         "https_proxy"},
        {"in a redirect", first.Url("/start"), "http://" + host + "/a?b", nullptr},
        {"in a redirect through a proxy", "http://" + host + "/start", "http://" + host + "/a?b",
         "http_proxy"},
    };
    for (const Row &r : rows) {
        const size_t logged = LogText().size();
        // Made anew for each row and destroyed at its end, so one row's proxy does not carry over
        // to the next.
        std::unique_ptr<ScopedEnv> via;
        if (r.proxyvar)
            via = std::make_unique<ScopedEnv>(r.proxyvar, ("http://" + proxy.listener.Host()).c_str());
        // The servers live through all rows and their counts add up, so each row checks the
        // difference from here.
        const int before = first.Connections() + proxy.Connections();
        DlRecord *dl = DL_Create(r.url.c_str());
        ASSERT_NE(dl, nullptr) << r.name;
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
        ASSERT_TRUE(WorkerEnded(dl)) << r.name;
        const std::string log = LogText().substr(logged);
        // Rows with an '@' in their own URL must fail before any connection, giving 0. The others
        // learn of the user name from a redirect, so exactly one connection, to the first server
        // or the proxy, comes before the refusal.
        const bool redirected = r.url.find('@') == std::string::npos;
        EXPECT_EQ(dl->status.load(), DS_FAILED) << r.name;
        EXPECT_EQ(first.Connections() + proxy.Connections() - before, redirected ? 1 : 0) << r.name;
        EXPECT_NE(log.find("HTTP: refusing " + r.logged + ": a user name or password in a URL is "
                           "never sent\n"),
                  std::string::npos)
            << r.name << "\n" << log;
        // Neither the refusal nor a redirect's own line shows the password.
        EXPECT_EQ(log.find("secret"), std::string::npos) << r.name << "\n" << log;
        DL_Close(dl);
    }
    // Checked once after all rows: the target must not have been contacted by a single one of
    // them.
    EXPECT_EQ(target.Connections(), 0);
}

TEST_F(Worker, SilentServerFailsAfterSilenceLimit)
{
    HTTP_SetStallLimitsForTests(0, 400);
    // Returning false keeps the connection open without an answer. A close would end the download
    // at once, and the silence limit would go untested.
    ScriptServer server([](int, int, const std::string &) { return false; });
    DlRecord *dl = DL_Create(server.Url("/").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl, 10));
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    // The limit of 400 milliseconds appears in the log as 1 second, not as 0.
    EXPECT_NE(LogText().find("sent nothing for 1 seconds"), std::string::npos) << LogText();
    DL_Close(dl);
}

TEST_F(Worker, ServerSilentInsideBodyFailsAfterSilenceLimit)
{
    HTTP_SetStallLimitsForTests(0, 400);
    ScriptServer server([](int fd, int, const std::string &) {
        // Seven of the promised 100 bytes arrive and then nothing, so the limit has to apply in
        // the middle of a body as well as before the headers.
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        return false;
    });
    DlRecord *dl = DL_Create(server.Url("/").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl, 10));
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    DL_Close(dl);
}

TEST_F(Worker, RefusedConnectLogsHostAndPlatformText)
{
    ClosedPort closed;
    std::string host = "127.0.0.1:" + std::to_string(closed.port);
    DlRecord *dl = DL_Create(("http://" + host + "/").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl));
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    EXPECT_EQ(completions.load(), 1);
    std::string log = LogText();
    // The search includes the newline, so extra text after the platform's message would fail the
    // test.
    EXPECT_NE(log.find("HTTP: connect(" + host + "): Connection refused\n"), std::string::npos)
        << "one whole line: " << log;
    DL_Close(dl);
}

TEST_F(Worker, ConnectThatNeverCompletesFailsAfterConnectLimit)
{
    // A connect to it stays in progress.
    Blackhole hole("127.0.0.1", 0);
    ASSERT_GE(hole.listener.fd, 0);
    HTTP_SetStallLimitsForTests(500, 0);
    std::string host = "127.0.0.1:" + std::to_string(hole.listener.port);
    DlRecord *dl = DL_Create(("http://" + host + "/").c_str());
    // Read before the thread starts, so the measured time covers the whole connect attempt.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    ASSERT_TRUE(WorkerEnded(dl, 10));
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    EXPECT_NE(LogText().find("HTTP: connect(" + host + "): timed out.\n"), std::string::npos)
        << LogText();
    // Proves that the limit was waited out and the failure did not come early; 450 against a limit
    // of 500 leaves 50 milliseconds for differences in timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    DL_Close(dl);
}

TEST_F(Worker, CloseDuringTransferStopsWorkerWithoutCompletion)
{
    auto fds = OpenFds();
    auto server = std::make_unique<ScriptServer>([](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
        return false;
    });
    // Counted once the server exists, so its threads are part of the baseline and only the
    // download's worker could add to it.
    int threads = ThreadCount();
    DlRecord *dl = DL_Create(server->Url("/").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    // Waits for the 4 bytes of "some", so the close is sure to land in the middle of a body that
    // still lacks 996 bytes.
    ASSERT_TRUE(WaitFor([&] { return dl->received.load() == 4; }));
    EXPECT_EQ(dl->status.load(), DS_RECEIVING);
    EXPECT_EQ(dl->totalsize.load(), 1000u);
    // DL_Close must return only after the worker is gone: the thread count is compared right
    // afterwards, without waiting. KeepBody must not have run, since the creator gave up the
    // download itself.
    DL_Close(dl);
    EXPECT_EQ(completions.load(), 0);
    EXPECT_EQ(ThreadCount(), threads);
    server.reset();
    EXPECT_EQ(OpenFds(), fds);
}

TEST_F(Worker, OverlongHostOrPathFailsWithMessage)
{
    // Both addresses are one character over their limits: a host of 128 against 127, and a path of
    // one slash plus 1023 letters, 1024 against 1023.
    std::string longhost = "http://" + std::string(128, 'h') + "/";
    std::string longpath = "http://127.0.0.1/" + std::string(1023, 'p');
    for (const std::string &url : {longhost, longpath}) {
        DlRecord *dl = DL_Create(url.c_str());
        dl->file = VFSPIPE_Open();
        // The very first step must refuse, so neither address leads to a lookup or a connection.
        EXPECT_EQ(dl->poll(dl), 0);
        EXPECT_EQ(dl->status.load(), DS_FAILED);
        DL_Close(dl);
    }
    std::string log = LogText();
    EXPECT_NE(log.find("HTTP: host name longer than 127 characters\n"), std::string::npos);
    EXPECT_NE(log.find("HTTP: path longer than 1023 characters\n"), std::string::npos);
}

} // namespace
