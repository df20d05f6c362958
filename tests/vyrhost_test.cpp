// vyrhost as a user runs it: its arguments, its window, the property writes
// from its input, and the exit status of every way a session ends. The
// engine is the test engine, installed in a HOME of each test's own.
#include "host_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// After gtest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xlib.h>

namespace {

using vyrtest::Child;

// Exit statuses, as vyrhost --help lists them.
constexpr int INPUT_ENDED = 0, ENGINE_ENDED = 1, USAGE = 2, SETUP = 3, NO_ENGINE = 4,
              DOWNLOAD_FAILED = 5, WINDOW_CLOSED = 6, INTERRUPTED = 130;

// Settings that make any engine download impossible: a URL whose scheme the
// download client refuses.
const std::vector<std::string> NO_DOWNLOAD = {
    "VYR_ENGINE_URL=ftp://127.0.0.1/engine",
    "VYR_ENGINE_SHA256=0000000000000000000000000000000000000000000000000000000000000000"};

struct VyrhostTest : ::testing::Test {
    vyrtest::TempDir home;
    std::string record = home / "record";

    std::vector<std::string> Env(std::vector<std::string> extra = {})
    {
        extra.push_back("HOME=" + home.path);
        extra.push_back("VYRTE_RECORD=" + record);
        return extra;
    }
    std::unique_ptr<Child> Run(std::vector<std::string> args, std::vector<std::string> env = {},
                               bool terminal = false)
    {
        args.insert(args.begin(), {VYR_HOST, "--library", VYR_PLUGIN_LIBRARY});
        return std::make_unique<Child>(args, Env(env), terminal);
    }
    std::string Seen() { return vyrtest::ReadFile(record); }
    bool EngineSaw(const std::string &line)
    {
        return vyrtest::WaitFor([&] { return Seen().find(line + "\n") != std::string::npos; }, 10);
    }
    pid_t EnginePid()
    {
        std::string s = Seen();
        return s.rfind("pid ", 0) == 0 ? static_cast<pid_t>(std::atoi(s.c_str() + 4)) : -1;
    }
};

TEST_F(VyrhostTest, HelpListsUsageAndExitStatuses)
{
    Child help({VYR_HOST, "--help"}, {});
    EXPECT_EQ(help.Wait(), 0);
    for (const char *text : {"Usage: vyrhost", "--open-window WxH", "--set NAME=VALUE",
                             "Exit status:", "130", "VYR_ENGINE_URL"})
        EXPECT_NE(help.Output().find(text), std::string::npos) << text;
}

TEST_F(VyrhostTest, BadArgumentsAreRefusedBeforeAnythingStarts)
{
    struct Row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{"--bogus"}, USAGE},
        {{"--window"}, USAGE},
        {{"--window", "zz"}, USAGE},
        {{"--window", "0"}, USAGE},
        {{"--open-window", "640"}, USAGE},
        {{"--open-window", "0x10"}, USAGE},
        {{"--set", "noequals"}, USAGE},
        {{"--set", "nosuchproperty=1"}, USAGE},
        {{"--window", "0x200001", "--open-window", "10x10"}, USAGE},
        {{"--library", "/nonexistent/libnpvyr.so"}, SETUP},
        // A window to open where there is no display.
        {{"--open-window", "100x100"}, SETUP},
    };
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    for (const Row &row : rows) {
        std::vector<std::string> args = {VYR_HOST};
        if (row.args[0] != "--library")
            args.insert(args.end(), {"--library", VYR_PLUGIN_LIBRARY});
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child host(args, Env({"DISPLAY=:999999"}));
        std::string joined;
        for (const std::string &a : row.args)
            joined += a + " ";
        EXPECT_EQ(host.Wait(), row.status) << joined << host.Output();
    }
    EXPECT_EQ(Seen(), "") << "no engine may start";
}

TEST_F(VyrhostTest, NoEngineAndNoDownloadPossible)
{
    auto host = Run({}, NO_DOWNLOAD);
    EXPECT_EQ(host->Wait(), NO_ENGINE) << host->Output();
    EXPECT_NE(host->Output().find("status: Unable to determine engine to run. Plugin is not "
                                  "correctly installed.\n"),
              std::string::npos)
        << host->Output();
    EXPECT_NE(host->Output().find("ended: no engine to run\n"), std::string::npos);
}

