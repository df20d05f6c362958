// A cut engine download goes on where it stopped: against the scripted
// server (exact answers, including the wrong ones) and against nginx behind
// a relay that cuts the connection, over http and over https. The partial
// file stays across starts and is never installed unless the whole file is
// the engine.
#include "download_support.h"
#include "enginefile.h"
#include "engineupdate.h"
#include "httpclient.h"
#include "launch_support.h"
#include "sys_linux_threads.h"
#include "sys_plugvyr.h"
#include "tls_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using vyrtest::Cut;
using vyrtest::CutCount;
using vyrtest::CutRelay;
using vyrtest::EngineHome;
using vyrtest::EngineSourceEnv;
using vyrtest::FetchEngineOnly;
using vyrtest::FolderEntries;
using vyrtest::NginxServer;
using vyrtest::ReadFile;
using vyrtest::ScopedEnv;
using vyrtest::ScriptServer;
using vyrtest::Sha256;
using vyrtest::ShortRetries;
using vyrtest::TestContext;

// Bytes that differ at every position, so a piece in the wrong place shows.
std::string Body(size_t size, unsigned seed = 1)
{
    std::string b(size, 0);
    uint32_t x = seed * 2654435761u;
    for (char &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return b;
}

std::string Whole(const std::string &body, const std::string &etag)
{
    return "HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Rest(const std::string &body, size_t from, const std::string &etag)
{
    return "HTTP/1.1 206 Partial Content\r\nETag: " + etag + "\r\nContent-Range: bytes " +
           std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
           std::to_string(body.size()) + "\r\nContent-Length: " +
           std::to_string(body.size() - from) + "\r\n\r\n" + body.substr(from);
}

// The byte a request's Range asks from, or -1 for none.
long long RangeFrom(const std::string &request)
{
    size_t at = request.find("\r\nRange: bytes=");
    return at == std::string::npos ? -1 : std::atoll(request.c_str() + at + 15);
}

std::string IfRange(const std::string &request)
{
    size_t at = request.find("\r\nIf-Range: ");
    if (at == std::string::npos)
        return "";
    at += 12;
    return request.substr(at, request.find("\r\n", at) - at);
}

uint64_t Size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

const char *Name(Cut cut)
{
    return cut == Cut::Close ? "close" : "reset";
}

// The header of a whole answer, and the first `bytes` of the body behind it.
std::string WholeUpTo(const std::string &body, const std::string &etag, size_t bytes)
{
    std::string all = Whole(body, etag);
    return all.substr(0, all.size() - body.size() + bytes);
}

// Sends the whole answer up to `bytes` of the body, waits until the client
// has them on disk (a reset may otherwise drop what it has not read), and
// leaves the connection to be ended by the server's close: a reset when cut
// says so.
void SendAndCut(int fd, const std::string &answer, const EngineHome &home, uint64_t ondisk,
                Cut cut)
{
    vyrtest::SendAll(fd, answer);
    vyrtest::WaitFor([&] { return Size(home.Folder() + ENGINE_PARTIAL_FILE) >= ondisk; });
    if (cut == Cut::Reset)
        vyrtest::ResetOnClose(fd);
}

// SendAndCut for the plug-in's download into home or, with no home, for a
// reference client, whose writes may sit in its buffers: the cut waits until
// it has read all it was sent.
void SendAndCut(int fd, const std::string &answer, const EngineHome *home, uint64_t ondisk,
                Cut cut)
{
    if (home) {
        SendAndCut(fd, answer, *home, ondisk, cut);
        return;
    }
    vyrtest::SendAll(fd, answer);
    vyrtest::WaitReadByPeer(fd);
    if (cut == Cut::Reset)
        vyrtest::ResetOnClose(fd);
}

// The same cut, by a close and by a reset, against the scripted server and
// against nginx: the second request asks for the rest with the first
// answer's validator, and the pending engine is the exact file.
TEST(EngineResume, ACutAtHalfGoesOnFromWhereItStopped)
{
    const std::string body = Body(400000);
    const size_t half = body.size() / 2;
    for (Cut cut : {Cut::Close, Cut::Reset}) {
        SCOPED_TRACE(Name(cut));
        EngineHome home(false);
        ShortRetries retries;
        ScriptServer server([&](int fd, int index, const std::string &request) {
            if (index == 0) {
                SendAndCut(fd, WholeUpTo(body, "\"v1\"", half), home, half, cut);
                return true;
            }
            long long from = RangeFrom(request);
            return vyrtest::SendAll(fd, from > 0 ? Rest(body, size_t(from), "\"v1\"")
                                                 : Whole(body, "\"v1\""));
        });
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), DS_DONE);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(RangeFrom(requests[0]), -1) << "the first asks for all";
        EXPECT_EQ(RangeFrom(requests[1]), static_cast<long long>(half)) << requests[1];
        EXPECT_EQ(IfRange(requests[1]), "\"v1\"") << requests[1];
        EXPECT_EQ(ReadFile(home.Pending()), body);
        EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"pendingtestgl.tmp"});
        const std::string log = vyrtest::LogText();
        if (cut == Cut::Close) {
            EXPECT_NE(log.find("HTTP: connection closed after " + std::to_string(half) + " of " +
                               std::to_string(body.size()) + " bytes\n"),
                      std::string::npos)
                << log;
        }
    }

    NginxServer nginx;
    if (!NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx.Start("")) << nginx.error;
    vyrtest::WriteFile(nginx.Root() + "/engine", body);
    for (Cut cut : {Cut::Close, Cut::Reset}) {
        SCOPED_TRACE(std::string("nginx, ") + Name(cut));
        EngineHome home(false);
        ShortRetries retries;
        CutRelay relay(nginx.port, half, cut, 1, [&] {
            vyrtest::WaitFor([&] { return Size(home.Folder() + ENGINE_PARTIAL_FILE) >= half; });
        });
        EngineSourceEnv source(relay.Url("/engine"), Sha256(body));
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), DS_DONE);
        relay.Passed(2);
        std::vector<std::string> requests = relay.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(RangeFrom(requests[1]), static_cast<long long>(half)) << requests[1];
        EXPECT_EQ(IfRange(requests[1]).front(), '"') << "nginx's strong ETag: " << requests[1];
        EXPECT_EQ(relay.Bodies()[1], body.size() - half) << "the second moves only the rest";
        EXPECT_EQ(ReadFile(home.Pending()), body);
    }
}

