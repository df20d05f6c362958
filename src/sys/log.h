// The log every diagnostic goes through.
//
// A message is formatted to at most 255 characters, appended to the log file
// (opened and closed again for each message) and written to standard error.
// Messages carry their own trailing newline.
#ifndef LOG_H
#define LOG_H

// Where the log file lives. The folder is one every user can write, so the
// file is opened without following links, created 0600, and skipped when it is
// not the caller's own regular file.
constexpr const char *CON_LOGFILE = "/tmp/vyrlog";

// Longest message, in characters; longer output is cut there.
constexpr int CON_MAXMESSAGE = 255;

void Con_Printf(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

#ifdef VYR_TEST_BUILD
// Tests point the log at a file of their own; null restores the default. A
// test build with no such file set uses the file named by the environment
// variable VYR_TEST_LOGFILE, when there is one.
void Con_SetLogFileForTests(const char *path) noexcept;
#endif

#endif
