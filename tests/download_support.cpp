/*
 * Runs the other end of a download on this machine: scripted servers, relays that cut a connection
 * at a chosen byte, ports that never answer, nginx and other child processes. ScriptServer and
 * CutRelay each own a Listener and one thread that takes connections one after another, so a
 * connection that is still being served holds up the next. What they record is shared with the
 * test under a lock, and their destructors set stopping and join the thread. DriveExchange has no
 * thread: it plays the server and steps the client's poll in turn on the caller's own.
 */
#include "download_support.h"

#include "httpclient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyrtest {

namespace {

// The steady clock does not jump when the wall clock is set, so the time limits built on this
// hold.
double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// address (an IPv4 or IPv6 literal) and port into a; its length.
socklen_t LoopbackAddress(const std::string &address, int port, sockaddr_storage *a)
{
    auto *v4 = reinterpret_cast<sockaddr_in *>(a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(a);
    // IPv6 is tried first; an IPv4 literal does not parse as one and falls through to the second
    // half. The family stored here is what callers pass to socket(), and the length returned is
    // what bind and connect need for that family.
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    return sizeof *v4;
}

} // namespace

// The Listener binds port 0, so the kernel picks a free one, and closes it again on return. The
// caller gets a number, not a claim on it: another process may bind it first.
int FreePort()
{
    Listener l;
    return l.port;
}

// A connection to port on 127.0.0.1, or -1.
int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts argv and waits up to 10 seconds until the child itself listens on port. Returns its pid,
// which the caller must hand to StopChild, or -1, in which case the child is already reaped.
// argv[0] must be a path, as execv does not search PATH. With an empty output, stdout is dropped
// and stderr stays the test's own.
pid_t StartListeningChild(const std::vector<std::string> &argv, int port, const std::string &output)
{
    // Built before the fork: in a process with other threads the child may only make simple system
    // calls until execv, and allocating memory is not one of them. The pointers lead into argv,
    // which outlives the call.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int out = output.empty() ? null : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(out, 1);
        if (!output.empty())
            dup2(out, 2);
        execv(args[0], args.data());
        // _exit, not exit: the child holds copies of the test's unflushed output and exit
        // handlers, which must not run twice.
        _exit(127);
    }
    if (pid < 0)
        return -1;
    bool exited = false;
    bool up = WaitFor([&] {
        // A child that dies early ends the wait at once instead of after 10 seconds. This call
        // also reaps it, so exited must be noted: its pid may then belong to another process and
        // must not be killed below.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            exited = true;
            return true;
        }
        return ListensOn(pid, port);
    }, 10);
    if (up && !exited)
        return pid;
    // Running but not listening in time: it is killed and then waited for, so that no zombie stays
    // behind.
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

void StopChild(pid_t pid)
{
    // kill takes 0 as the caller's own process group and -1 as every process it may signal, so the
    // -1 of a failed start must stop here.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // The wait reaps the child when it ends. If it does not within 5 seconds, the child is still
    // unreaped, so the pid is still its own when SIGKILL is sent.
    if (!WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Runs argv with no input and its output in two files under dir. A thread of its own blocks in
// waitpid, so seconds is taken when the program ends and not when the test comes to look.
Program::Program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = dir / "out", err = dir / "err";
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    // Taken before the spawn, so seconds includes the time to start the program.
    const auto began = std::chrono::steady_clock::now();
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) != 0 ||
        posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Without a child there is no reaper, and Finish then returns status as it stands.
    if (pid > 0)
        reaper = std::thread([this, began] {
            waitpid(pid, &waitstatus, 0);
            seconds = Since(began);
            // Set last, so that whoever sees ended as true also finds waitstatus and seconds
            // filled in.
            ended.store(true);
        });
}

Program::~Program()
{
    // A program still running is killed. The join inside is needed too: destroying a thread that
    // can still be joined ends the whole process.
    Finish(0);
}

bool Program::Installed(const char *path)
{
    return access(path, X_OK) == 0;
}