// nginx's access log in the shape the https case asks for: a line per
// request, written when the request ends, its fields between bars (no value
// holds one) and left empty for a header the request or answer did not have.
constexpr const char *RESUME_LOG_FORMAT =
    "  log_format resume escape=none "
    "'$status|$http_range|$http_if_range|$body_bytes_sent|$sent_http_etag';\n";

struct NginxLine {
    std::string status, range, ifrange, sent, etag;
};

std::vector<NginxLine> NginxLines(const std::string &path)
{
    std::vector<NginxLine> lines;
    std::istringstream log(ReadFile(path));
    for (std::string text; std::getline(log, text);) {
        NginxLine l;
        std::istringstream fields(text);
        for (std::string *f : {&l.status, &l.range, &l.ifrange, &l.sent, &l.etag})
            std::getline(fields, *f, '|');
        lines.push_back(l);
    }
    return lines;
}

// The same cuts over https, from nginx with a certificate of the test CA: the
// relay cuts the TLS stream after half as many raw bytes as the file has
// (inside a record, most likely) and sees only ciphertext, so what each
// request asked and got comes from nginx's own log. The second asks for the
// rest from the bytes on disk at the cut, with the first answer's ETag.
TEST(EngineResume, ACutOverHttpsGoesOnFromWhereItStopped)
{
    NginxServer nginx;
    if (!NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    const std::string logpath = nginx.dir / "resume.log";
    nginx.httpconfig = RESUME_LOG_FORMAT;
    ASSERT_TRUE(
        vyrtest::StartTlsNginx(nginx, vyrtest::Pki().ip, "    access_log " + logpath + " resume;\n"))
        << nginx.error;
    const std::string body = Body(400000);
    const uint64_t cutat = body.size() / 2;
    vyrtest::WriteFile(nginx.Root() + "/engine", body);
    for (Cut cut : {Cut::Close, Cut::Reset}) {
        SCOPED_TRACE(Name(cut));
        const size_t before = NginxLines(logpath).size(), logged = vyrtest::LogText().size();
        EngineHome home(false);
        ShortRetries retries;
        CutRelay relay(nginx.port, cutat, cut, 1, nullptr, CutCount::Raw);
        EngineSourceEnv source("https://" + relay.listener.Host() + "/engine", Sha256(body));
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), DS_DONE);
        EXPECT_EQ(ReadFile(home.Pending()), body);
        EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"pendingtestgl.tmp"});
        relay.Passed(2);
        EXPECT_EQ(relay.Requests().size(), 2u) << "a connection for the rest";
        ASSERT_FALSE(relay.Bodies().empty());
        EXPECT_EQ(relay.Bodies()[0], cutat);

        std::vector<NginxLine> lines;
        ASSERT_TRUE(vyrtest::WaitFor([&] {
            lines = NginxLines(logpath);
            return lines.size() >= before + 2;
        })) << ReadFile(logpath);
        ASSERT_EQ(lines.size(), before + 2) << ReadFile(logpath);
        // A line is written when its request ends: nginx may see the cut
        // only after the rest went out.
        if (!lines[before].range.empty())
            std::swap(lines[before], lines[before + 1]);
        const NginxLine &first = lines[before], &second = lines[before + 1];
        EXPECT_EQ(first.status, "200");
        EXPECT_EQ(first.range, "") << "the first asks for all";
        EXPECT_EQ(first.ifrange, "");
        EXPECT_EQ(first.etag.substr(0, 1), "\"") << "nginx's strong ETag: " << first.etag;
        EXPECT_EQ(second.status, "206");
        ASSERT_EQ(second.range.rfind("bytes=", 0), 0u) << second.range;
        ASSERT_EQ(second.range.back(), '-') << second.range;
        const uint64_t from = std::strtoull(second.range.c_str() + 6, nullptr, 10);
        EXPECT_EQ(second.ifrange, first.etag);
        EXPECT_EQ(second.sent, std::to_string(body.size() - from)) << "the rest only";
        // Only whole records come out of TLS: what was on disk at the cut is
        // the cut's bytes less the handshake, the header, each record's own
        // bytes and the record the cut fell in; together less than two
        // records of 16 KiB.
        EXPECT_GT(from, 0u);
        EXPECT_LE(from, cutat);
        EXPECT_GT(from + 32768, cutat);
        const std::string log = vyrtest::LogText().substr(logged);
        EXPECT_NE(log.find(" again in 20 ms, from byte " + std::to_string(from) + "\n"),
                  std::string::npos)
            << "the rest from the bytes on disk at the cut: " << log;
        // A close inside a record reads as the stream's end, a reset as a
        // failed read: both a lost connection.
        const std::string lost = cut == Cut::Close
                                     ? "HTTP: connection closed after " + std::to_string(from) +
                                           " of " + std::to_string(body.size()) + " bytes\n"
                                     : "HTTP: TLS read from 127.0.0.1: Connection reset by peer\n";
        EXPECT_NE(log.find(lost), std::string::npos) << log;
    }
}

