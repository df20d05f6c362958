// The log every diagnostic goes through.
//
// A message is formatted to at most 255 characters, appended to the log file
// (opened and closed again for each message) and written to standard error.
// Messages carry their own trailing newline; a longer one that ends with it
// keeps it as its 255th character. Bytes a terminal could take as
// a control (below 32 but the line end, 127, and 0x80-0x9f outside a UTF-8
// character, or a C1 control in UTF-8 form) are written to both as \xHH, so
// a server's or an engine's text cannot move or retitle the terminal. The file holds at most
// CON_MAXLOGBYTES, and a message that repeats the one before it is counted
// rather than written again; standard error gets every message.
#ifndef LOG_H
#define LOG_H

#include <atomic>

// Where the log file lives. The folder is one every user can write, so the
// file is opened without following links and without waiting (a FIFO fails
// at once), created 0600, and passed over for CON_HOMELOGFILE when it is not
// the caller's own regular file with a single link.
constexpr const char *CON_LOGFILE = "/tmp/vyrlog";

// Where the log goes instead when CON_LOGFILE cannot be used (another user
// holds that name, or it is a link, a FIFO or not a regular file): this file
// under the user's home folder ($HOME when it is an absolute path, else the
// password database's entry for the effective user). The folder is created
// 0700 when it is missing; the file is checked as CON_LOGFILE is. With no
// usable home folder the message goes to standard error only.
constexpr const char *CON_HOMELOGFILE = ".vyr/vyrlog";

// Longest message, in characters; longer output is cut there.
constexpr int CON_MAXMESSAGE = 255;

// The most bytes the log file holds: /tmp is often memory, and a page or an
// engine can make the library log at will. A write that would take the file
// past this starts it afresh. Writers that look at the size at the same
// moment may each add their line: the file passes the cap by those lines at
// most.
constexpr long CON_MAXLOGBYTES = 1024 * 1024;

// A message equal to the one before it is counted instead of written; the
// count goes to the file as a line of its own when a different message comes,
// or when it reaches this many, so a flood that never ends still leaves a
// trace (a line per this many repeats).
constexpr unsigned CON_MAXREPEATS = 100000;

// Formats the message and logs it. Any thread. Never waits for another
// process (the file is opened without blocking); holds the log's own lock
// while it compares the message with the last one and while it writes to the
// file it opened, never across the open.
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