// Waits up to limit seconds, then kills. Returns the exit code, or -1 when a signal ended the
// program, which includes the kill here. A second call finds the reaper joined and returns the
// same status again.
int Program::Finish(double limit)
{
    if (!reaper.joinable())
        return status;
    if (!WaitFor([&] { return ended.load(); }, limit))
        kill(pid, SIGKILL);
    reaper.join();
    status = WIFEXITED(waitstatus) ? WEXITSTATUS(waitstatus) : -1;
    return status;
}

Listener::Listener() : Listener("127.0.0.1", 0) {}

// With port 0 the kernel chooses, and port tells which. A negative backlog binds without
// listening: the port is taken, but connections to it are refused. On failure fd is -1, which
// users of the class must check.
Listener::Listener(const std::string &address, int at, int backlog)
{
    sockaddr_storage a{};
    socklen_t len = LoopbackAddress(address, at, &a);
    fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Keeps the IPv6 wildcard address from taking the same port for IPv4 as well, so that one
    // listener of each family can share a number.
    if (a.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        fd = -1;
        return;
    }
    port = ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port); // where both families keep it
}

// A port where connecting neither succeeds nor is refused. On Linux a backlog of 0 leaves room for
// one connection not yet accepted; four are started and none accepted, so the queue is full and
// later attempts go unanswered.
Blackhole::Blackhole(const std::string &address, int port) : listener(address, port, 0)
{
    sockaddr_storage a{};
    socklen_t len = LoopbackAddress(address, listener.port, &a);
    for (int i = 0; i < 4 && listener.fd >= 0; i++) {
        // Non-blocking, since those that find the queue full would otherwise hang here. The result
        // of connect is of no use: most of them are still in progress.
        int f = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), len);
        fillers.push_back(f);
    }
}

Blackhole::~Blackhole()
{
    for (int f : fillers)
        close(f);
}

Listener::~Listener()
{
    if (fd >= 0)
        close(fd);
}

// Returns -1 when no connection comes in time, so a loop around it can look at its stop flag.
int Listener::Accept(double seconds)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
        return -1;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
        // Without this the kernel may hold back a small piece until the one before is
        // acknowledged, which would blur the timing and the borders of scripted pieces.
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
}