// A server whose first answer, body with the validator "v1", is cut by a
// close at its half once that half is on disk; a later connection number
// index gets next(index, its request). body and home must outlive it.
ScriptServer::Responder CutAtHalfThen(const std::string &body, const EngineHome &home,
                                      std::function<std::string(int, const std::string &)> next)
{
    return [&body, &home, next](int fd, int index, const std::string &request) {
        if (index == 0) {
            size_t half = body.size() / 2;
            SendAndCut(fd, WholeUpTo(body, "\"v1\"", half), home, half, Cut::Close);
            return true;
        }
        return vyrtest::SendAll(fd, next(index, request));
    };
}

// What the server answers to the request for the rest decides: the rest
// (206 from there) goes on, a whole file (200, with the same or another
// validator) starts over, a 206 for other bytes drops what is held and
// fetches the file whole once, anything else fails and keeps what is on
// disk.
TEST(EngineResume, TheAnswerToTheRangeDecides)
{
    const std::string body = Body(200000), changed = Body(210000, 7);
    const size_t half = body.size() / 2;
    const struct {
        const char *name;
        std::string second;   // the answer to the request for the rest
        std::string engine;   // the digest's engine
        bool done;
        bool whole;           // a third request fetches the file whole
    } cases[] = {
        {"206 from the byte asked", Rest(body, half, "\"v1\""), body, true, false},
        {"200: the whole file again", Whole(body, "\"v1\""), body, true, false},
        {"200 with another validator: the file changed", Whole(changed, "\"v2\""), changed, true,
         false},
        {"206 from another byte", Rest(body, half - 1, "\"v1\""), body, true, true},
        {"206 to the wrong total",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(half) + "-" +
             std::to_string(body.size()) + "/" + std::to_string(body.size() + 1) +
             "\r\nContent-Length: " + std::to_string(body.size() - half + 1) + "\r\n\r\n" +
             body.substr(half) + "x",
         body, true, true},
        {"206 without a Content-Range",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size() - half) +
             "\r\n\r\n" + body.substr(half),
         body, true, true},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", body, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home(false);
        ShortRetries retries;
        ScriptServer server(CutAtHalfThen(body, home, [&](int, const std::string &request) {
            return RangeFrom(request) > 0 ? c.second : Whole(body, "\"v1\"");
        }));
        EngineSourceEnv source(server.Url("/engine"), Sha256(c.engine));
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), c.done ? DS_DONE : DS_FAILED);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), c.whole ? 3u : 2u) << "a wrong answer is not tried again";
        EXPECT_EQ(RangeFrom(requests[1]), static_cast<long long>(half));
        if (c.whole) {
            EXPECT_EQ(RangeFrom(requests[2]), -1) << "the file whole, once";
            EXPECT_EQ(IfRange(requests[2]), "") << "the validator dropped with the bytes";
        }
        if (c.done) {
            EXPECT_EQ(ReadFile(home.Pending()), c.engine);
            EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"pendingtestgl.tmp"});
        } else {
            EXPECT_EQ(ReadFile(home.Folder() + ENGINE_PARTIAL_FILE), body.substr(0, half))
                << "what came first is kept, nothing of the wrong answer";
        }
    }
}

// A 416 to the request for the rest that gives another total: the server's
// file is shorter than the bytes held, which cannot be its start. The log
// says so, and the file is fetched whole at once.
TEST(EngineResume, A416ForAShorterFileFetchesItWhole)
{
    const std::string body = Body(200000);
    const size_t half = body.size() / 2;
    EngineHome home(false);
    ShortRetries retries;
    ScriptServer server(CutAtHalfThen(body, home, [&](int index, const std::string &) {
        return index == 1 ? std::string("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: "
                                        "bytes */1000\r\nContent-Length: 0\r\n\r\n")
                          : Whole(body, "\"v1\"");
    }));
    EngineSourceEnv source(server.Url("/engine"), Sha256(body));
    vyrtest::StderrCapture err;
    EXPECT_EQ(FetchEngineOnly(), DS_DONE);
    EXPECT_EQ(ReadFile(home.Pending()), body);
    ASSERT_EQ(server.Requests().size(), 3u);
    EXPECT_EQ(RangeFrom(server.Requests()[2]), -1) << "fetched whole";
    const std::string log = vyrtest::LogText(), at = std::to_string(half);
    const size_t said = log.find("HTTP: 416: the server's file has no byte " + at +
                                 ": the bytes held are longer than it\n");
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_NE(log.find("HTTP: the " + at + " bytes held are not the start of the server's file: "
                       "fetching it whole\n",
                       said),
              std::string::npos)
        << log;
}

