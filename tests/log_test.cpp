// The log against a hostile shared folder: names another user planted where
// the log file goes (a FIFO, a hard or symbolic link, a file or a folder of
// theirs), each met by a process of its own, which must go on at once and
// write to its own folder instead. Then the file's size cap and the
// collapsing of repeated messages, from one thread and from many.
#include "log.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::ReadFile;
using vyrtest::TempDir;

// The other user of the machine, when the test runs as root.
constexpr uid_t OTHER_UID = 65534;

bool IsRoot()
{
    return geteuid() == 0;
}

// What a child process reported and how it ended.
struct ChildResult {
    bool ended = false; // within the deadline; otherwise it was killed
    int status = -1;    // its exit code
    std::string report; // what it wrote to its report descriptor
};

// Runs body in a child process of its own (this test process forked), with
// standard error going to errpath (or /dev/null), and collects what body
// writes to the descriptor it is given until the child ends or seconds pass.
ChildResult RunChild(const std::function<void(int report)> &body, const std::string &errpath,
                     double seconds = 10.0)
{
    ChildResult r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int err = open(errpath.empty() ? "/dev/null" : errpath.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        body(p[1]);
        _exit(0);
    }
    close(p[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            break;
        pollfd pfd{p[0], POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.report.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    if (!vyrtest::WaitFor([&] { return waitpid(pid, &r.status, WNOHANG) == pid; },
                          std::max(0.0, std::chrono::duration<double>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count()))) {
        kill(pid, SIGKILL);
        waitpid(pid, &r.status, 0);
        return r;
    }
    r.ended = true;
    r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : 128 + WTERMSIG(r.status);
    return r;
}

void Report(int fd, const std::string &text)
{
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

// Runs what in a child that became the other user (or stays this one when
// the test is not root); true when it did all of it.
bool AsOtherUser(const std::function<bool()> &what)
{
    ChildResult r = RunChild(
        [&](int report) {
            if (IsRoot() && (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0))
                _exit(1);
            Report(report, what() ? "done" : "failed");
        },
        "");
    return r.ended && r.report == "done";
}

struct FileState {
    bool exists = false;
    mode_t type = 0;
    uid_t uid = 0;
    nlink_t links = 0;
    std::string text;
    bool operator==(const FileState &) const = default;
};

FileState StateOf(const std::string &path)
{
    FileState s;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.type = st.st_mode & S_IFMT;
    s.uid = st.st_uid;
    s.links = st.st_nlink;
    if (S_ISREG(st.st_mode))
        s.text = ReadFile(path);
    return s;
}

// A folder like /tmp: every user may create names in it, each may remove
// only their own. The user's own home folder and a file of theirs beside it.
struct SharedFolder {
    TempDir shared, home, own;
    std::string logpath = shared / "vyrlog";
    std::string victim = own / "precious";
    std::string fallback = home / ".vyr/vyrlog";
    SharedFolder()
    {
        chmod(shared.path.c_str(), 01777);
        vyrtest::WriteFile(victim, "precious\n", 0600);
    }
};

// What a row plants at the log path; false when it could not.
using Plant = bool (*)(const SharedFolder &f);

struct HostileRow {
    const char *name;
    Plant plant;
    bool needsroot;     // only root can make another user's object here
    bool tofallback;    // the line goes to the fallback file, not the log path
    bool withreader;    // a reader holds the FIFO open meanwhile
};

bool PlantFifo(const SharedFolder &f)
{
    return AsOtherUser([&] { return mkfifo(f.logpath.c_str(), 0666) == 0; });
}

const HostileRow hostile_rows[] = {
    {"FIFO of another user", PlantFifo, false, true, false},
    {"FIFO of another user with a reader", PlantFifo, false, true, true},
    {"hard link to another file of the user",
     [](const SharedFolder &f) { return link(f.victim.c_str(), f.logpath.c_str()) == 0; }, false,
     true, false},
    {"log file of another user",
     [](const SharedFolder &f) {
         return AsOtherUser([&] {
             int fd = open(f.logpath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
         });
     },
     true, true, false},
    {"symbolic link to a file of the user",
     [](const SharedFolder &f) {
         return AsOtherUser([&] { return symlink(f.victim.c_str(), f.logpath.c_str()) == 0; });
     },
     false, true, false},
    {"folder of another user",
     [](const SharedFolder &f) {
         return AsOtherUser([&] { return mkdir(f.logpath.c_str(), 0777) == 0; });
     },
     false, true, false},
    // The shared file as it should be: the user's own, so no fallback.
    {"the user's own log file",
     [](const SharedFolder &f) {
         int fd = open(f.logpath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         return fd >= 0 && close(fd) == 0;
     },
     false, false, false},
};

TEST(LogHostilePath, EachProcessGoesOnAtOnceAndLogsToItsOwnFolder)
{
    for (const HostileRow &row : hostile_rows) {
        SCOPED_TRACE(row.name);
        if (row.needsroot && !IsRoot()) {
            std::printf("skipped \"%s\": only root can plant another user's file\n", row.name);
            continue;
        }
        SharedFolder f;
        ASSERT_TRUE(row.plant(f));
        int reader = row.withreader ? open(f.logpath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        FileState planted = StateOf(f.logpath), victim = StateOf(f.victim);
        std::string errpath = f.own / "stderr";
        const std::string line = std::string("hostile path: ") + row.name + "\n";

        ChildResult r = RunChild(
            [&](int report) {
                setenv("HOME", f.home.path.c_str(), 1);
                Con_SetLogFileForTests(f.logpath.c_str());
                std::set<int> fds = vyrtest::OpenFds();
                auto start = std::chrono::steady_clock::now();
                Con_Printf("%s", line.c_str());
                auto took = std::chrono::steady_clock::now() - start;
                Con_Printf("went on\n");
                Report(report, std::to_string(
                                   std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
                if (vyrtest::OpenFds() != fds)
                    Report(report, " and left a descriptor open");
            },
            errpath);
        ASSERT_TRUE(r.ended) << "the log call blocked";
        ASSERT_FALSE(r.report.empty());
        EXPECT_LT(std::stol(r.report), 100000) << "microseconds in the log call";
        EXPECT_EQ(r.report.find("descriptor"), std::string::npos) << r.report;
        EXPECT_EQ(ReadFile(errpath), line + "went on\n") << "standard error gets every message";
        EXPECT_EQ(StateOf(f.victim), victim) << "the user's other file was touched";

        if (row.tofallback) {
            EXPECT_EQ(StateOf(f.logpath), planted) << "the planted name was touched";
            EXPECT_EQ(ReadFile(f.fallback), line + "went on\n");
            struct stat st;
            ASSERT_EQ(stat(f.fallback.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_EQ(stat((f.home / ".vyr").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_EQ(ReadFile(f.logpath), line + "went on\n");
            EXPECT_FALSE(StateOf(f.fallback).exists) << "no fallback for a usable file";
        }
        if (reader >= 0) {
            char c;
            EXPECT_LE(read(reader, &c, 1), 0) << "the FIFO's reader got bytes";
            close(reader);
        }
    }
}

// A HOME that cannot place the fallback file: the password database's entry
// for the user gives the folder (here a tmpfs mounted over it in a mount
// namespace of the child's own, so the real one stays as it is). With no
// usable folder there either (the other user's is /nonexistent), the message
// goes to standard error only, and the call still returns at once.
TEST(LogHostilePath, FallbackFolderFromThePasswordEntry)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a mount namespace and another user";
    struct Row {
        const char *name;
        const char *home; // null: unset
        bool otheruser;
        const char *expect; // the fallback file's text, or null for none
    } rows[] = {
        {"HOME unset", nullptr, false, "no home\n"},
        {"HOME empty", "", false, "no home\n"},
        {"HOME relative", "relative/home", false, "no home\n"},
        {"no usable folder at all", nullptr, true, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SharedFolder f;
        ASSERT_TRUE(PlantFifo(f));
        std::string errpath = f.own / "stderr";
        ChildResult r = RunChild(
            [&](int report) {
                if (row.otheruser) {
                    if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0)
                        _exit(1);
                } else if (unshare(CLONE_NEWNS) != 0 ||
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    Report(report, "unsupported");
                    _exit(0);
                }
                const passwd *pw = getpwuid(geteuid());
                if (!pw)
                    _exit(1);
                std::string dir = pw->pw_dir;
                if (!row.otheruser && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
                    Report(report, "unsupported");
                    _exit(0);
                }
                if (row.home)
                    setenv("HOME", row.home, 1);
                else
                    unsetenv("HOME");
                Con_SetLogFileForTests(f.logpath.c_str());
                auto start = std::chrono::steady_clock::now();
                Con_Printf("no home\n");
                auto took = std::chrono::steady_clock::now() - start;
                Report(report, std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  took).count()) + "\n");
                struct stat st;
                if (stat((dir + "/.vyr/vyrlog").c_str(), &st) == 0)
                    Report(report, ReadFile(dir + "/.vyr/vyrlog"));
            },
            errpath);
        ASSERT_TRUE(r.ended) << "the log call blocked";
        if (r.report == "unsupported")
            GTEST_SKIP() << "no mount namespace here";
        size_t nl = r.report.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.report;
        EXPECT_LT(std::stol(r.report.substr(0, nl)), 100000) << "microseconds in the log call";
        EXPECT_EQ(r.report.substr(nl + 1), row.expect ? row.expect : "");
        EXPECT_EQ(ReadFile(errpath), "no home\n");
    }
}

// Points the log at a file of the test's own, and back at the process's.
// The log keeps no descriptor open between messages.
struct OwnLog {
    TempDir dir;
    std::string path = dir / "log";
    std::set<int> fds = vyrtest::OpenFds();
    OwnLog() { Con_SetLogFileForTests(path.c_str()); }
    ~OwnLog()
    {
        EXPECT_EQ(vyrtest::OpenFds(), fds);
        Con_SetLogFileForTests(vyrtest::LogPath().c_str());
    }
    OwnLog(const OwnLog &) = delete;
    OwnLog &operator=(const OwnLog &) = delete;
    std::string Text() const { return ReadFile(path); }
};

std::string RepeatNote(unsigned n)
{
    return "(last message repeated " + std::to_string(n) + " times)\n";
}

// Control bytes in a message (a server's status line, an engine's text) go
// to the file and to standard error as \xHH, so none can retitle or clear
// the terminal that shows either; the line end and UTF-8 stay as they are.
TEST(LogText, ControlBytesAreWrittenAsEscapes)
{
    const struct Row {
        const char *name;
        std::string message;
        std::string written;
    } rows[] = {
        {"a title and a clear screen", "HTTP: 200 \x1b]0;owned\x07 and \x1b[2J\n",
         "HTTP: 200 \\x1b]0;owned\\x07 and \\x1b[2J\n"},
        {"tab, return and delete", "a\tb\rc\x7f" "d\n", "a\\x09b\\x0dc\\x7fd\n"},
        {"C1 bytes alone", "a\x9b" "2J\x9d" "0;t\n", "a\\x9b2J\\x9d0;t\n"},
        {"a C1 control in UTF-8 form", "a\xc2\x9b" "2J\n", "a\\xc2\\x9b2J\n"},
        {"UTF-8 as it is", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\n",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\n"},
        // Bytes 0x80-0x9f that no valid sequence holds: cut, overlong, a
        // surrogate, past U+10FFFF.
        {"broken sequences", "\xe2\x82|\xc0\x80|\xed\xa0\x80|\xf4\x90\x80\x80\n",
         "\xe2\\x82|\xc0\\x80|\xed\xa0\\x80|\xf4\\x90\\x80\\x80\n"},
        {"a backslash as it is", "C:\\games\n", "C:\\games\n"},
        // Every byte a message may hold becomes four at most: none is lost.
        {"a message of escapes only", std::string(CON_MAXMESSAGE, '\x1b'),
         [] {
             std::string all;
             for (int i = 0; i < CON_MAXMESSAGE; i++)
                 all += "\\x1b";
             return all;
         }()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        OwnLog log;
        vyrtest::StderrCapture err;
        Con_Printf("%s", row.message.c_str());
        EXPECT_EQ(err.Text(), row.written);
        EXPECT_EQ(log.Text(), row.written);
    }
}

// A line longer than the limit is cut there but keeps its line end, from
// the format or from an argument, so the next message starts a line of its
// own; one without a line end is cut as it is.
TEST(LogText, ALongLineKeepsItsEnd)
{
    const std::string longtext(300, 'l');
    const std::string cut = std::string(CON_MAXMESSAGE - 1, 'l') + "\n";
    const struct Row {
        const char *name;
        std::function<void()> log;
        std::string written;
    } rows[] = {
        {"the end in the format", [&] { Con_Printf("%s\n", longtext.c_str()); }, cut},
        {"the end in the argument", [&] { Con_Printf("%s", (longtext + "\n").c_str()); }, cut},
        {"just past the limit",
         [&] { Con_Printf("%s\n", longtext.substr(0, CON_MAXMESSAGE).c_str()); }, cut},
        {"at the limit, whole",
         [&] { Con_Printf("%s\n", longtext.substr(0, CON_MAXMESSAGE - 1).c_str()); }, cut},
        {"no end to keep", [&] { Con_Printf("%s", longtext.c_str()); },
         std::string(CON_MAXMESSAGE, 'l')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        OwnLog log;
        vyrtest::StderrCapture err;
        row.log();
        Con_Printf("next\n");
        EXPECT_EQ(err.Text(), row.written + "next\n");
        EXPECT_EQ(log.Text(), row.written + "next\n");
    }
}

TEST(LogCap, FloodOfDistinctLinesStaysWithinTheCap)
{
    vyrtest::QuietStderr quiet; // the floods below would fill any pipe
    OwnLog log;
    const std::string filler(200, 'f');
    long most = 0;
    int lines = static_cast<int>(3 * CON_MAXLOGBYTES / 200);
    for (int i = 0; i < lines; i++) {
        Con_Printf("line %07d %s\n", i, filler.c_str());
        struct stat st;
        ASSERT_EQ(stat(log.path.c_str(), &st), 0);
        most = std::max<long>(most, st.st_size);
    }
    EXPECT_LE(most, CON_MAXLOGBYTES);
    EXPECT_GT(most, CON_MAXLOGBYTES - 300) << "the file was started afresh too early";
    // Started afresh, with a note first and whole lines only, the last one last.
    std::string text = log.Text();
    const std::string note = "(log file started afresh: it reached its size limit)\n";
    EXPECT_EQ(text.compare(0, note.size(), note), 0) << text.substr(0, 80);
    char last[32];
    std::snprintf(last, sizeof last, "line %07d ", lines - 1);
    EXPECT_EQ(text.substr(text.size() - filler.size() - 1 - std::strlen(last)),
              std::string(last) + filler + "\n");
    for (size_t p = note.size(), nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
        ASSERT_EQ(nl - p, 13 + filler.size()) << "a torn line at " << p;
}

TEST(LogRepeats, RepeatedLinesAreCountedNotWritten)
{
    struct Run {
        std::string message;
        unsigned times;
    };
    const unsigned cap = CON_MAXREPEATS;
    std::string floodnotes;
    for (unsigned i = 0; i < 1000000 / cap; i++)
        floodnotes += RepeatNote(cap);
    struct Row {
        const char *name;
        std::vector<Run> runs;
        std::string file;
    } rows[] = {
        {"a different line ends a run", {{"a\n", 3}, {"b\n", 1}, {"a\n", 1}, {"b\n", 2}, {"c\n", 1}},
         "a\n" + RepeatNote(2) + "b\na\nb\n" + RepeatNote(1) + "c\n"},
        {"no run, no count", {{"x\n", 1}, {"y\n", 1}, {"x\n", 1}}, "x\ny\nx\n"},
        // Cut at CON_MAXMESSAGE, it has no newline; the count starts a line.
        {"a message cut at its limit", {{std::string(300, 'c'), 2}, {"next\n", 1}},
         std::string(CON_MAXMESSAGE, 'c') + "\n" + RepeatNote(1) + "next\n"},
        // The first line, a count at every CON_MAXREPEATS repeats, then the
        // rest of the count when the run ends.
        {"a million identical lines", {{"flood\n", 1000001}, {"after\n", 1}},
         "flood\n" + floodnotes + "after\n"},
        {"a million and one", {{"flood\n", 1000002}, {"after\n", 1}},
         "flood\n" + floodnotes + RepeatNote(1) + "after\n"},
    };
    vyrtest::QuietStderr quiet; // the floods below would fill any pipe
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        OwnLog log;
        Con_Printf("start of %s\n", row.name);
        for (const Run &run : row.runs)
            for (unsigned i = 0; i < run.times; i++)
                Con_Printf("%s", run.message.c_str());
        std::string text = log.Text(), want = std::string("start of ") + row.name + "\n" + row.file;
        // A failure shows the file's start and size, not a flood of lines.
        EXPECT_TRUE(text == want) << text.size() << " bytes, starting:\n" << text.substr(0, 400)
                                  << "\ninstead of:\n" << want;
    }
}

TEST(LogRepeats, ThreadsLoggingAtOnceLoseNoCount)
{
    // Few enough that the file stays under its cap even if every other
    // message ended a run.
    constexpr int THREADS = 8, EACH = 5000;
    vyrtest::QuietStderr quiet; // the floods below would fill any pipe
    OwnLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; i++)
                Con_Printf("%s\n", t % 2 ? "odd" : "even");
        });
    for (std::thread &t : threads)
        t.join();
    Con_Printf("done\n");

    // Each count belongs to the message line above it.
    std::string text = log.Text();
    long odd = 0, even = 0;
    long *last = nullptr;
    for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) {
        std::string line = text.substr(p, nl - p);
        unsigned n = 0;
        if (std::sscanf(line.c_str(), "(last message repeated %u times)", &n) == 1) {
            ASSERT_NE(last, nullptr) << "a count with no message before it";
            *last += n;
        } else if (line == "odd" || line == "even") {
            last = line == "odd" ? &odd : &even;
            ++*last;
        } else {
            EXPECT_EQ(line, "done");
            last = nullptr;
        }
    }
    EXPECT_EQ(odd, THREADS / 2 * EACH);
    EXPECT_EQ(even, THREADS / 2 * EACH);
    EXPECT_LE(text.size(), CON_MAXLOGBYTES);
}

} // namespace