// Reads up to the blank line that ends the head, and does not wait for a body. On a timeout or a
// closed connection it returns what has come so far, perhaps nothing, so callers cannot take a
// whole request for granted.
std::string ReadRequest(int fd, double seconds)
{
    std::string got;
    auto start = std::chrono::steady_clock::now();
    while (got.find("\r\n\r\n") == std::string::npos && Since(start) < seconds) {
        pollfd p{fd, POLLIN, 0};
        // Short waits, so that the limit in the loop's condition is looked at again even when
        // nothing comes.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

bool SendAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone into a plain false; otherwise SIGPIPE would end the test program.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string DrainPipe(VfsFile *pipe)
{
    std::string out;
    if (!pipe || !pipe->ReadBytes)
        return out;
    char buf[65536];
    int n;
    while ((n = pipe->ReadBytes(pipe, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

ScriptServer::ScriptServer(Responder r) : ScriptServer(std::move(r), "127.0.0.1", 0) {}

ScriptServer::ScriptServer(Responder r, const std::string &address, int port)
    : listener(address, port), respond(std::move(r))
{
    // Started in the constructor's body, when the listener and the responder it uses are already
    // set up.
    thread = std::thread([this] {
        while (!stopping.load()) {
            int fd = listener.Accept(0.05);
            if (fd < 0)
                continue;
            int index = connections.fetch_add(1);
            std::string request = ReadRequest(fd);
            {
                // Recorded before the answer goes out, so a test that has seen the answer also
                // finds its request in Requests().
                std::lock_guard<std::mutex> g(lock);
                requests.push_back(request);
            }
            // A responder returns true to have the connection closed, and false to leave it open
            // and silent until the server stops.
            if (respond(fd, index, request))
                close(fd);
            else
                held.push_back(fd);
        }
        for (int fd : held)
            close(fd);
    });
}

ScriptServer::~ScriptServer()
{
    stopping.store(true);
    thread.join();
}

std::vector<std::string> ScriptServer::Requests()
{
    std::lock_guard<std::mutex> g(lock);
    return requests;
}

// Plays one whole exchange on the caller's thread: the request, then the pieces one by one, then
// either a close or silence. Each phase is bounded, so a client that hangs shows as x.ended still
// false.
Exchange DriveExchange(DlRecord *dl, Listener &listener, const std::vector<std::string> &pieces,
                       bool close)
{
    Exchange x;
    auto step = [&] {
        // Once poll has returned 0 it is not called again.
        if (!x.ended && !dl->poll(dl))
            x.ended = true;
    };
    auto start = std::chrono::steady_clock::now();
    // Connect and send the request.
    while (!x.ended && Since(start) < 5 &&
           (!dl->conn || dl->conn->connecting || dl->conn->state == HS_SENDING))
        step();
    // Accepting only now works because the kernel completes the connection and takes in the
    // request while it waits in the listener's queue.
    int server = listener.Accept();
    if (server >= 0) {
        x.request = ReadRequest(server);
        for (const std::string &piece : pieces) {
            if (x.ended || !SendAll(server, piece))
                break;
            // Step until the client has taken every byte of this piece.
            auto begin = std::chrono::steady_clock::now();
            do {
                step();
                // FIONREAD gives the bytes waiting unread in the client's socket. At 0 the piece
                // has been taken, so the next one cannot merge with it and the client sees the
                // borders the test chose. A connection the client has dropped counts as taken.
                int pending = 0;
                if (!dl->conn || ioctl(dl->conn->sock, FIONREAD, &pending) != 0 || pending == 0)
                    break;
            } while (!x.ended && Since(begin) < 5);
        }
        // The parameter hides the system call of the same name, hence ::close here and below.
        if (close) {
            ::close(server);
            // Marks it closed, so that the end of the block does not close the same number again.
            server = -1;
            auto begin = std::chrono::steady_clock::now();
            while (!x.ended && Since(begin) < 5)
                step();
        } else {
            // Nothing more comes; a few idle steps show whether it waits.
            for (int i = 0; i < 3; i++)
                step();
        }
        if (server >= 0)
            ::close(server);
    }
    x.status = dl->status.load();
    x.replycode = dl->replycode.load();
    x.totalsize = dl->totalsize.load();
    x.body = DrainPipe(dl->file);
    return x;
}

void ResetOnClose(int fd)
{
    // Lingering on with a time of 0 makes close drop unsent bytes and send a reset instead of an
    // orderly end.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void EndConnection(int fd, Cut cut)
{
    if (cut == Cut::Reset)
        ResetOnClose(fd);
    ::close(fd);
}

namespace {

// Relays one request to a new connection to upstream and its answer back,
// up to `limit` body bytes. Keeps the request; returns the body bytes passed.
uint64_t PassBody(int client, int upstream, uint64_t limit, std::string &request)
{
    // Only the body counts towards the limit, so the head is collected until its blank line has
    // come, even over several reads. With no cut, the relay goes on until upstream closes its
    // connection.
    request = ReadRequest(client);
    int server = ConnectLoopback(upstream);
    uint64_t body = 0;
    bool inbody = false;
    std::string head;
    if (server >= 0 && SendAll(server, request)) {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(server, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::string piece(buf, static_cast<size_t>(n));
            if (!inbody) {
                head += piece;
                size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    piece.clear();
                } else {
                    inbody = true;
                    // The read that completes the head may already carry the first bytes of the
                    // body.
                    piece = head.substr(end + 4);
                    if (!SendAll(client, head.substr(0, end + 4)))
                        break;
                }
            }
            // Trims the last piece so that exactly limit bytes pass: with a limit of 1000 and 900
            // passed, a piece of 300 is cut to 100.
            if (body + piece.size() >= limit)
                piece.resize(static_cast<size_t>(limit - body));
            if (!SendAll(client, piece))
                break;
            body += piece.size();
            if (body >= limit)
                break;
        }
        // Upstream ended inside the head; the client gets the fragment as it came.
        if (!inbody && !head.empty())
            SendAll(client, head);
    }
    if (server >= 0)
        ::close(server);
    return body;
}

// Relays bytes both ways between client and a new connection to upstream
// until a side ends, stopping is set or `limit` bytes from the server have
// passed. Keeps what the client sent in request; returns the server's bytes
// passed.
uint64_t PassRaw(int client, int upstream, uint64_t limit, const std::atomic<bool> &stopping,
                 std::string &request)
{
    int server = ConnectLoopback(upstream);
    uint64_t passed = 0;
    char buf[65536];
    while (server >= 0 && passed < limit && !stopping.load()) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The short wait lets the loop see stopping while both sides are silent.
        if (poll(p, 2, 50) <= 0)
            continue;
        if (p[0].revents) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0 || !SendAll(server, std::string(buf, static_cast<size_t>(n))))
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        if (p[1].revents) {
            // Reads no more than is left, so nothing needs trimming: with a limit of 100000 and
            // 65536 passed, at most 34464 bytes are read. Here the head counts too.
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - passed));
            ssize_t n = recv(server, buf, want, 0);
            if (n <= 0 || !SendAll(client, std::string(buf, static_cast<size_t>(n))))
                break;
            passed += static_cast<uint64_t>(n);
        }
    }
    if (server >= 0)
        ::close(server);
    return passed;
}

// Bytes sent on the relay's connection fd that its peer on this machine has
// not yet read: those not yet acknowledged, and those waiting in the peer's
// receive queue (from the kernel's table of IPv4 connections). 0 once the
// peer's end is gone.
uint64_t UnreadByPeer(int fd)
{
    int unacked = 0;
    ioctl(fd, SIOCOUTQ, &unacked);
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
    len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len);
    // The peer's line: its address is local there and ours remote, each the
    // raw 32 bits in hex and the port in host order.
    std::istringstream table(ReadFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        unsigned laddr, lport, raddr, rport, rx;
        if (std::sscanf(line.c_str(), " %*u: %X:%X %X:%X %*X %*X:%X", &laddr, &lport, &raddr,
                        &rport, &rx) == 5 &&
            laddr == peer.sin_addr.s_addr && lport == ntohs(peer.sin_port) &&
            raddr == self.sin_addr.s_addr && rport == ntohs(self.sin_port))
            return uint64_t(unacked > 0 ? unacked : 0) + rx;
    }
    return uint64_t(unacked > 0 ? unacked : 0);
}

} // namespace

// Read means taken out of the socket by the peer's process, not merely arrived. False when that
// has not happened in time.
bool WaitReadByPeer(int fd, double seconds)
{
    return WaitFor([&] { return UnreadByPeer(fd) == 0; }, seconds);
}

// Relays connections to upstream, cuts the first n of them after `at` bytes and lets later ones
// through whole. The count is of body bytes or, with CutCount::Raw, of all the server's bytes.
CutRelay::CutRelay(int up, uint64_t at, Cut how, int n, std::function<void()> before,
                   CutCount counted)
    : upstream(up), cutat(at), cut(how), cuts(n), beforecut(std::move(before)), count(counted)
{
    thread = std::thread([this] {
        for (int index = 0; !stopping.load();) {
            int client = listener.Accept(0.05);
            if (client < 0)
                continue;
            // With two cuts, connections 0 and 1 are cut and 2 is not. A connection uses up its
            // turn even if its answer is too short to reach the cut.
            bool cutting = index++ < cuts;
            uint64_t limit = cutting ? cutat : UINT64_MAX;
            std::string request;
            uint64_t body = count == CutCount::Raw
                                ? PassRaw(client, upstream, limit, stopping, request)
                                : PassBody(client, upstream, limit, request);
            {
                // Recorded once the relaying is over but before the client's connection ends, so a
                // client that has seen its cut finds the entry. requests and bodies grow together
                // and share their indexes.
                std::lock_guard<std::mutex> g(lock);
                requests.push_back(request);
                bodies.push_back(body);
            }
            // An answer that ended before the cut is closed in the ordinary way, without
            // beforecut.
            if (cutting && body >= cutat) {
                // A reset drops bytes still on their way, so the relay first waits until the
                // client has read them all; the client is then cut at exactly cutat.
                if (count == CutCount::Raw)
                    WaitFor([&] { return UnreadByPeer(client) == 0; }, 5);
                // Runs on the relay's thread while the client's connection is still open.
                if (beforecut)
                    beforecut();
                EndConnection(client, cut);
            } else {
                ::close(client);
            }
        }
    });
}

CutRelay::~CutRelay()
{
    stopping.store(true);
    thread.join();
}

std::vector<std::string> CutRelay::Requests()
{
    std::lock_guard<std::mutex> g(lock);
    return requests;
}

bool CutRelay::Passed(size_t n, double seconds)
{
    // Counts connections whose relaying is over, not those only accepted.
    return WaitFor([&] { return Requests().size() >= n; }, seconds);
}

std::vector<uint64_t> CutRelay::Bodies()
{
    std::lock_guard<std::mutex> g(lock);
    return bodies;
}

bool NginxServer::Installed()
{
    return access(NGINX_BINARY, X_OK) == 0;
}

// Writes a configuration under dir and starts nginx with it, true once it listens. After a
// failure, error holds nginx's log from the last attempt.
bool NginxServer::Start(const std::string &serverconfig)
{
    mkdir((dir / "www").c_str(), 0755);
    mkdir((dir / "tmp").c_str(), 0755);
    // The port is free when picked; another process may take it before nginx
    // binds it, so a start that fails to listen tries another.
    for (int attempt = 0; attempt < 5; attempt++) {
        // A fixed port is used again on each attempt; otherwise each attempt picks a new one.
        port = fixedport ? fixedport : FreePort();
        std::string conf = dir / "nginx.conf";
        std::string d = dir.path;
        std::string more = moreservers;
        // Done afresh from moreservers on each attempt, as the port may have changed. 6 is the
        // length of @PORT@.
        for (size_t at; (at = more.find("@PORT@")) != std::string::npos;)
            more.replace(at, 6, std::to_string(port));
        // With the daemon and the master process off, nginx stays the one process that was
        // started, so the pid is both the one that listens and the one to stop. The temporary
        // paths lie under dir, so no system directory need be writable. listenoptions follows the
        // port directly and must bring its own leading space.
        WriteFile(conf,
                  "daemon off;\n"
                  "master_process off;\n"
                  "worker_processes 1;\n"
                  "pid " + d + "/nginx.pid;\n"
                  "error_log " + d + "/error.log warn;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n" + httpconfig +
                  "  access_log " + d + "/access.log;\n"
                  "  client_body_temp_path " + d + "/tmp/body;\n"
                  "  proxy_temp_path " + d + "/tmp/proxy;\n"
                  "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
                  "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                  "  scgi_temp_path " + d + "/tmp/scgi;\n"
                  "  default_type application/octet-stream;\n"
                  "  sendfile on;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" + std::to_string(port) + listenoptions + ";\n"
                  "    root " + d + "/www;\n" +
                      serverconfig +
                  "\n  }\n" + more +
                  "}\n");
        std::string errlog = d + "/error.log";
        // -e names the log for the time before the configuration is read, so errors in the
        // configuration itself also reach error.
        pid = StartListeningChild({NGINX_BINARY, "-p", d, "-e", errlog, "-c", conf}, port, "");
        if (pid > 0)
            return true;
        error = ReadFile(errlog);
    }
    return false;
}

NginxServer::~NginxServer()
{
    StopChild(pid);
}

} // namespace vyrtest
