// Real peers for the download tests: a scripted HTTP server of our own that
// sends exact bytes (on a thread, or driven step by step with the record so
// every piece arrives in a receive of its own), and nginx started with a
// config of the test's own.
#ifndef VYR_TESTS_DOWNLOAD_SUPPORT_H
#define VYR_TESTS_DOWNLOAD_SUPPORT_H

#include "dlrecord.h"
#include "httpclient.h"
#include "support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vyrtest {

// A listening TCP socket on 127.0.0.1 with a port the system picked; or on
// address (an IPv4 or IPv6 literal, IPv6 only for IPv6) at port (0: one the
// system picks) with a queue of backlog, or with a negative backlog bound
// only, so a connect there is refused (fd is -1 when the bind failed).
struct Listener {
    Listener();
    Listener(const std::string &address, int port, int backlog = 64);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    // The next connection, or -1 when none came within seconds.
    int Accept(double seconds = 5.0);
    int fd = -1;
    int port = 0;
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
};

// A port on 127.0.0.1 that refuses connects for as long as it is held:
// bound and never listening, so no other test's server can take it, as it
// could a port picked free and released.
struct ClosedPort : Listener {
    ClosedPort() : Listener("127.0.0.1", 0, -1) {}
};

// A port on 127.0.0.1 that was free when picked (then released).
int FreePort();

// Starts the program argv[0] (a full path) as a child with standard input
// from /dev/null and standard output and error into the file output
// (appended; /dev/null for output only, when output is empty), and waits up
// to 10 s until it listens on 127.0.0.1:port itself. Returns its pid, or -1
// when it exited or never listened there (it is reaped then).
pid_t StartListeningChild(const std::vector<std::string> &argv, int port,
                          const std::string &output);
// Ends a child started so: SIGTERM, SIGKILL after 5 s, reaped. Nothing for
// a pid of 0 or less.
void StopChild(pid_t pid);

// A program (argv[0] a full path) run as a child, standard input from
// /dev/null and its output and errors in files of its own, so it never
// waits for the test to read them; a thread of its own reaps it the moment
// it ends. The destructor kills it if it is still running.
struct Program {
    explicit Program(const std::vector<std::string> &argv);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    static bool Installed(const char *path);
    // Waits up to seconds for its end, killing it past them; returns its
    // exit status, -1 when it did not exit by itself or never started.
    int Finish(double seconds);
    std::string Out() const { return ReadFile(dir / "out"); }
    std::string Err() const { return ReadFile(dir / "err"); }
    TempDir dir;
    pid_t pid = -1;
    int status = -1;
    double seconds = 0; // from its start to its end, written by the reaper
    std::atomic<bool> ended{false};
    int waitstatus = 0; // written by the reaper before ended
    std::thread reaper;
};

constexpr const char *CURL_BINARY = "/usr/bin/curl";
constexpr const char *WGET_BINARY = "/usr/bin/wget";

// Reads from fd until the end of a request header (CR LF CR LF), the peer's
// close or seconds; returns what came.
std::string ReadRequest(int fd, double seconds = 5.0);
// Sends all of text on fd (blocking); false on failure.
bool SendAll(int fd, const std::string &text);

// Everything a pipe holds, read out through its operations.
std::string DrainPipe(VfsFile *pipe);

// A server on its own thread: each connection's request header is read and
// kept, then respond(fd, index, request) answers it. The connection is closed
// afterwards unless respond returns false (then it stays open until the
// server goes away).
struct ScriptServer {
    using Responder = std::function<bool(int fd, int index, const std::string &request)>;
    explicit ScriptServer(Responder respond);
    // Listening on address and port as Listener's second form has it.
    ScriptServer(Responder respond, const std::string &address, int port);
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;
    std::string Url(const std::string &path = "/") const
    {
        return "http://" + listener.Host() + path;
    }
    std::vector<std::string> Requests();
    int Connections() { return connections.load(); }

    Listener listener;
    Responder respond;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    std::mutex lock;
    std::vector<std::string> requests; // guarded by lock
    std::vector<int> held;             // open connections, closed at the end
    std::thread thread;
};

// A listener on address and port (as Listener's) that never answers a
// connect: its queue of one is full with connects of its own, so the kernel
// drops every further one's first packet, and a connect there stays under
// way until the client gives up.
struct Blackhole {
    Blackhole(const std::string &address, int port);
    ~Blackhole();
    Blackhole(const Blackhole &) = delete;
    Blackhole &operator=(const Blackhole &) = delete;
    Listener listener;
    std::vector<int> fillers;
};

// For the scope, the first wait before a try after a cut is ms.
struct ShortRetries {
    explicit ShortRetries(int ms = 20) { HTTP_SetRetryWaitForTests(ms); }
    ~ShortRetries() { HTTP_SetRetryWaitForTests(0); }
};

