// Hostile local files, exits and races, each with real processes of the
// user (vyr_fault_helper, the library's own code in a process of its own):
// engine folders and engines that are not the user's own never run; a host
// that exits while the engine downloads or installs ends with its own status
// and leaves no temporary file; processes that promote the same pending
// engine at once leave exactly one working engine.
#include "download_support.h"
#include "engineloc.h"
#include "engineupdate.h"
#include "launch_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using vyrtest::EngineHome;
using vyrtest::FolderEntries;
using vyrtest::ScriptServer;
using vyrtest::Sha256;
using vyrtest::ScopedEnv;
using vyrtest::TempDir;

// A user other than the one the suite runs as (root, in CI), who owns
// nothing of the suite's.
constexpr uid_t OTHER_USER = 65534;

// The environment of this process with the given variables set ("NAME=VALUE")
// or, as a bare "NAME", removed.
std::vector<std::string> Environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    auto changed = [&](const std::string &entry) {
        std::string name = entry.substr(0, entry.find('='));
        return std::any_of(changes.begin(), changes.end(), [&](const std::string &c) {
            return c.substr(0, c.find('=')) == name;
        });
    };
    for (char **e = environ; *e; e++)
        if (!changed(*e))
            env.push_back(*e);
    for (const std::string &c : changes)
        if (c.find('=') != std::string::npos)
            env.push_back(c);
    return env;
}