// nginx itself when its file changed between the cut and the request for the
// rest: the If-Range no longer holds, so it sends the new file whole.
TEST(EngineResume, AChangedFileOnNginxStartsOver)
{
    NginxServer nginx;
    if (!NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx.Start("")) << nginx.error;
    const std::string old = Body(300000), fresh = Body(300001, 3);
    vyrtest::WriteFile(nginx.Root() + "/engine", old);
    EngineHome home(false);
    ShortRetries retries;
    CutRelay relay(nginx.port, old.size() / 2, Cut::Close, 1, [&] {
        vyrtest::WaitFor(
            [&] { return Size(home.Folder() + ENGINE_PARTIAL_FILE) >= old.size() / 2; });
        vyrtest::WriteFile(nginx.Root() + "/engine.new", fresh);
        rename((nginx.Root() + "/engine.new").c_str(), (nginx.Root() + "/engine").c_str());
    });
    EngineSourceEnv source(relay.Url("/engine"), Sha256(fresh));
    vyrtest::StderrCapture err;
    EXPECT_EQ(FetchEngineOnly(), DS_DONE);
    relay.Passed(2);
    ASSERT_EQ(relay.Requests().size(), 2u);
    EXPECT_EQ(RangeFrom(relay.Requests()[1]), static_cast<long long>(old.size() / 2));
    EXPECT_EQ(relay.Bodies()[1], fresh.size()) << "the new file, whole";
    EXPECT_EQ(ReadFile(home.Pending()), fresh);
}

// Every connection is cut: three more tries after 1, 2 and 4 seconds (here
// shortened), then the download fails with what came kept on disk; the next
// download (another start, here the same process) goes on from there.
TEST(EngineResume, ACutThatOutlastsTheTriesKeepsThePartialFileForTheNextStart)
{
    const std::string body = Body(100000);
    EngineHome home(false);
    ShortRetries retries(40);
    std::atomic<bool> healed{false};
    std::vector<double> when; // guarded by the server's one thread
    ScriptServer server([&](int fd, int, const std::string &request) {
        when.push_back(vyrtest::Now());
        long long from = RangeFrom(request);
        size_t at = from > 0 ? size_t(from) : 0;
        std::string answer = at ? Rest(body, at, "\"v1\"") : Whole(body, "\"v1\"");
        if (healed.load())
            return vyrtest::SendAll(fd, answer);
        // 1000 more bytes each time, then a close.
        SendAndCut(fd, answer.substr(0, answer.size() - (body.size() - at) + 1000), home, at + 1000,
                   Cut::Close);
        return true;
    });
    EngineSourceEnv source(server.Url("/engine"), Sha256(body));
    vyrtest::StderrCapture err;
    EXPECT_EQ(FetchEngineOnly(), DS_FAILED);
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u) << "the first try and three more";
    for (size_t i = 1; i < requests.size(); i++)
        EXPECT_EQ(RangeFrom(requests[i]), static_cast<long long>(1000 * i)) << i;
    ASSERT_EQ(when.size(), 4u);
    // The waits are kept on a clock of whole milliseconds: one may be short
    // by less than one.
    for (size_t i = 1; i < when.size(); i++)
        EXPECT_GE(when[i] - when[i - 1], 0.040 * (1 << (i - 1)) - 0.001)
            << "the wait doubles each time";
    EXPECT_EQ(ReadFile(home.Folder() + ENGINE_PARTIAL_FILE), body.substr(0, 4000));
    EXPECT_NE(ReadFile(home.Folder() + ENGINE_VALIDATOR_FILE).find("\"v1\""), std::string::npos);

    healed = true;
    EXPECT_EQ(FetchEngineOnly(), DS_DONE);
    requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(RangeFrom(requests[4]), 4000) << "the next start goes on from the partial file";
    EXPECT_EQ(IfRange(requests[4]), "\"v1\"");
    EXPECT_EQ(ReadFile(home.Pending()), body);
}

// While the rest comes, the progress counts the bytes on disk: the bar goes
// on from where the cut left it, not from 0. A stop while the download waits
// to try again (here a minute) ends it within a step.
TEST(EngineResume, TheProgressGoesOnFromTheBytesOnDiskAndACloseEndsTheWait)
{
    const std::string body = Body(200000);
    const size_t half = body.size() / 2;
    {
        EngineHome home(false);
        ShortRetries retries;
        std::atomic<bool> rest{false};
        ScriptServer server([&](int fd, int index, const std::string &) {
            if (index == 0) {
                SendAndCut(fd, WholeUpTo(body, "\"v1\"", half), home, half, Cut::Close);
                return true;
            }
            std::string answer = Rest(body, half, "\"v1\"");
            size_t head = answer.size() - (body.size() - half);
            vyrtest::SendAll(fd, answer.substr(0, head + 1000));
            vyrtest::WaitFor([&] { return rest.load(); });
            return vyrtest::SendAll(fd, answer.substr(head + 1000));
        });
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        ScopedEnv out("VYRTE_OUT", "status engine up\\n");
        vyrtest::StderrCapture err;
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        const std::string shown = "Download pending. At " + std::to_string(half + 1000) + " of " +
                                  std::to_string(body.size()) + ".";
        EXPECT_TRUE(t.WaitStatus(shown)) << t.Status();
        rest = true;
    }
    EngineHome home(false);
    ShortRetries retries(60000);
    ScriptServer server([&](int fd, int, const std::string &) {
        SendAndCut(fd, WholeUpTo(body, "\"v1\"", half), home, half, Cut::Close);
        return true;
    });
    EngineSourceEnv source(server.Url("/engine"), Sha256(body));
    vyrtest::StderrCapture err;
    {
        ScopedMutex lock(globalmutex);
        Update_BeginEngineDownload();
    }
    ASSERT_TRUE(vyrtest::WaitFor([] {
        EngineDownloadProgress p = Update_GetEngineDownloadProgress();
        return p.open && p.status == DS_WAITING && vyrtest::LogText().find("again in 60000 ms") !=
                                                        std::string::npos;
    }));
    double began = vyrtest::Now();
    {
        ScopedMutex lock(globalmutex);
        Update_CloseEngineDownload();
    }
    EXPECT_LT(vyrtest::Now() - began, 0.5) << "the wait ends within a step";
    EXPECT_EQ(ReadFile(home.Folder() + ENGINE_PARTIAL_FILE), body.substr(0, half))
        << "what came is kept for the next start";
}