TEST_F(VyrhostTest, EngineThatExitsEndsTheSession)
{
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    auto host = Run({}, {"VYRTE_MODE=exitnow"});
    EXPECT_EQ(host->Wait(), ENGINE_ENDED) << host->Output();
    EXPECT_NE(host->Output().find("ended: the engine ended\n"), std::string::npos);
}

TEST_F(VyrhostTest, PropertiesInOrderInputWritesAndEndOfInput)
{
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    // The default library: the build's, beside vyrhost.
    Child host({VYR_HOST, "--set", "server=10.0.0.5:27500", "--set", "game=q2", "--set",
                "stream=qtv.example:28000"},
               Env({"VYRTE_OUT=curserver 10.9.9.9:27500\\n", "VYRTE_ECHO=1"}));
    ASSERT_TRUE(host.WaitOutput("server: 10.9.9.9:27500\n")) << host.Output();
    // The last of server and stream wins, the game follows. The engine
    // records its arguments before it prints, but reads its first command
    // only after that.
    std::string seen = Seen();
    EXPECT_NE(seen.find("arg +qtvplay\narg qtv.example:28000\narg -q2\n"), std::string::npos)
        << seen;
    EXPECT_TRUE(EngineSaw("in vid_recenter 0 0 0 0 0x0")) << Seen();

    host.Write("map=dm4\nplayername=me\nnosuch=1\n?server\n?plugver\n");
    EXPECT_TRUE(EngineSaw("in map \"dm4\""));
    EXPECT_TRUE(EngineSaw("in name \"me\""));
    EXPECT_TRUE(host.WaitOutput("server=10.9.9.9:27500\nplugver=10500\n")) << host.Output();
    // The status text as it changes: the engine's echo of the last command.
    EXPECT_TRUE(host.WaitOutput("status: got name \"me\"\n")) << host.Output();

    host.CloseInput();
    EXPECT_EQ(host.Wait(), INPUT_ENDED) << host.Output();
    EXPECT_NE(Seen().find("in quit force\n"), std::string::npos);
    EXPECT_NE(host.Output().find("ended: end of input\n"), std::string::npos);
}

TEST_F(VyrhostTest, CtrlCReleasesTheContext)
{
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    auto host = Run({}, {"VYRTE_OUT=status up\\n"});
    ASSERT_TRUE(host->WaitOutput("status: up\n")) << host->Output();
    pid_t engine = EnginePid();
    ASSERT_GT(engine, 0);
    kill(host->pid, SIGINT);
    EXPECT_EQ(host->Wait(), INTERRUPTED) << host->Output();
    EXPECT_NE(Seen().find("in quit force\n"), std::string::npos);
    EXPECT_TRUE(vyrtest::WaitFor([&] { return kill(engine, 0) != 0; }, 5)) << "engine left running";
}

TEST_F(VyrhostTest, EndOfInputStopsAnEngineThatIgnoresQuit)
{
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    auto host = Run({}, {"VYRTE_OUT=status stubborn\\n", "VYRTE_MODE=ignorequit,ignoreterm"});
    ASSERT_TRUE(host->WaitOutput("status: stubborn\n")) << host->Output();
    pid_t engine = EnginePid();
    host->CloseInput();
    EXPECT_EQ(host->Wait(5), INPUT_ENDED) << host->Output();
    EXPECT_TRUE(vyrtest::WaitFor([&] { return kill(engine, 0) != 0; }, 5)) << "engine left running";
}

TEST_F(VyrhostTest, ProgressTextsAreABarOnATerminalAndLinesOtherwise)
{
    // vyrhost shows the text it finds when it looks, so one that is replaced
    // at once may be passed over: each check asks for one of the two.
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    const std::vector<std::string> env = {
        "VYRTE_OUT=status Download pending. At 50 of 200.\\n"
        "status Download pending. At 200 of 200.\\nstatus done\\n",
        "VYRTE_BYTEWISE=1"};
    auto terminal = Run({}, env, true);
    ASSERT_TRUE(terminal->WaitOutput("status: done")) << terminal->Output();
    std::regex bar("\rdownload \\[(#{8}\\.{24}\\]  25%  50|#{32}\\] 100%  200) of 200 bytes");
    EXPECT_TRUE(std::regex_search(terminal->Output(), bar)) << terminal->Output();
    EXPECT_EQ(terminal->Output().find("status: Download"), std::string::npos)
        << "a terminal shows the progress as a bar, not as lines";

    auto plain = Run({}, env);
    ASSERT_TRUE(plain->WaitOutput("status: done\n")) << plain->Output();
    EXPECT_TRUE(std::regex_search(plain->Output(),
                                  std::regex("status: Download pending. At (50|200) of 200.\n")))
        << plain->Output();
    EXPECT_EQ(plain->Output().find("download ["), std::string::npos);
}

