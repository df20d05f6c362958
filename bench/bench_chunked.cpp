// A 16 MiB body of 1-byte chunks from a loopback server, decoded into a
// memory pipe by a download worker: the decoder's cost per byte.
#include "dlrecord.h"
#include "httpclient.h"
#include "vfspipe.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Builds the whole chunked response in memory first, so only the transfer and decoding are timed.
// A server thread then answers one connection with it while a worker downloads into the pipe, and
// main polls until the worker clears its flag. The exit status is 0 only if the download finished
// with the exact body length.
int main()
{
    constexpr size_t BODY = 16u << 20;
    std::string encoded = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk encodes to 6 bytes (3 for the size line, 1 of data, 2 for CRLF), so 16 MiB
    // becomes 96 MiB; the extra 100 covers the header and the last chunk.
    encoded.reserve(BODY * 6 + 100);
    for (size_t i = 0; i < BODY; i++) {
        encoded += "1\r\n";
        encoded += static_cast<char>('a' + i % 26);
        encoded += "\r\n";
    }
    encoded += "0\r\n\r\n";

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick a free port, which getsockname reads back for the URL. Listening
    // before the thread starts lets an early connect queue.
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(lfd, 4) ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len))
        return 1;
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        char req[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, req, sizeof req, 0);
            if (n <= 0)
                break;
            got.append(req, static_cast<size_t>(n));
        }
        // send may take only part of the buffer, so done tracks the resume point.
        for (size_t done = 0; done < encoded.size();) {
            ssize_t n = send(fd, encoded.data() + done, encoded.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });

    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    auto t0 = std::chrono::steady_clock::now();
    DlRecord *dl = DL_Create(url.c_str());
    VfsFile *pipe = VFSPIPE_Open();
    DL_CreateThread(dl, pipe, nullptr);
    // Polled like the engine session polls: the bench measures the worker.
    while (dl->threadenable.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto t1 = std::chrono::steady_clock::now();
    server.join();
    bool ok = dl->status.load() == DS_DONE && dl->received.load() == BODY;
    DL_Close(dl);
    close(lfd);
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // One body byte per chunk makes ns per byte equal ns per chunk: 1677.7 ms gives about 100 ns.
    std::printf("1-byte chunks: %zu MiB body (%zu MiB encoded) in %.1f ms: %.1f MiB/s decoded, %.1f ns/chunk %s\n",
                BODY >> 20, encoded.size() >> 20, ms, (BODY / 1048576.0) / (ms / 1000), ms * 1e6 / BODY,
                ok ? "" : "FAILED");
    return ok ? 0 : 1;
}