// A partial file whose bytes are not the engine's (other bytes of the same
// length, or of half of it), with a side file that claims them: they are
// never installed. The server confirms the length (416) or sends the rest;
// the bytes put together are not the engine, so it is fetched whole once more.
TEST(EngineResume, APartialFileThatIsNotTheEngineNeverInstalls)
{
    const std::string body = Body(50000), other = Body(50000, 9);
    for (size_t held : {other.size(), other.size() / 2}) {
        SCOPED_TRACE(held);
        EngineHome home(false);
        ScriptServer server([&](int fd, int, const std::string &request) {
            long long from = RangeFrom(request);
            if (from == static_cast<long long>(body.size()))
                return vyrtest::SendAll(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: "
                                            "bytes */" + std::to_string(body.size()) +
                                                "\r\nContent-Length: 0\r\n\r\n");
            return vyrtest::SendAll(fd, from > 0 ? Rest(body, size_t(from), "\"v1\"")
                                                 : Whole(body, "\"v1\""));
        });
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        vyrtest::WriteFile(home.Folder() + ENGINE_PARTIAL_FILE, other.substr(0, held), 0600);
        vyrtest::WriteFile(home.Folder() + ENGINE_VALIDATOR_FILE,
                           server.Url("/engine") + "\n\"v1\"\n" + std::to_string(body.size()) +
                               "\n",
                           0600);
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), DS_DONE);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(RangeFrom(requests[0]), static_cast<long long>(held));
        EXPECT_EQ(RangeFrom(requests[1]), -1) << "then the whole file";
        EXPECT_EQ(ReadFile(home.Pending()), body);
        EXPECT_NE(vyrtest::LogText().find("fetching it whole"), std::string::npos);
    }
}

} // namespace