// Waits until the output after *from matches shown, then moves *from past
// the match, so that each wait sees only what came after the one before.
bool WaitShown(Child &c, const std::string &shown, size_t *from, double seconds = 20)
{
    std::regex re(shown);
    std::match_results<std::string::const_iterator> m;
    bool seen = vyrtest::WaitFor(
        [&] {
            c.Drain(0.02);
            return std::regex_search(c.Output().cbegin() + static_cast<std::ptrdiff_t>(*from),
                                     c.Output().cend(), m, re);
        },
        seconds);
    if (seen)
        *from += static_cast<size_t>(m.position(0) + m.length(0));
    return seen;
}

// The bar's rate and time left, in each unit, and the bar at the end. The
// engine is a script whose progress texts each stay until the test has seen
// vyrhost show them. Each case goes from 0 bytes to got: its rate is shown
// once vyrhost's samples span a second, and its window holds at most five
// seconds, so the figures fall within known bounds however loaded the machine.
TEST_F(VyrhostTest, ProgressBarShowsTheRateAndTimeLeftAndTheEndShowsAll)
{
    constexpr unsigned NO_LENGTH = 0xFFFFFFFFu;
    const struct Case {
        unsigned got, total;
        std::string shown; // after the bar's bytes; the line then ends
    } cases[] = {
        // 200 to 1000 bytes/s: over a thousand hours.
        {1000, 4000000000u,
         "   0%  1000 of 4000000000 bytes, [0-9]{3,4} bytes/s, [0-9]+ h [0-9]{1,2} min left"},
        // 195 to 977 KiB/s: 99 s to 8 min 15 s, "0 s" never shown.
        {1000000, 100000000,
         "   1%  1000000 of 100000000 bytes, [0-9]{3}\\.[0-9] KiB/s, "
         "[1-8] min( [1-9][0-9]? s)? left"},
        // 3.8 to 19.1 MiB/s: 4 to 20 s.
        {20000000, 100000000,
         "  20%  20000000 of 100000000 bytes, [0-9]{1,2}\\.[0-9] MiB/s, [0-9]{1,2} s left"},
        // No total, no time left; a stalled download loses its rate once
        // the window holds no new bytes.
        {100000, NO_LENGTH,
         "\rdownload 100000 bytes, [0-9]{2}\\.[0-9] KiB/s\033\\[K[\\s\\S]*\rdownload 100000 bytes"},
    };
    std::vector<std::pair<std::string, std::string>> steps; // text, what shows it
    for (const Case &c : cases) {
        std::string of = " of " + std::to_string(c.total);
        steps.push_back({"Download pending. At 0" + of + ".",
                         c.total == NO_LENGTH ? "\rdownload 0 bytes" : "   0%  0" + of + " bytes"});
        steps.push_back({"Download pending. At " + std::to_string(c.got) + of + ".", c.shown});
    }
    steps.push_back({"Download pending. At 50 of 200.", "  50 of 200 bytes"});
    steps.push_back({"Download completed!", "status: Download completed!\r?\n"});

    std::string script = "#!/bin/sh\n"
                         "step() { echo \"status $2\"; "
                         "while [ ! -e \"$HOME/step$1\" ]; do sleep 0.01; done; }\n";
    for (size_t i = 0; i < steps.size(); i++)
        script += "step " + std::to_string(i) + " '" + steps[i].first + "'\n";
    script += "echo 'status done'\n"
              "while read -r line; do :; done\n"; // output open until input ends
    mkdir((home / ".vyr").c_str(), 0700);
    vyrtest::WriteFile(home / ".vyr/curtestgl", script, 0755);

    auto terminal = Run({}, {}, true);
    size_t from = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        // The bar line ends there: the 0-byte bars show no rate.
        std::string shown = steps[i].second + (i + 1 < steps.size() ? "\033\\[K" : "");
        ASSERT_TRUE(WaitShown(*terminal, shown, &from))
            << steps[i].first << "\n" << terminal->Output();
        vyrtest::WriteFile(home / ("step" + std::to_string(i)), "");
    }
    ASSERT_TRUE(terminal->WaitOutput("status: done")) << terminal->Output();
    const std::string &out = terminal->Output();
    EXPECT_EQ(out.find("4294967295"), std::string::npos) << "no length is no total" << out;
    std::regex whole("\rdownload \\[#{32}\\] 100%  200 of 200 bytes\033\\[K\r?\nstatus: "
                     "Download completed!");
    EXPECT_TRUE(std::regex_search(out, whole)) << "the bar is full before the completion:\n" << out;
    terminal->CloseInput();
    EXPECT_EQ(terminal->Wait(), INPUT_ENDED) << out;
}

