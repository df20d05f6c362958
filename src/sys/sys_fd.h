// Descriptors the library makes.
//
// A host may have closed its standard streams, so a new descriptor can come
// back as 0, 1 or 2, and the plug-in context reads 0 as "no pipe". Every
// descriptor the library keeps is therefore moved above 2, and every one is
// close-on-exec so no engine inherits another context's pipe.
#ifndef SYS_FD_H
#define SYS_FD_H

#include <cstddef>
#include <cstdint>

// Lowest descriptor number the library keeps.
constexpr int SYS_FIRST_OWN_FD = 3;

// Returns fd itself when it is above 2, else a close-on-exec duplicate above 2
// (fd is then closed). Returns -1 and closes fd when no duplicate can be made;
// a negative fd comes back unchanged.
int Sys_KeepFd(int fd) noexcept;

// pipe2 with O_CLOEXEC, both ends above 2. Returns 0, or -1 with nothing left
// open.
int Sys_Pipe(int fds[2]) noexcept;

// Writes all len bytes of data to fd, retrying a write that a signal
// interrupted and going on after a short one. Returns true once every byte
// is written; false at the first other failure or a write of 0 bytes (how
// much went out is then unknown). For blocking descriptors; any thread.
bool Sys_WriteAll(int fd, const void *data, size_t len) noexcept;

// Sys_WriteAll's counterpart at offset at of a file (pwrite), leaving the
// descriptor's own offset alone; a write of 0 bytes fails with ENOSPC.
bool Sys_WriteAllAt(int fd, const void *data, size_t len, uint64_t at) noexcept;

// Makes the file of a descriptor just opened hold exactly len bytes of data:
// written from its start and cut to that length. While standard error is
// closed, an open can take descriptor 2 until Sys_KeepFd moves it, and
// another thread's message to standard error in that moment lands in the
// file; this leaves none of it.
bool Sys_WriteWholeFile(int fd, const void *data, size_t len) noexcept;

// Whether err (an errno value) says a non-blocking descriptor or lock has
// nothing to give now and the call may be tried again later: EAGAIN or
// EWOULDBLOCK. EINTR is not among them; callers that retry it say so.
bool Sys_WouldBlock(int err) noexcept;

#endif