namespace {

// The answer to request for body, as a server that resumes: the rest from
// its Range (206), else the whole file.
std::string Answer(const std::string &body, const std::string &request)
{
    long long from = RangeFrom(request);
    return from > 0 ? Rest(body, size_t(from), "\"v1\"") : Whole(body, "\"v1\"");
}

// The header of answer for a body of `rest` bytes, and `bytes` of the body.
std::string HeadAnd(const std::string &answer, size_t rest, size_t bytes)
{
    return answer.substr(0, answer.size() - rest + std::min(rest, bytes));
}

// The path of a request line.
std::string PathOf(const std::string &request)
{
    size_t sp = request.find(' ');
    return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

// A reference client, curl or wget, getting url into a file of its own
// beside the plug-in's download, against a second server with the same
// script: started before the plug-in's download, so the two take the time
// of one. Neither reads a config file of the user's nor goes through a
// proxy. Not started when the program is not installed, nor for an empty url.
struct Reference {
    Reference(const char *program, const std::vector<std::string> &options,
              const std::string &url)
        : binary(program)
    {
        if (url.empty() || !vyrtest::Program::Installed(binary))
            return;
        const bool curl = std::strcmp(binary, vyrtest::CURL_BINARY) == 0;
        std::vector<std::string> argv{binary};
        if (curl)
            argv.insert(argv.end(), {"-q", "--noproxy", "*"});
        else
            argv.insert(argv.end(), {"--no-config", "--no-proxy"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {curl ? "-o" : "-O", file, url});
        this->program = std::make_unique<vyrtest::Program>(argv);
    }
    // Its exit status once it ended (10 s at most: it is killed then, -1).
    int Finish() { return program->Finish(10); }
    static std::string Missing(const char *binary)
    {
        return std::string(binary) +
               " is not installed: the plug-in's half ran, the reference's did not";
    }

    const char *binary;
    vyrtest::TempDir dir;
    std::string file = dir / "file";
    std::unique_ptr<vyrtest::Program> program;
};

} // namespace

// A link cut after every 15000 bytes of a 150000-byte file: each try moves a
// tenth of it, which renews the tries, so the download gets there in ten;
// wget, which resumes by itself, against the same cuts gets there too.
TEST(EngineResume, ALinkCutEveryFewBytesCompletesByItself)
{
    const std::string body = Body(150000);
    constexpr size_t every = 15000;
    bool wgetran = false;
    for (Cut cut : {Cut::Close, Cut::Reset}) {
        SCOPED_TRACE(Name(cut));
        EngineHome home(false);
        ShortRetries retries;
        auto cutting = [&body, cut](const EngineHome *held) -> ScriptServer::Responder {
            return [&body, cut, held](int fd, int, const std::string &request) {
                long long from = RangeFrom(request);
                size_t at = from > 0 ? size_t(from) : 0;
                if (at + every >= body.size()) // the last piece: nothing to cut
                    return vyrtest::SendAll(fd, Answer(body, request));
                SendAndCut(fd, HeadAnd(Answer(body, request), body.size() - at, every), held,
                           at + every, cut);
                return true;
            };
        };
        ScriptServer server(cutting(&home)), beside(cutting(nullptr));
        Reference wget(vyrtest::WGET_BINARY,
                       {"-q", "-c", "--tries=0", "--waitretry=0", "--retry-connrefused"},
                       beside.Url("/engine"));
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        vyrtest::StderrCapture err;
        const double began = vyrtest::Now();
        EXPECT_EQ(FetchEngineOnly(), DS_DONE) << vyrtest::LogText();
        const double took = vyrtest::Now() - began;
        EXPECT_EQ(ReadFile(home.Pending()), body);
        std::vector<ScriptServer *> servers{&server};
        if (wget.program) {
            EXPECT_EQ(wget.Finish(), 0) << wget.program->Err();
            EXPECT_EQ(ReadFile(wget.file), body) << "wget's file";
            std::printf("%s: plug-in %.2f s, wget %.2f s\n", Name(cut), took,
                        wget.program->seconds);
            servers.push_back(&beside);
            wgetran = true;
        }
        for (ScriptServer *s : servers) {
            std::vector<std::string> requests = s->Requests();
            ASSERT_EQ(requests.size(), body.size() / every) << (s == &beside ? "wget" : "plug-in");
            for (size_t i = 1; i < requests.size(); i++)
                EXPECT_EQ(RangeFrom(requests[i]), static_cast<long long>(every * i)) << i;
        }
    }
    if (!wgetran)
        GTEST_SKIP() << Reference::Missing(vyrtest::WGET_BINARY);
}

// A steady link slower than the floor (shortened: 60 KiB a second over half
// a second; the link gives 40 KiB a second): each try ends at the window,
// having moved a good part of the file, and the next goes on from there.
// curl, which has no floor, gets the file in one request.
TEST(EngineResume, ASteadySlowLinkCompletesOverSeveralTries)
{
    const std::string body = Body(60000);
    EngineHome home(false);
    ShortRetries retries;
    HTTP_SetRateLimitsForTests(500, 60 * 1024);
    struct Restore {
        ~Restore() { HTTP_SetRateLimitsForTests(0, 0); }
    } restore;
    auto slow = [&](int fd, int, const std::string &request) {
        long long from = RangeFrom(request);
        std::string answer = Answer(body, request);
        size_t head = answer.size() - (body.size() - size_t(from > 0 ? from : 0));
        if (!vyrtest::SendAll(fd, answer.substr(0, head)))
            return true;
        // 4 KiB every 0.1 s, the link's pace, until the client lets go.
        for (size_t at = head; at < answer.size(); at += 4096) {
            if (!vyrtest::SendAll(fd, answer.substr(at, 4096)))
                break;
            poll(nullptr, 0, 100);
        }
        return true;
    };
    ScriptServer server(slow), beside(slow);
    Reference curl(vyrtest::CURL_BINARY, {"-fsS"}, beside.Url("/engine"));
    EngineSourceEnv source(server.Url("/engine"), Sha256(body));
    vyrtest::StderrCapture err;
    const double began = vyrtest::Now();
    EXPECT_EQ(FetchEngineOnly(), DS_DONE) << vyrtest::LogText();
    const double took = vyrtest::Now() - began;
    EXPECT_GE(server.Requests().size(), 2u) << "the floor ended a try";
    EXPECT_NE(vyrtest::LogText().find(" less than 61440 bytes a second\n"), std::string::npos);
    EXPECT_EQ(ReadFile(home.Pending()), body);
    if (!curl.program)
        GTEST_SKIP() << Reference::Missing(vyrtest::CURL_BINARY);
    EXPECT_EQ(curl.Finish(), 0) << curl.program->Err();
    EXPECT_EQ(ReadFile(curl.file), body) << "curl's file";
    EXPECT_EQ(beside.Requests().size(), 1u) << "curl's one request";
    std::printf("plug-in %.2f s, curl %.2f s\n", took, curl.program->seconds);
}

// A busy server's Retry-After: waited for up to 60 s (in seconds or as a
// date) and tried again; a longer one fails at once, the wait named. curl
// --retry 3 beside it waits too and gets the file where the plug-in does
// (it would wait the 61 s, and take "soon" as its own second).
TEST(EngineResume, ABusyServersRetryAfterIsWaitedForUpToAMinute)
{
    const std::string body = Body(20000);
    auto date = [](int ahead) {
        time_t at = time(nullptr) + ahead;
        struct tm t;
        gmtime_r(&at, &t);
        char text[64];
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
        return std::string(text);
    };
    const struct {
        const char *name;
        std::string status, after; // "": a date two seconds from the first answer
        double least; // seconds between the two requests
        bool done;
    } cases[] = {
        {"503, one second", "503 Service Unavailable", "1", 0.99, true},
        {"429, one second", "429 Too Many Requests", "1", 0.99, true},
        {"503, a date two seconds ahead", "503 Service Unavailable", "", 0.99, true},
        {"503, 61 seconds", "503 Service Unavailable", "61", 0, false},
        {"503, a Retry-After that is neither", "503 Service Unavailable", "soon", 0, false},
    };
    bool curlran = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home(false);
        // Each server's own, on its one thread; curl's read under the lock,
        // since curl's end is no sync point the test's thread shares with it.
        std::vector<double> when, curlwhen;
        std::mutex seenlock;
        auto busy = [&](std::vector<double> &seen) -> ScriptServer::Responder {
            return [&](int fd, int index, const std::string &request) {
                {
                    std::lock_guard<std::mutex> hold(seenlock);
                    seen.push_back(vyrtest::Now());
                }
                if (index == 0)
                    return vyrtest::SendAll(fd, "HTTP/1.1 " + c.status + "\r\nRetry-After: " +
                                                    (c.after.empty() ? date(2) : c.after) +
                                                    "\r\nContent-Length: 0\r\n\r\n");
                return vyrtest::SendAll(fd, Answer(body, request));
            };
        };
        ScriptServer server(busy(when)), beside(busy(curlwhen));
        Reference curl(vyrtest::CURL_BINARY, {"-fsS", "--retry", "3"},
                       c.done ? beside.Url("/engine") : "");
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        vyrtest::StderrCapture err;
        const size_t logged = vyrtest::LogText().size();
        const double began = vyrtest::Now();
        EXPECT_EQ(FetchEngineOnly(), c.done ? DS_DONE : DS_FAILED) << vyrtest::LogText();
        const double took = vyrtest::Now() - began;
        if (c.done) {
            ASSERT_EQ(when.size(), 2u);
            EXPECT_GE(when[1] - when[0], c.least);
            EXPECT_EQ(ReadFile(home.Pending()), body);
            if (curl.program) {
                EXPECT_EQ(curl.Finish(), 0) << curl.program->Err();
                EXPECT_EQ(ReadFile(curl.file), body) << "curl's file";
                std::lock_guard<std::mutex> hold(seenlock);
                ASSERT_EQ(curlwhen.size(), 2u) << "curl's requests";
                EXPECT_GE(curlwhen[1] - curlwhen[0], c.least) << "curl's wait";
                std::printf("%s: plug-in %.2f s, curl %.2f s\n", c.name, took,
                            curl.program->seconds);
                curlran = true;
            }
        } else {
            const std::string log = vyrtest::LogText().substr(logged);
            EXPECT_EQ(when.size(), 1u);
            EXPECT_LT(took, 5) << "not waited for";
            EXPECT_NE(log.find("HTTP: 503 Service Unavailable\n"), std::string::npos) << log;
            EXPECT_EQ(log.find("asks to be tried again in 61 seconds, longer than the 60 waited "
                               "for") != std::string::npos,
                      c.after == "61")
                << log;
        }
    }
    if (!curlran)
        GTEST_SKIP() << Reference::Missing(vyrtest::CURL_BINARY);
}

// The first URL redirects to a one-use signed address, which serves the
// first part and is cut, then answers 403: the try walks from the first URL
// again to a fresh address, and asks it for the rest. curl -L --retry 3 -C -
// beside it does not get there: a transfer cut short is not among the
// failures curl tries again, so it ends at the cut (exit 18, the part it
// had in its file) and never asks again.
TEST(EngineResume, AnExpiredRedirectWalksFromTheFirstUrlAgain)
{
    const std::string body = Body(100000);
    const size_t part = 40000;
    EngineHome home(false);
    ShortRetries retries;
    // The script with signatures of its own, on the server's one thread.
    auto signing = [&](const EngineHome *held) -> ScriptServer::Responder {
        return [&body, held, signatures = 0, used = std::vector<bool>()](
                   int fd, int, const std::string &request) mutable {
            std::string path = PathOf(request);
            if (path == "/engine") {
                used.push_back(false);
                return vyrtest::SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /signed/" +
                                                std::to_string(++signatures) +
                                                "\r\nContent-Length: 0\r\n\r\n");
            }
            size_t n = std::strtoul(path.c_str() + 8, nullptr, 10);
            if (n == 0 || n > used.size() || used[n - 1])
                return vyrtest::SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            used[n - 1] = true;
            long long from = RangeFrom(request);
            if (n == 1) {
                SendAndCut(fd, WholeUpTo(body, "\"v1\"", part), held, part, Cut::Close);
                return true;
            }
            return vyrtest::SendAll(fd, from > 0 ? Rest(body, size_t(from), "\"v1\"")
                                                 : Whole(body, "\"v1\""));
        };
    };
    ScriptServer server(signing(&home)), beside(signing(nullptr));
    Reference curl(vyrtest::CURL_BINARY, {"-fsSL", "--retry", "3", "-C", "-"},
                   beside.Url("/engine"));
    EngineSourceEnv source(server.Url("/engine"), Sha256(body));
    vyrtest::StderrCapture err;
    const double began = vyrtest::Now();
    EXPECT_EQ(FetchEngineOnly(), DS_DONE) << vyrtest::LogText();
    const double took = vyrtest::Now() - began;
    auto paths = [](ScriptServer &s) {
        std::vector<std::string> p;
        for (const std::string &r : s.Requests())
            p.push_back(PathOf(r));
        return p;
    };
    std::vector<std::string> requests = server.Requests();
    EXPECT_EQ(paths(server), (std::vector<std::string>{"/engine", "/signed/1", "/signed/1",
                                                       "/engine", "/signed/2"}));
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(RangeFrom(requests[4]), static_cast<long long>(part)) << "the partial file kept";
    EXPECT_EQ(IfRange(requests[4]), "\"v1\"");
    EXPECT_EQ(ReadFile(home.Pending()), body);
    EXPECT_NE(vyrtest::LogText().find("answers 403 to the try again: starting again from " +
                                      server.Url("/engine")),
              std::string::npos)
        << vyrtest::LogText();
    if (!curl.program)
        GTEST_SKIP() << Reference::Missing(vyrtest::CURL_BINARY);
    EXPECT_EQ(curl.Finish(), 18) << "curl's partial transfer: " << curl.program->Err();
    EXPECT_EQ(ReadFile(curl.file), body.substr(0, part)) << "curl's file";
    EXPECT_EQ(paths(beside), (std::vector<std::string>{"/engine", "/signed/1"}));
    std::printf("plug-in %.2f s, the whole file; curl %.2f s, %zu of %zu bytes\n", took,
                curl.program->seconds, ReadFile(curl.file).size(), body.size());
}

