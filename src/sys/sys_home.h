// The user's home folder, for the files the library keeps per user.
//
// HOME is what a user sets, but a browser may be started with HOME unset,
// empty or relative (a desktop entry, a service, a sandbox): a folder taken
// from that would land wherever the process happens to run. Such a HOME is
// passed over for the password database's entry of the effective user.
#ifndef SYS_HOME_H
#define SYS_HOME_H

// Largest buffer the password database lookup may grow to: a service that
// answers with ever larger entries must not take the memory.
constexpr long SYS_PASSWD_BUFFER_MAX = 1L << 20;

// Writes the home folder into out (size bytes; cut to size - 1 characters
// and always ended) and returns 1: HOME when it begins with "/", else the
// home of the effective user's entry in the password database (getpwuid_r)
// when that begins with "/". Returns 0 when neither does: out is then empty
// and why (whysize bytes, may be 0) says why in a sentence without a line
// end. Any thread; may wait on the system's name service.
int Sys_HomeFolder(char *out, int size, char *why, int whysize) noexcept;

#endif
