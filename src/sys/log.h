// The log every diagnostic goes through.
//
// A message is formatted to at most 255 characters, appended to the log file
// (opened and closed again for each message) and written to standard error.
// Messages carry their own trailing newline.
#ifndef LOG_H
#define LOG_H

#include <atomic>

// Where the log file lives. The folder is one every user can write, so the
// file is opened without following links, created 0600, and skipped when it is
// not the caller's own regular file.
constexpr const char *CON_LOGFILE = "/tmp/vyrlog";

// Longest message, in characters; longer output is cut there.
constexpr int CON_MAXMESSAGE = 255;

void Con_Printf(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The file messages go to: CON_LOGFILE unless a test hook has pointed it
// elsewhere. Nothing in the library itself writes it.
extern std::atomic<const char *> con_logfile;

// Test hook (src/sys/testhooks/, linked only into the static library the tests
// use and the test copy of the plug-in, never into the shipped one): points
// the log at path, which must outlive its use; null restores the file the
// program or library started with. That is the file the environment variable
// VYR_TEST_LOGFILE names when it is set as the hooks are loaded, so a test
// hands its log to the test copy it loads and the programs it starts.
void Con_SetLogFileForTests(const char *path) noexcept;

#endif