// A first answer that announced more than the file (and was cut behind the
// real body) leaves the right bytes with a wrong total. The answer to the
// request for the rest decides: the server's total as held installs them at
// once; another total, or a 206 for other bytes, drops them and fetches the
// file whole, once. The same bytes left by an earlier start install too.
TEST(EngineResume, AnOversizedFirstAnswerStillInstalls)
{
    const std::string body = Body(30000);
    const std::string size = std::to_string(body.size());
    const std::string past = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */";
    const struct {
        const char *name;
        std::string rest;  // the answer to the request for the rest
        size_t requests;
        bool earlier;      // the partial file comes from an earlier start
    } cases[] = {
        {"416 with the total held", past + size + "\r\nContent-Length: 0\r\n\r\n", 2, false},
        {"416 with another total", past + std::to_string(body.size() + 7) +
                                       "\r\nContent-Length: 0\r\n\r\n",
         3, false},
        {"206 for other bytes", Rest(body, 0, "\"v1\""), 3, false},
        {"the next start, 416 with the total held", past + size + "\r\nContent-Length: 0\r\n\r\n",
         1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home(false);
        ShortRetries retries;
        ScriptServer server([&](int fd, int index, const std::string &request) {
            if (RangeFrom(request) > 0)
                return vyrtest::SendAll(fd, c.rest);
            if (c.earlier || index > 0)
                return vyrtest::SendAll(fd, Whole(body, "\"v1\""));
            return vyrtest::SendAll(fd, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
                                            std::to_string(body.size() + 1000) + "\r\n\r\n" +
                                            body);
        });
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        if (c.earlier) {
            vyrtest::WriteFile(home.Folder() + ENGINE_PARTIAL_FILE, body, 0600);
            vyrtest::WriteFile(home.Folder() + ENGINE_VALIDATOR_FILE,
                               server.Url("/engine") + "\n\"v1\"\n" +
                                   std::to_string(body.size() + 1000) + "\n",
                               0600);
        }
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), DS_DONE) << vyrtest::LogText();
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(RangeFrom(requests[c.earlier ? 0 : 1]), static_cast<long long>(body.size()));
        if (c.requests == 3) {
            EXPECT_EQ(RangeFrom(requests[2]), -1) << "then the whole file";
        }
        EXPECT_EQ(ReadFile(home.Pending()), body);
        EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"pendingtestgl.tmp"});
    }
}

