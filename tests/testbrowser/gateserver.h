// A small HTTP server on 127.0.0.1 for the browser tests, which cannot link
// the download tests' support: it serves one body, with ranges, and lets the
// test hold the body back (Allow), refuse connections (Fail) or cut the one
// sending (CutNow), so that a download can be stopped at a known place.
#ifndef VYR_GATESERVER_H
#define VYR_GATESERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbrowser {

struct GateServer {
    // Listens on a port the system picks and serves until destroyed; every
    // connection has a thread of its own, and the destructor ends and joins
    // them all and closes every descriptor.
    explicit GateServer(std::string body);
    ~GateServer();
    GateServer(const GateServer &) = delete;
    GateServer &operator=(const GateServer &) = delete;

    // Any path serves the body: 200 with ETag "gate1", a fixed Last-Modified
    // and Connection: close; "Range: bytes=N-" (or N-M) with no If-Range, or
    // one equal to the ETag, gets 206 and the rest from N.
    std::string Url(const std::string &path = "/engine") const;

    // Body bytes go out only below this absolute offset of the body; the
    // whole body at first.
    void Allow(uint64_t offset);
    // While on, each connection is closed once its request header is read,
    // with no answer.
    void Fail(bool on);
    // Closes every connection that is sending its answer now.
    void CutNow();

    // Each request header as read, through its blank line, in order.
    std::vector<std::string> Requests() const;
    int Connections() const; // accepted so far
    // Body bytes handed to the connections' sockets so far, all together.
    uint64_t Sent() const { return sent; }

    const std::string body;
    int port = 0;

private:
    struct Connection {
        int fd = -1;          // -1 once closed; changed under lock by its own thread only
        bool sending = false; // under lock: the answer is on its way
        bool cut = false;     // under lock
        std::thread thread;
    };
    void AcceptLoop();
    void Serve(Connection *conn);
    bool SendAll(Connection *conn, const char *data, size_t size, bool isbody);
    void CloseConnection(Connection *conn);

    int listenfd = -1;
    int wakefd = -1; // wakes the accept loop to stop
    mutable std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    bool failing = false;
    uint64_t allowed = UINT64_MAX;
    std::vector<std::string> requests;
    std::list<Connection> connections;
    std::atomic<uint64_t> sent{0};
    std::thread acceptor;
};

} // namespace testbrowser

#endif
