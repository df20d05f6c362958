#include "download_support.h"

#include "httpclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyrtest {

namespace {

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int FreePort()
{
    Listener l;
    return l.port;
}

bool CanConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

pid_t StartListeningChild(const std::vector<std::string> &argv, int port, const std::string &output)
{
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
        _exit(127);
    }
    if (pid < 0)
        return -1;
    bool exited = false;
    bool up = WaitFor([&] {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            exited = true;
            return true;
        }
        return CanConnect(port);
    }, 10);
    if (up && !exited)
        return pid;
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

void StopChild(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

Listener::Listener()
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        fd = -1;
        return;
    }
    port = ntohs(a.sin_port);
}

Listener::~Listener()
{
    if (fd >= 0)
        close(fd);
}

int Listener::Accept(double seconds)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
        return -1;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
}

std::string ReadRequest(int fd, double seconds)
{
    std::string got;
    auto start = std::chrono::steady_clock::now();
    while (got.find("\r\n\r\n") == std::string::npos && Since(start) < seconds) {
        pollfd p{fd, POLLIN, 0};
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

ScriptServer::ScriptServer(Responder r) : respond(std::move(r))
{
    thread = std::thread([this] {
        while (!stopping.load()) {
            int fd = listener.Accept(0.05);
            if (fd < 0)
                continue;
            int index = connections.fetch_add(1);
            std::string request = ReadRequest(fd);
            {
                std::lock_guard<std::mutex> g(lock);
                requests.push_back(request);
            }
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

Exchange DriveExchange(DlRecord *dl, Listener &listener, const std::vector<std::string> &pieces,
                       bool close)
{
    Exchange x;
    auto step = [&] {
        if (!x.ended && !dl->poll(dl))
            x.ended = true;
    };
    auto start = std::chrono::steady_clock::now();
    // Connect and send the request.
    while (!x.ended && Since(start) < 5 &&
           (!dl->conn || dl->conn->connecting || dl->conn->state == HS_SENDING))
        step();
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
                int pending = 0;
                if (!dl->conn || ioctl(dl->conn->sock, FIONREAD, &pending) != 0 || pending == 0)
                    break;
            } while (!x.ended && Since(begin) < 5);
        }
        if (close) {
            ::close(server);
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

bool NginxServer::Installed()
{
    return access(NGINX_BINARY, X_OK) == 0;
}

bool NginxServer::Start(const std::string &serverconfig)
{
    mkdir((dir / "www").c_str(), 0755);
    mkdir((dir / "tmp").c_str(), 0755);
    // The port is free when picked; another process may take it before nginx
    // binds it, so a start that fails to listen tries another.
    for (int attempt = 0; attempt < 5; attempt++) {
        port = FreePort();
        std::string conf = dir / "nginx.conf";
        std::string d = dir.path;
        std::string more = moreservers;
        for (size_t at; (at = more.find("@PORT@")) != std::string::npos;)
            more.replace(at, 6, std::to_string(port));
        WriteFile(conf,
                  "daemon off;\n"
                  "master_process off;\n"
                  "worker_processes 1;\n"
                  "pid " + d + "/nginx.pid;\n"
                  "error_log " + d + "/error.log warn;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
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