// A refused rest fetched whole is cut again, and the rest refused again: the
// download ends there (the same refusal is not met with another whole fetch
// in this process), keeping what came.
TEST(EngineResume, ARestRefusedAgainAfterAWholeFetchEndsTheDownload)
{
    const std::string body = Body(40000);
    const size_t half = body.size() / 2;
    const std::string refusals[] = {
        Rest(body, 0, "\"v1\""),
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */7\r\nContent-Length: "
        "0\r\n\r\n",
    };
    for (const std::string &refusal : refusals) {
        SCOPED_TRACE(refusal.substr(0, 12));
        EngineHome home(false);
        ShortRetries retries;
        ScriptServer server([&](int fd, int, const std::string &request) {
            if (RangeFrom(request) > 0)
                return vyrtest::SendAll(fd, refusal);
            SendAndCut(fd, WholeUpTo(body, "\"v1\"", half), home, half, Cut::Close);
            return true;
        });
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), DS_FAILED);
        std::vector<long long> ranges;
        for (const std::string &r : server.Requests())
            ranges.push_back(RangeFrom(r));
        EXPECT_EQ(ranges, (std::vector<long long>{-1, static_cast<long long>(half), -1,
                                                  static_cast<long long>(half)}));
        EXPECT_EQ(ReadFile(home.Folder() + ENGINE_PARTIAL_FILE), body.substr(0, half));
        EXPECT_NE(vyrtest::LogText().find("no whole fetch is left to try"), std::string::npos)
            << vyrtest::LogText();
    }
}
