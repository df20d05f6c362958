// The gated HTTP server: one thread accepts, one thread per connection
// answers. Other threads never close a connection's descriptor, they only
// shut it down, so that a descriptor number is never reused under a sender.
#include "gateserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testbrowser {

namespace {

// Serve stops reading a request once it holds this many bytes; if no blank line has come by then,
// the connection is closed unanswered.
constexpr size_t MAX_HEADER = 65536;
constexpr size_t PIECE = 16384;
constexpr const char *ETAG = "\"gate1\"";

// The value of a header field of a request header, trimmed; "" if absent.
std::string Field(const std::string &header, const char *name)
{
    size_t n = std::char_traits<char>::length(name);
    // The search starts at the end of the request line, so that line is not taken for a field. For
    // "Range: bytes=5-" n is 5, the colon sits at line + 5 and the value found is "bytes=5-".
    for (size_t at = header.find("\r\n"); at != std::string::npos;
         at = header.find("\r\n", at + 2)) {
        size_t line = at + 2;
        size_t end = header.find("\r\n", line);
        if (end == std::string::npos || end == line)
            break;
        if (end - line > n && header[line + n] == ':' &&
            strncasecmp(header.c_str() + line, name, n) == 0) {
            // With nothing but blanks after the colon, from lands on the line's "\r" and to on the
            // colon, so from > to and the result is empty.
            size_t from = header.find_first_not_of(" \t", line + n + 1);
            size_t to = header.find_last_not_of(" \t", end - 1);
            return from == std::string::npos || from > to ? ""
                                                          : header.substr(from, to - from + 1);
        }
    }
    return "";
}

} // namespace

GateServer::GateServer(std::string text) : body(std::move(text))
{
    listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakefd = eventfd(0, EFD_CLOEXEC);
    // sin_port stays 0, which asks the system for a free port; getsockname writes the chosen one
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenfd < 0 || wakefd < 0 ||
        bind(listenfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listenfd, 64) != 0 ||
        getsockname(listenfd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return; // port stays 0: nothing listens
    port = ntohs(addr.sin_port);
    acceptor = std::thread(&GateServer::AcceptLoop, this);
}

// The order matters: stopping is set and open connections are shut down, then the accept loop is
// joined so that the list no longer grows, and then the list is walked without the lock. Joining
// under the lock would block threads that need it in CloseConnection.
GateServer::~GateServer()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        for (auto &conn : connections)
            if (conn.fd >= 0)
                shutdown(conn.fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (acceptor.joinable()) {
        // An eventfd takes writes of eight bytes. The loop polls wakefd but does not read it, so
        // the wake-up cannot be lost.
        uint64_t one = 1;
        ssize_t ignored = write(wakefd, &one, sizeof one);
        (void)ignored;
        acceptor.join();
    }
    // No connection comes any more; each thread closes its own.
    for (auto &conn : connections)
        if (conn.thread.joinable())
            conn.thread.join();
    if (listenfd >= 0)
        close(listenfd);
    if (wakefd >= 0)
        close(wakefd);
}

std::string GateServer::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

void GateServer::Allow(uint64_t offset)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        allowed = offset;
    }
    changed.notify_all();
}

void GateServer::Fail(bool on)
{
    std::lock_guard<std::mutex> hold(lock);
    failing = on;
}

// A sender may be inside send or waiting at the gate in Serve: the shutdown makes the first fail,
// and the cut flag with the notify ends the second.
void GateServer::CutNow()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto &conn : connections)
            if (conn.sending && conn.fd >= 0 && !conn.cut) {
                shutdown(conn.fd, SHUT_RDWR);
                conn.cut = true;
            }
    }
    changed.notify_all();
}

std::vector<std::string> GateServer::Requests() const
{
    std::lock_guard<std::mutex> hold(lock);
    return requests;
}

int GateServer::Connections() const
{
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(connections.size());
}

