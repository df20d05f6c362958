// A server that cuts the connection at every byte offset of a short response,
// plain and chunked: each cut ends DS_FAILED, or DS_DONE with exactly the
// announced body, and never hangs; nothing is left open afterwards.
#include "download_support.h"

#include "cookies.h"
#include "dlrecord.h"
#include "fault_support.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace vyrtest;

namespace {

using namespace std::string_literals;

// A body that looks like chunk syntax and header ends inside, so a reader
// that loses its place shows it.
const std::string BODY = "0\r\n\r\nline two\r\n"
                         "HTTP/1.1 200 OK\r\n"
                         "5;x=y\r\nab\ncd\r\n"
                         "\x00\xff tail of the body."s;

struct CutResponse {
    const char *name;
    std::string bytes;
    size_t donefrom; // cuts from this offset on are done when the server closes
};

std::vector<CutResponse> Responses()
{
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: " +
                              std::to_string(BODY.size()) + "\r\n\r\n" + BODY;
    // Three chunks (one with an extension), then a trailer line.
    const std::string a = BODY.substr(0, 26), b = BODY.substr(26, 5), c = BODY.substr(31);
    char sizes[3][32];
    std::snprintf(sizes[0], sizeof sizes[0], "%zx\r\n", a.size());
    std::snprintf(sizes[1], sizeof sizes[1], "%zx;ext=1\r\n", b.size());
    std::snprintf(sizes[2], sizeof sizes[2], "%zX\r\n", c.size());
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(sizes[0]) + a + "\r\n" + sizes[1] + b + "\r\n" +
                                sizes[2] + c + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    // Chunked: once the last chunk's size line is in, a cut trailer is no loss.
    return {{"plain", plain, plain.size()},
            {"chunked", chunked, chunked.rfind("\r\n0\r\n") + 5}};
}

// What a cut at offset k must come to; returns what went wrong, or "" when
// the outcome is allowed. After an orderly close the outcome is exact; after
// a reset any cut may fail.
std::string Judge(const CutResponse &r, size_t k, bool ended, DlStatus status,
                  const std::string &body, bool reset)
{
    if (!ended)
        return "did not end (status " + std::to_string(status) + ")";
    if (status == DS_DONE && body != BODY)
        return "DS_DONE with a body of " + std::to_string(body.size()) + " bytes";
    if (status != DS_DONE && status != DS_FAILED)
        return "ended with status " + std::to_string(status);
    if (!reset && (status == DS_DONE) != (k >= r.donefrom))
        return status == DS_DONE ? "DS_DONE before the body was complete"
                                 : "DS_FAILED with the whole body received";
    return "";
}

struct Leaks {
    Leaks()
    {
        std::thread([] {}).join(); // a sanitizer's runtime starts its own thread now
        fds = OpenFds();
        threads = ThreadCount();
    }
    std::set<int> fds;
    int threads = 0;
    void Check()
    {
        EXPECT_EQ(OpenFds(), fds);
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; }, 5));
        EXPECT_TRUE(Children().empty());
    }
};

// Stepped on this thread, so the cut lands exactly: the prefix as one
// receive, and again one byte per receive (the reader resumes at every byte).
TEST(CutConnection, EveryOffsetSteppedOneReceiveAndBytewise)
{
    Cookie_Monster();
    StderrCapture err;
    Leaks leaks;
    for (const CutResponse &r : Responses()) {
        int firstdone = -1;
        for (size_t k = 0; k <= r.bytes.size(); k++) {
            for (bool bytewise : {false, true}) {
                std::vector<std::string> pieces;
                if (bytewise) {
                    for (size_t i = 0; i < k; i++)
                        pieces.push_back(r.bytes.substr(i, 1));
                } else if (k > 0) {
                    pieces.push_back(r.bytes.substr(0, k));
                }
                Listener server;
                DlRecord *dl = DL_Create(("http://" + server.Host() + "/cut").c_str());
                ASSERT_TRUE(dl);
                dl->file = VFSPIPE_Open();
                Exchange x = DriveExchange(dl, server, pieces, true);
                std::string wrong = Judge(r, k, x.ended, x.status, x.body, false);
                EXPECT_EQ(wrong, "") << r.name << " cut at " << k << " of " << r.bytes.size()
                                     << (bytewise ? ", one byte per receive" : "");
                if (x.status == DS_FAILED) {
                    EXPECT_EQ(dl->conn, nullptr) << r.name << " cut at " << k;
                }
                if (x.status == DS_DONE && firstdone < 0)
                    firstdone = static_cast<int>(k);
                DL_Close(dl);
            }
            err.Text(); // keeps the capture's pipe from filling
        }
        std::printf("%s: %zu bytes, DS_DONE from offset %d on\n", r.name, r.bytes.size(),
                    firstdone);
    }
    leaks.Check();
}

// What the completion callback found in the sink (the worker closes the
// sink after it), and how often it ran. Read after the worker is joined.
std::string completedbody;
int completions = 0;

void KeepBody(DlRecord *dl)
{
    completedbody = DrainPipe(dl->file);
    completions++;
}

// Real records on their worker threads against a server on a thread of its
// own, which ends the connection after the cut with an orderly close or with
// a reset (the unread bytes may then be lost: DS_FAILED is allowed at any
// offset, but a DS_DONE must still carry the whole body).
TEST(CutConnection, EveryOffsetOnWorkersWithCloseAndReset)
{
    Cookie_Monster();
    StderrCapture err;
    for (const CutResponse &r : Responses()) {
        for (bool reset : {false, true}) {
            Leaks leaks;
            auto server =
                std::make_unique<ScriptServer>([&](int fd, int, const std::string &request) {
                    size_t k = 0;
                    std::sscanf(request.c_str(), "GET /cut/%zu ", &k);
                    SendAll(fd, r.bytes.substr(0, k));
                    if (reset) {
                        linger off{1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                    }
                    return true;
                });
            int done = 0;
            for (size_t k = 0; k <= r.bytes.size(); k++) {
                DlRecord *dl = DL_Create(server->Url("/cut/" + std::to_string(k)).c_str());
                ASSERT_TRUE(dl);
                completedbody.clear();
                completions = 0;
                ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
                bool ended = WaitFor(
                    [&] { return dl->status == DS_DONE || dl->status == DS_FAILED; }, 10);
                if (ended)
                    DL_WaitForWorker(dl);
                std::string wrong = Judge(r, k, ended, dl->status, completedbody, reset);
                if (ended) {
                    EXPECT_EQ(completions, 1) << r.name << " cut at " << k;
                }
                EXPECT_EQ(wrong, "") << r.name << " cut at " << k << " of " << r.bytes.size()
                                     << (reset ? " with a reset" : " with a close");
                done += dl->status == DS_DONE;
                DL_Close(dl);
                err.Text();
            }
            std::printf("%s, %s: %d of %zu cuts ended DS_DONE\n", r.name,
                        reset ? "reset" : "close", done, r.bytes.size() + 1);
            EXPECT_EQ(server->Connections(), static_cast<int>(r.bytes.size() + 1));
            // The server's side of the last connection may still be open after
            // the download has ended; it is closed once the server is gone.
            server.reset();
            leaks.Check();
        }
    }
}

} // namespace