// vyrhost with an X server: the window it opens or is given reaches the
// engine, resizes follow, and closing the window ends the session.
struct VyrhostWindowTest : VyrhostTest {
    vyrtest::XServer xserver;
    Display *display = nullptr;
    void SetUp() override
    {
        ASSERT_FALSE(xserver.display.empty()) << "Xvfb did not start";
        display = XOpenDisplay(xserver.display.c_str());
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
    }
};

TEST_F(VyrhostWindowTest, OpensItsWindowAndFollowsResizes)
{
    auto host = Run({"--open-window", "320x200"},
                    {"DISPLAY=" + xserver.display, "VYRTE_OUT=status drawn\\n"});
    ASSERT_TRUE(host->WaitOutput("status: drawn\n")) << host->Output();
    unsigned long window = 0;
    size_t at = host->Output().find("window: 0x");
    ASSERT_NE(at, std::string::npos) << host->Output();
    window = std::strtoul(host->Output().c_str() + at + 8, nullptr, 16);
    char first[96];
    std::snprintf(first, sizeof first, "in vid_recenter 0 0 320 200 0x%lx", window);
    EXPECT_TRUE(EngineSaw(first)) << Seen();
    char *name = nullptr;
    ASSERT_TRUE(XFetchName(display, window, &name));
    EXPECT_STREQ(name, "vyrhost");
    XFree(name);

    XResizeWindow(display, window, 400, 300);
    XSync(display, False);
    char resized[96];
    std::snprintf(resized, sizeof resized, "in vid_recenter 0 0 400 300 0x%lx", window);
    EXPECT_TRUE(EngineSaw(resized)) << Seen();

    // The window goes away: the session ends with its own status.
    XDestroyWindow(display, window);
    XSync(display, False);
    EXPECT_EQ(host->Wait(), WINDOW_CLOSED) << host->Output();
    EXPECT_NE(Seen().find("in quit force\n"), std::string::npos);
}

TEST_F(VyrhostWindowTest, DrawsIntoAGivenWindow)
{
    Window given = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 250, 150, 0, 0, 0);
    XSync(display, False);
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", given);
    auto host = Run({"--window", id}, {"DISPLAY=" + xserver.display});
    char first[96];
    std::snprintf(first, sizeof first, "in vid_recenter 0 0 250 150 0x%lx", given);
    EXPECT_TRUE(EngineSaw(first)) << Seen();
    host->CloseInput();
    EXPECT_EQ(host->Wait(), INPUT_ENDED) << host->Output();

    // A window that does not exist is refused before anything starts.
    XDestroyWindow(display, given);
    XSync(display, False);
    auto missing = Run({"--window", id}, {"DISPLAY=" + xserver.display});
    EXPECT_EQ(missing->Wait(), SETUP) << missing->Output();
}

// A loopback HTTP server that sends one file in three pieces a second and a
// half apart, so the session shows its progress texts on the way.
struct SlowServer {
    int listener = -1;
    int port = 0;
    std::string body;
    std::thread thread;
    std::atomic<bool> stop{false};