void GateServer::AcceptLoop()
{
    for (;;) {
        pollfd pfd[2] = {{listenfd, POLLIN, 0}, {wakefd, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0 && errno != EINTR)
            return;
        if (pfd[1].revents)
            return;
        if (!(pfd[0].revents & POLLIN))
            continue;
        int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> hold(lock);
        // A connection accepted after the destructor walked the list would miss its shutdown, so
        // it is closed here and gets no thread.
        if (stopping) {
            close(fd);
            return;
        }
        // A std::list does not move its elements as it grows, so the thread's pointer stays valid.
        // The descriptor is set before the thread starts because Serve reads it without the lock.
        Connection &conn = connections.emplace_back();
        conn.fd = fd;
        conn.thread = std::thread(&GateServer::Serve, this, &conn);
    }
}

void GateServer::CloseConnection(Connection *conn)
{
    std::lock_guard<std::mutex> hold(lock);
    close(conn->fd);
    conn->fd = -1;
    conn->sending = false;
}

bool GateServer::SendAll(Connection *conn, const char *data, size_t size, bool isbody)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into a failed send; otherwise SIGPIPE could end the
        // process. A send may also take fewer bytes than asked, hence the loop.
        ssize_t n = send(conn->fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (isbody)
            sent += static_cast<uint64_t>(n);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void GateServer::Serve(Connection *conn)
{
    std::string header;
    char buffer[4096];
    while (header.find("\r\n\r\n") == std::string::npos && header.size() < MAX_HEADER) {
        ssize_t n = recv(conn->fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        header.append(buffer, static_cast<size_t>(n));
    }
    size_t end = header.find("\r\n\r\n");
    if (end == std::string::npos) {
        CloseConnection(conn);
        return;
    }
    header.resize(end + 4);
    {
        std::lock_guard<std::mutex> hold(lock);
        requests.push_back(header);
        if (failing || stopping) {
            // Closed in place because CloseConnection would take the lock already held here.
            close(conn->fd);
            conn->fd = -1;
            return;
        }
        conn->sending = true;
    }

    std::string method = header.substr(0, header.find(' '));
    uint64_t size = body.size();
    uint64_t from = 0, to = size; // the part of the body sent: [from, to)
    std::string status = "200 OK";
    bool partial = false;
    std::string range = Field(header, "Range");
    std::string ifrange = Field(header, "If-Range");
    if (method != "GET" && method != "HEAD") {
        status = "405 Method Not Allowed";
        from = to = 0;
    } else if (range.rfind("bytes=", 0) == 0 && (ifrange.empty() || ifrange == ETAG)) {
        char *rest = nullptr;
        const char *first = range.c_str() + 6;
        unsigned long long start = std::strtoull(first, &rest, 10);
        // With a body of 100 bytes, "bytes=40-" gives from 40 and to 100, so 60 bytes;
        // "bytes=40-59" gives to 60, so 20 bytes. In "bytes=-5" strtoull consumes the minus sign,
        // no '-' follows, and the whole body is sent with 200.
        if (rest != first && *rest == '-') {
            unsigned long long last = size ? size - 1 : 0;
            if (rest[1])
                last = std::min<unsigned long long>(std::strtoull(rest + 1, nullptr, 10), last);
            if (start >= size || start > last) {
                status = "416 Range Not Satisfiable";
                from = to = 0;
            } else {
                status = "206 Partial Content";
                partial = true;
                from = start;
                to = last + 1;
            }
        }
    }
    std::string answer = "HTTP/1.1 " + status + "\r\n";
    answer += "Content-Length: " + std::to_string(to - from) + "\r\n";
    if (status[0] == '2') {
        answer += std::string("ETag: ") + ETAG + "\r\n";
        answer += "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
        answer += "Accept-Ranges: bytes\r\n";
    }
    if (partial)
        answer += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
                  "/" + std::to_string(size) + "\r\n";
    else if (status.rfind("416", 0) == 0)
        answer += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
    answer += "Connection: close\r\n\r\n";
    // Emptied after the header is built, so that Content-Length still tells the size a GET would
    // send.
    if (method == "HEAD")
        from = to;

    bool ok = SendAll(conn, answer.data(), answer.size(), false);
    for (uint64_t at = from; ok && at < to;) {
        uint64_t limit;
        {
            // With a body of 50000 bytes and Allow(20000), the first piece is 16384 bytes and the
            // second 3616; at offset 20000 the thread waits until the limit rises, or a cut or the
            // destructor ends it.
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return stopping || conn->cut || allowed > at; });
            if (stopping || conn->cut)
                break;
            limit = std::min(allowed, to);
        }
        size_t piece = static_cast<size_t>(std::min<uint64_t>(PIECE, limit - at));
        ok = SendAll(conn, body.data() + at, piece, true);
        at += piece;
    }
    CloseConnection(conn);
}

} // namespace testbrowser
