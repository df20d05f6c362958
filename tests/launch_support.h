// What the engine launch tests share: a HOME of the test's own with the test
// engine installed as the current engine, the test engine's record, a
// context whose hook keeps every status text it was shown, and a loopback
// HTTP server whose answer the test releases piece by piece.
#ifndef VYR_TESTS_LAUNCH_SUPPORT_H
#define VYR_TESTS_LAUNCH_SUPPORT_H

#include "dlrecord.h"
#include "httpclient.h"
#include "plugcontext.h"
#include "support.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyrtest {

// Puts a program at path that runs the test engine in its place (the same
// process, with path as its argument 0), as the user's own file of mode
// 0700: the library runs no engine that is a link, and a few bytes fit the
// small disks of the fault tests. False when it cannot be written.
bool PlaceTestEngine(const std::string &path);

// HOME points at a TempDir with the per-user folder in it; with install set,
// the test engine is its current engine (PlaceTestEngine). A lookup that
// finds no engine starts no download. The engine's record goes to Record();
// set VYRTE_* with ScopedEnv before a start.
struct EngineHome {
    explicit EngineHome(bool install = true);
    // Closes an engine download the test left behind (a failed one stays for
    // the next lookup), so no worker outlives the test.
    ~EngineHome();
    std::string Folder() const { return dir.path + "/.vyr/"; }
    std::string Current() const { return Folder() + "curtestgl"; }
    std::string Pending() const { return Folder() + "pendingtestgl.tmp"; }
    std::string RecordPath() const { return dir / "record"; }
    // The record's lines that start with prefix, prefix removed.
    std::vector<std::string> Recorded(const std::string &prefix) const;
    // Waits until the engine has recorded the line prefix + text.
    bool WaitRecorded(const std::string &line, double seconds = 10.0) const;

    TempDir dir;
    ScopedEnv home;
    ScopedEnv record;
    // No engine download can start: its address has a scheme nothing fetches.
    ScopedEnv engineurl;
    ScopedEnv enginedigest;
};

// A context for the tests; the hook keeps each status text it is shown.
struct TestContext {
    explicit TestContext(bool multiple = false);
    ~TestContext();
    TestContext(const TestContext &) = delete;
    TestContext &operator=(const TestContext &) = delete;
    std::string Status();
    std::string Server(); // currentserver, "" for none
    std::vector<std::string> Seen();
    bool WaitStatus(const std::string &text, double seconds = 10.0);
    bool WaitEnded(double seconds = 10.0);
    // Releases the context (if not released yet); returns the seconds it took.
    double Release();

    PlugContext *ctx = nullptr;
    std::mutex lock;
    std::vector<std::string> seen; // guarded by lock
    std::atomic<int> hookcalls{0};
};

// A one-connection HTTP server on 127.0.0.1: it reads the request, then
// sends each piece the test gives to Send, and closes when told (or at the
// end).
struct SlowServer {
    SlowServer();
    ~SlowServer();
    SlowServer(const SlowServer &) = delete;
    SlowServer &operator=(const SlowServer &) = delete;
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/engine"; }
    void Send(const std::string &piece);
    void Close();

    int listenfd = -1;
    int port = 0;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::string> queue; // guarded by lock
    bool closing = false;           // guarded by lock
    std::thread thread;
};

// Seconds since a steady start point.
double Now();

// SHA-256 of bytes in lowercase hexadecimal, as VYR_ENGINE_SHA256 takes it.
std::string Sha256(const std::string &bytes);

// A file-size limit of bytes for the scope (it stands for a full disk):
// writes past it fail with EFBIG, SIGXFSZ being ignored (this test
// program's own choice). The old limit comes back at the end, or at Lift.
struct FileSizeLimit {
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    void Lift();
    unsigned long old_cur = 0;
    bool set = false;
};

// Points the engine download at url with the digest sha (both settings
// together, as the environment overrides them).
struct EngineSourceEnv {
    EngineSourceEnv(const std::string &url, const std::string &sha)
        : url_("VYR_ENGINE_URL", url.c_str()), sha_("VYR_ENGINE_SHA256", sha.c_str())
    {
    }
    ScopedEnv url_, sha_;
};

// Runs one engine download to its end with no lookup after it, so the
// install's own result stays in the folder; returns the final status.
DlStatus FetchEngineOnly();

// The children of this process that still exist, waited for briefly (a reap
// is the session's last step).
bool NoChildren(double seconds = 3.0);

} // namespace vyrtest

#endif