// A helper process with its standard input, output and error on pipes.
struct Helper {
    Helper(const std::vector<std::string> &args, const std::vector<std::string> &env,
           const std::string &cwd = "")
    {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argstore = {VYR_FAULT_HELPER};
        argstore.insert(argstore.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (std::string &a : argstore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envstore = env;
        for (std::string &e : envstore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (!cwd.empty())
            posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input = in[1];
        output = out[0];
        errors = err[0];
    }
    ~Helper()
    {
        if (pid > 0 && Wait(0) == -1) {
            kill(pid, SIGKILL);
            Wait(5);
        }
        for (int fd : {input, output, errors})
            if (fd >= 0)
                close(fd);
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    // The next line of its output, or "" when none came within seconds.
    std::string Line(double seconds = 20)
    {
        for (;;) {
            size_t end = outtext.find('\n');
            if (end != std::string::npos) {
                std::string line = outtext.substr(0, end);
                outtext.erase(0, end + 1);
                return line;
            }
            pollfd p{output, POLLIN, 0};
            char buf[512];
            ssize_t n;
            if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0 ||
                (n = read(output, buf, sizeof buf)) <= 0)
                return "";
            outtext.append(buf, static_cast<size_t>(n));
        }
    }
    // Closes its input and waits for its end: its exit status, 128 + the
    // signal that ended it, or -1 when it has not ended within seconds.
    int Wait(double seconds = 30)
    {
        if (input >= 0) {
            close(input);
            input = -1;
        }
        if (status != -1)
            return status;
        int raw = 0;
        if (!vyrtest::WaitFor([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, seconds))
            return -1;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status;
    }
    // All it wrote on its standard error (once it has ended).
    std::string Errors()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(errors, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

    pid_t pid = -1;
    int input = -1, output = -1, errors = -1;
    int status = -1;
    std::string outtext;
};

// The settings of a helper whose lookup finds no engine to download.
std::vector<std::string> NoDownload()
{
    return {"VYR_ENGINE_URL=none:", "VYR_ENGINE_SHA256="};
}

// One session of a real process against a prepared folder: a hostile one
// runs nothing, says why in its log and starts no download; the user's own
// engine runs (the row that shows the table can tell).
TEST(HostileLocalFiles, NothingRunsFromAFolderOrEngineThatIsNotTheUsersOwn)
{
    struct Row {
        const char *name;
        // Prepares the case in dir, whose .vyr/ is the per-user folder when
        // HOME is dir; returns false when it cannot.
        bool (*prepare)(const TempDir &dir);
        bool homeunset;      // HOME unset, the helper in dir as OTHER_USER
        const char *logged;  // the log's reason, "" for a row that runs
    };
    static const Row rows[] = {
        {"HOME unset, a foreign .vyr/curtestgl in the current folder",
         [](const TempDir &dir) {
             return mkdir((dir / ".vyr").c_str(), 0755) == 0 &&
                    vyrtest::PlaceTestEngine(dir / ".vyr/curtestgl") &&
                    chmod((dir / ".vyr/curtestgl").c_str(), 0755) == 0;
         },
         // The home of the password database has no engine: the lookup
         // turns to the download instead, which has no digest to check.
         true, "No engine digest is configured"},
        {"a world-writable ~/.vyr",
         [](const TempDir &dir) {
             return mkdir((dir / ".vyr").c_str(), 0700) == 0 &&
                    chmod((dir / ".vyr").c_str(), 0777) == 0 &&
                    vyrtest::PlaceTestEngine(dir / ".vyr/curtestgl");
         },
         false, "/.vyr can be written by other users: nothing is run from it"},
        {"a group-writable engine",
         [](const TempDir &dir) {
             return mkdir((dir / ".vyr").c_str(), 0700) == 0 &&
                    vyrtest::PlaceTestEngine(dir / ".vyr/curtestgl") &&
                    chmod((dir / ".vyr/curtestgl").c_str(), 0770) == 0;
         },
         false, "/.vyr/curtestgl can be written by other users: nothing is run from it"},
        {"an engine of another user",
         [](const TempDir &dir) {
             return mkdir((dir / ".vyr").c_str(), 0700) == 0 &&
                    vyrtest::PlaceTestEngine(dir / ".vyr/curtestgl") &&
                    chown((dir / ".vyr/curtestgl").c_str(), OTHER_USER, OTHER_USER) == 0;
         },
         false, "/.vyr/curtestgl belongs to user id 65534: nothing is run from it"},
        {"an engine that is a symbolic link to an executable",
         [](const TempDir &dir) {
             return mkdir((dir / ".vyr").c_str(), 0700) == 0 &&
                    symlink(VYR_TESTENGINE, (dir / ".vyr/curtestgl").c_str()) == 0;
         },
         false, "/.vyr/curtestgl is a symbolic link: nothing is run from it"},
        {"a per-user folder that is a symbolic link to the user's own",
         [](const TempDir &dir) {
             return mkdir((dir / "real").c_str(), 0700) == 0 &&
                    vyrtest::PlaceTestEngine(dir / "real/curtestgl") &&
                    symlink((dir / "real").c_str(), (dir / ".vyr").c_str()) == 0;
         },
         false, "/.vyr is a symbolic link: nothing is run from it"},
        {"the user's own engine",
         [](const TempDir &dir) {
             return mkdir((dir / ".vyr").c_str(), 0700) == 0 &&
                    vyrtest::PlaceTestEngine(dir / ".vyr/curtestgl");
         },
         false, ""},
    };
    for (const Row &r : rows) {
        TempDir dir;
        // The engine, had it run as the other user, could have written its
        // record here.
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        ASSERT_TRUE(r.prepare(dir)) << r.name << ": " << std::strerror(errno);
        std::vector<std::string> env = NoDownload();
        env.push_back("VYRTE_RECORD=" + (dir / "record"));
        env.push_back("VYRTE_OUT=status up\\n");
        env.push_back(r.homeunset ? "HOME" : "HOME=" + dir.path);
        Helper h(r.homeunset ? std::vector<std::string>{"session", std::to_string(OTHER_USER)}
                             : std::vector<std::string>{"session"},
                 Environment(env), dir.path);
        const std::string line = h.Line();
        EXPECT_EQ(h.Wait(), 0) << r.name;
        const std::string log = h.Errors();
        if (!r.logged[0]) {
            EXPECT_EQ(line, "ended 0 status up") << r.name << "\n" << log;
            EXPECT_EQ(vyrtest::ReadFile(dir / "record").rfind("pid ", 0), 0u) << r.name;
            continue;
        }
        EXPECT_EQ(line, "ended 2 status Unable to determine engine to run. Plugin is not "
                        "correctly installed.")
            << r.name << "\n" << log;
        EXPECT_EQ(access((dir / "record").c_str(), F_OK), -1) << r.name << ": the engine ran";
        EXPECT_NE(log.find(r.logged), std::string::npos) << r.name << "\n" << log;
        EXPECT_EQ(log.find("invoking engine"), std::string::npos) << r.name << "\n" << log;
    }
}

// What may be left in the per-user folder after a host's exit and the next
// lookup: the engine, the pending engine, a download's resumable partial file
// with its validator and the per-user download lock, and the log's own file
// when another user holds the shared one. Never a temporary file.
const std::set<std::string> KEPT = {PLUG_ENGINE_FILE, PLUG_PENDING_FILE, "partial.tmp",
                                    "partial.tmp.validator", "download.lock", "vyrlog"};

std::string Response(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The folder's names that KEPT does not hold.
std::vector<std::string> Strays(const std::string &folder)
{
    std::vector<std::string> out;
    for (const std::string &name : FolderEntries(folder))
        if (!KEPT.count(name))
            out.push_back(name);
    return out;
}

// A host process exits (exit(), from its main thread) while its engine
// download receives the body, and while the install writes and hashes it:
// OpenSSL, set up without its exit-time cleanup, is not torn down under the
// worker, so the host ends with its own status every time, and the folder
// keeps only the files a later download takes up again.
TEST(ExitingHost, EndsWithItsOwnStatusAndLeavesNoTemporaryFile)
{
    constexpr int RUNS = 30, STATUS = 37;
    std::string body(16 << 20, 0);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string sha = Sha256(body);
    EngineHome home(false);
    // The whole body at once, or (for an exit while it arrives) a part and
    // then nothing more until the host has gone.
    std::atomic<bool> whole{true};
    ScriptServer server([&](int fd, int, const std::string &) {
        if (whole.load())
            vyrtest::SendAll(fd, Response(body));
        else
            vyrtest::SendAll(fd, Response(body).substr(0, 1 << 20));
        return whole.load();
    });
    // The host leaves the download's threads running as it exits, on
    // purpose: ThreadSanitizer is told not to count them as leaks, and not to
    // wait a second before the exit, which would let the install end first
    // (it still reports any race of the exit).
    const char *tsan = std::getenv("TSAN_OPTIONS");
    const std::vector<std::string> env = Environment(
        {"VYR_ENGINE_URL=" + server.Url("/engine"), "VYR_ENGINE_SHA256=" + sha,
         std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") +
             " report_thread_leaks=0 atexit_sleep_ms=0"});
    struct Phase {
        const char *name;
        int runs;
        int stepus; // the exit comes run * stepus microseconds after the phase began
    } phases[] = {
        {"download", RUNS, 1000},
        {"install", RUNS, 500},
    };
    for (const Phase &p : phases) {
        whole = std::string(p.name) == "install";
        int intime = 0;
        for (int run = 0; run < p.runs; run++) {
            std::vector<std::string> args = {"exit", p.name, std::to_string(STATUS),
                                             std::to_string(run * p.stepus)};
            Helper h(args, env);
            const std::string said = h.Line(60);
            ASSERT_EQ(h.Wait(60), STATUS) << p.name << " run "
                                          << run << " said \"" << said << "\"\n" << h.Errors();
            intime += said == "in time";
            char path[PLUG_PATH_SIZE] = "";
            Plug_GetDownloadedName(path, sizeof path);
            EXPECT_EQ(Strays(home.Folder()), std::vector<std::string>{})
                << p.name << " run " << run;
        }
        std::printf("exit during the %s: %d of %d runs exited before it was over\n", p.name,
                    intime, p.runs);
        EXPECT_GT(intime, 0) << p.name << ": no exit came in time to test anything";
    }
}

// Processes of one user look up the engine at the same moment, round after
// round, each with a pending engine and an old current one (every fifth an
// empty folder, which a rename cannot replace): each finds an engine and it
// runs, and exactly one current engine is left, the pending one's.
TEST(PromotionRace, TwoAndFourProcessesLeaveExactlyOneWorkingEngine)
{
    constexpr int ROUNDS = 500;
    for (int processes : {2, 4}) {
        EngineHome home(false);
        std::vector<std::unique_ptr<Helper>> helpers;
        for (int i = 0; i < processes; i++)
            helpers.push_back(std::make_unique<Helper>(std::vector<std::string>{"lookups"},
                                                       Environment(NoDownload())));
        int failed = 0;
        const double began = vyrtest::Now();
        for (int round = 0; round < ROUNDS && failed < 3; round++) {
            const std::string pending = "#!/bin/sh\n# round " + std::to_string(round) + "\nexit 42\n";
            if (round % 5 == 4) {
                ASSERT_EQ(unlink(home.Current().c_str()), 0);
                ASSERT_EQ(mkdir(home.Current().c_str(), 0700), 0);
            } else {
                vyrtest::WriteFile(home.Folder() + "old", "#!/bin/sh\nexit 41\n", 0700);
                ASSERT_EQ(rename((home.Folder() + "old").c_str(), home.Current().c_str()), 0);
            }
            vyrtest::WriteFile(home.Folder() + "new", pending, 0500);
            ASSERT_EQ(rename((home.Folder() + "new").c_str(), home.Pending().c_str()), 0);
            for (auto &h : helpers)
                ASSERT_EQ(write(h->input, "g", 1), 1);
            std::string lines;
            for (auto &h : helpers)
                lines += h->Line() + ";";
            std::string expected;
            for (int i = 0; i < processes; i++)
                expected += "1 42;";
            struct stat st;
            bool ok = lines == expected &&
                      FolderEntries(home.Folder()) == std::vector<std::string>{PLUG_ENGINE_FILE} &&
                      lstat(home.Current().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      access(home.Current().c_str(), X_OK) == 0 &&
                      vyrtest::ReadFile(home.Current()) == pending;
            if (!ok) {
                failed++;
                ADD_FAILURE() << processes << " processes, round " << round << ": found and ran \""
                              << lines << "\", folder holds "
                              << ::testing::PrintToString(FolderEntries(home.Folder()));
            }
        }
        for (auto &h : helpers)
            EXPECT_EQ(h->Wait(), 0);
        std::printf("%d processes: %d rounds in %.1f s\n", processes, ROUNDS,
                    vyrtest::Now() - began);
    }
}

// The release record follows its engine into place however the promotion
// goes: two processes promoting the same pending engine at once, a process
// that ends between the engine's rename and its record's, and a pending
// record of a download still under way (written before its engine), which
// no lookup may take for the engine's. Each ends with one working engine;
// the record in place describes it, or the old engine keeps its own.
TEST(PromotionRace, TheReleaseRecordFollowsItsEngine)
{
    const std::string old = "#!/bin/sh\nexit 41\n", fresh = "#!/bin/sh\nexit 42\n";
    const std::string oldrecord = "version 1 sha256 " + Sha256(old) + "\n",
                      freshrecord = "version 2 sha256 " + Sha256(fresh) + "\n";
    enum Kind { AT_ONCE, ENDS_BETWEEN, DOWNLOAD_UNDER_WAY };
    const struct {
        const char *name;
        Kind kind;
    } rows[] = {
        {"two processes at once", AT_ONCE},
        {"a process that ends between the renames", ENDS_BETWEEN},
        {"a download's record before its engine", DOWNLOAD_UNDER_WAY},
    };
    for (const auto &row : rows) {
        EngineHome home(false);
        const std::string folder = home.Folder();
        vyrtest::WriteFile(home.Current(), old, 0700);
        vyrtest::WriteFile(folder + PLUG_RELEASE_RECORD_FILE, oldrecord, 0600);
        vyrtest::WriteFile(folder + PLUG_PENDING_RECORD_FILE, freshrecord, 0600);
        if (row.kind != DOWNLOAD_UNDER_WAY)
            vyrtest::WriteFile(home.Pending(), fresh, 0500);
        std::vector<std::string> env = NoDownload();
        if (row.kind == AT_ONCE) {
            env.push_back("VYR_HELPER_PROMOTE=pause");
            Helper slow({"lookups"}, Environment(env)), quick({"lookups"}, Environment(NoDownload()));
            ASSERT_EQ(write(slow.input, "g", 1), 1);
            ASSERT_EQ(write(quick.input, "g", 1), 1);
            EXPECT_EQ(quick.Line() + ";" + slow.Line(), "1 42;1 42") << row.name;
        } else {
            if (row.kind == ENDS_BETWEEN) {
                env.push_back("VYR_HELPER_PROMOTE=exit");
                Helper ending({"lookups"}, Environment(env));
                ASSERT_EQ(write(ending.input, "g", 1), 1);
                EXPECT_EQ(ending.Wait(), 0) << row.name;
            }
            Helper next({"lookups"}, Environment(NoDownload()));
            ASSERT_EQ(write(next.input, "g", 1), 1);
            EXPECT_EQ(next.Line(), row.kind == ENDS_BETWEEN ? "1 42" : "1 41") << row.name;
        }
        if (row.kind == DOWNLOAD_UNDER_WAY) {
            EXPECT_EQ(vyrtest::ReadFile(folder + PLUG_RELEASE_RECORD_FILE), oldrecord) << row.name;
            EXPECT_EQ(vyrtest::ReadFile(folder + PLUG_PENDING_RECORD_FILE), freshrecord) << row.name;
        } else {
            EXPECT_EQ(vyrtest::ReadFile(home.Current()), fresh) << row.name;
            EXPECT_EQ(FolderEntries(folder),
                      (std::vector<std::string>{PLUG_ENGINE_FILE, PLUG_RELEASE_RECORD_FILE}))
                << row.name;
            EXPECT_EQ(vyrtest::ReadFile(folder + PLUG_RELEASE_RECORD_FILE), freshrecord) << row.name;
        }
    }
}

} // namespace