    explicit SlowServer(std::string file) : body(std::move(file))
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    ~SlowServer()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        close(listener);
    }
    bool Pause(int ms)
    {
        for (int i = 0; i < ms / 10 && !stop; i++)
            usleep(10000);
        return !stop;
    }
    void Serve()
    {
        pollfd p = {listener, POLLIN, 0};
        while (!stop && poll(&p, 1, 50) == 0) {
        }
        if (stop)
            return;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
        // The answer waits a little, so the session shows the request's
        // own status before the body's progress, however fast it polls.
        if (!Pause(1500)) {
            close(c);
            return;
        }
        send(c, head.data(), head.size(), MSG_NOSIGNAL);
        size_t third = body.size() / 3;
        for (size_t done = 0, part = 0; done < body.size() && Pause(part ? 1500 : 0); part++) {
            size_t n = part == 2 ? body.size() - done : third;
            send(c, body.data() + done, n, MSG_NOSIGNAL);
            done += n;
        }
        close(c);
    }
};

std::string Sha256(const std::string &path)
{
    std::string cmd = "sha256sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char digest[65] = "";
    if (p) {
        if (std::fscanf(p, "%64s", digest) != 1)
            digest[0] = 0;
        pclose(p);
    }
    return digest;
}

TEST_F(VyrhostTest, DownloadShowsAProgressBarOnATerminal)
{
    SlowServer server(vyrtest::ReadFile(VYR_TESTENGINE));
    ASSERT_GT(server.port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/engine";
    // The engine prints its status only when told, so "Download completed!"
    // stays the status until vyrhost has shown it.
    std::string go = home / "go";
    auto host = Run({}, {"VYR_ENGINE_URL=" + url, "VYR_ENGINE_SHA256=" + Sha256(VYR_TESTENGINE),
                         "VYRTE_OUT=status installed engine runs\\n", "VYRTE_OUT_AFTER=" + go},
                    true);
    ASSERT_TRUE(host->WaitOutput("status: ", 10)) << host->Output();
    if (host->Output().find("Unable to determine engine to run") != std::string::npos)
        GTEST_SKIP() << "this library does not download its engine";
    ASSERT_TRUE(host->WaitOutput("status: Download completed!", 20)) << host->Output();
    std::string out = host->Output();
    // The first look may come after the request has gone out.
    EXPECT_NE(out.find("status: Download pending"), std::string::npos) << out;
    size_t bar = out.find("\rdownload [");
    EXPECT_NE(bar, std::string::npos) << "no progress bar:\n" << out;
    size_t full = out.find("] 100%");
    EXPECT_LT(full, out.find("status: Download completed!")) << "the bar ends full:\n" << out;
    // The pieces come a second and a half apart: a rate and a time left show.
    std::regex rate("%  [0-9]+ of [0-9]+ bytes, ([0-9]+ bytes|[0-9]+\\.[0-9] [KM]iB)/s, "
                    "[0-9]+ s left\033\\[K");
    EXPECT_TRUE(std::regex_search(out, rate)) << out;
    EXPECT_EQ(out.find("status: Download pending. At "), std::string::npos)
        << "a terminal shows the progress as a bar, not as lines";
    vyrtest::WriteFile(go, "");
    ASSERT_TRUE(host->WaitOutput("status: installed engine runs", 20)) << host->Output();
    host->CloseInput();
    EXPECT_EQ(host->Wait(), INPUT_ENDED) << host->Output();
}

TEST_F(VyrhostTest, FailedDownloadEndsWithItsOwnStatus)
{
    // A port with nobody listening, held bound for the test so no other
    // server takes it: the transfer fails.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } held{s};
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/engine";
    // The library keeps a failed download's record, with its ended worker
    // thread, for the next start; vyrhost exits before any comes, so
    // ThreadSanitizer would count that thread as leaked.
    auto host = Run({}, {"VYR_ENGINE_URL=" + url, "VYR_ENGINE_SHA256=" + Sha256(VYR_TESTENGINE),
                         "TSAN_OPTIONS=report_thread_leaks=0"});
    int status = host->Wait(20);
    if (host->Output().find("Unable to determine engine to run") != std::string::npos)
        GTEST_SKIP() << "this library does not download its engine";
    EXPECT_EQ(status, DOWNLOAD_FAILED) << host->Output();
    EXPECT_NE(host->Output().find("status: Engine download failed."), std::string::npos)
        << host->Output();
}

} // namespace