// For the scope, the connect and silence limits are these (0: the real one).
struct ShortStalls {
    ShortStalls(int connectms, int silencems) { HTTP_SetStallLimitsForTests(connectms, silencems); }
    ~ShortStalls() { HTTP_SetStallLimitsForTests(0, 0); }
};

// The proxy variables a test sets are cleared for it first, whatever the
// environment the suite runs in holds.
struct ProxyVariables {
    ScopedEnv http{"http_proxy", nullptr};
    ScopedEnv httpupper{"HTTP_PROXY", nullptr};
    ScopedEnv https{"https_proxy", nullptr};
    ScopedEnv httpsupper{"HTTPS_PROXY", nullptr};
    ScopedEnv no{"no_proxy", nullptr};
    ScopedEnv noupper{"NO_PROXY", nullptr};
    ScopedEnv all{"all_proxy", nullptr};
    ScopedEnv allupper{"ALL_PROXY", nullptr};
};

// What a download driven by DriveExchange came to.
struct Exchange {
    DlStatus status = DS_WAITING;
    int replycode = 0;
    uint32_t totalsize = 0;
    std::string request; // the request header the server read
    std::string body;    // what came out of the record's pipe
    bool ended = false;  // a step returned 0
};

// Steps dl (which must have a pipe as its file, and point at listener) on the
// calling thread: sends each piece from the server side and steps the record
// until it has taken that piece, so each piece is one receive of its own;
// then closes the server's side when close is set and steps on until the
// download ends. dl stays the caller's to close.
Exchange DriveExchange(DlRecord *dl, Listener &listener, const std::vector<std::string> &pieces,
                       bool close);

// How a relay or a scripted server ends a connection early: a normal close
// (FIN), or a reset (RST, through SO_LINGER of zero).
enum class Cut { Close, Reset };

// Ends fd the way cut says.
void EndConnection(int fd, Cut cut);
// Makes the coming close of fd a reset.
void ResetOnClose(int fd);
// Waits up to seconds until the peer on this machine has read every byte
// sent on fd (IPv4): a reset then drops none. Whether it did.
bool WaitReadByPeer(int fd, double seconds = 5.0);

// What a relay counts towards its cut: the answer's body bytes (behind the
// header it reads), or every raw byte from the server (a TLS stream, which
// it cannot read).
enum class CutCount { Body, Raw };

// A relay on 127.0.0.1 in front of a server on upstream (nginx): each
// connection's request goes to the server as it is, and its answer comes
// back, except that the first `cuts` connections end once `cutat` body bytes
// have passed: beforecut runs first (it may wait for the client to have the
// bytes, or change the server's file), then the connection ends as cut says.
// Keeps every request and each connection's body bytes.
//
// Counting raw bytes, it passes bytes both ways as they come (a handshake
// goes back and forth) and keeps what each client sent as its request; the
// cut may fall inside a TLS record. Before beforecut it waits (5 s at most)
// until the client has read every byte it was sent, so a reset drops none.
struct CutRelay {
    CutRelay(int upstream, uint64_t cutat, Cut cut, int cuts = 1,
             std::function<void()> beforecut = nullptr, CutCount count = CutCount::Body);
    ~CutRelay();
    CutRelay(const CutRelay &) = delete;
    CutRelay &operator=(const CutRelay &) = delete;
    std::string Url(const std::string &path) const { return "http://" + listener.Host() + path; }
    std::vector<std::string> Requests();
    // Waits until n connections have been passed to their end (a connection
    // is recorded once the server's side of it is over, which may come after
    // the client has all it wanted). False after seconds.
    bool Passed(size_t n, double seconds = 10);
    // Each connection's counted bytes: of the body, or raw from the server.
    std::vector<uint64_t> Bodies();

    Listener listener;
    int upstream;
    uint64_t cutat;
    Cut cut;
    int cuts;
    std::function<void()> beforecut;
    CutCount count;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::string> requests; // guarded by lock
    std::vector<uint64_t> bodies;      // guarded by lock
    std::thread thread;
};

// nginx as a child of the test, listening on 127.0.0.1, with its files,
// logs and temp folders under a TempDir of its own. serverconfig goes inside
// the server block; files go under Root().
struct NginxServer {
    NginxServer() = default;
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;
    static bool Installed();
    // Starts nginx and waits until it accepts connections; false (with the
    // reason in error) when it does not.
    bool Start(const std::string &serverconfig);
    std::string Root() const { return dir / "www"; }
    std::string Url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    TempDir dir;
    int port = 0;
    pid_t pid = -1;
    std::string error;
    // Set before Start: words behind the port on the server's listen line
    // (" ssl"), more server blocks for the http block, in which every
    // "@PORT@" becomes the port, and lines at the head of the http block
    // (a log_format the server's config names).
    std::string listenoptions;
    std::string moreservers;
    std::string httpconfig;
    // Set before Start to listen on this port (one an earlier server used)
    // instead of a free one.
    int fixedport = 0;
};

constexpr const char *NGINX_BINARY = "/usr/sbin/nginx";

} // namespace vyrtest

#endif
