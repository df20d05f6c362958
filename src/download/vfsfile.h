// A stream reached through its table of operations: the memory pipe, and the
// engine's file on disk. Whoever holds a VfsFile ends its life with Close.
#ifndef VFSFILE_H
#define VFSFILE_H

#include <cstddef>
#include <cstdint>

struct VfsFile;

// What a sink that keeps its bytes from one transfer to the next offers, so
// that a cut transfer goes on where it stopped instead of starting over. The
// writer's thread calls them, between its writes.
struct VfsResume {
    // Bytes the sink holds: the next transfer may ask for the rest behind them.
    uint64_t (*Held)(VfsFile *file);
    // The validator (an ETag or a Last-Modified date) of the response the held
    // bytes came from, "" for none: a request for the rest carries it, so a
    // server whose file has changed since sends the whole new file instead.
    const char *(*Validator)(VfsFile *file);
    // The total length the held bytes are part of; UINT64_MAX when unknown.
    uint64_t (*Total)(VfsFile *file);
    // Drops every byte held: what follows is a new body, of total bytes
    // (UINT64_MAX for unknown), whose response carried validator ("" for
    // none). Returns 1, or 0 when the sink cannot start over (its later
    // writes then fail).
    int (*Restart)(VfsFile *file, const char *validator, uint64_t total);
    // The body is complete. pieced is 1 when its bytes came in more than one
    // transfer. Returns 1 when the bytes may stand; 0 when they cannot be the
    // right ones and the pieces may be to blame: the sink has then started
    // over, and the whole body is to be fetched again in one transfer.
    int (*Settle)(VfsFile *file, int pieced);
};

struct VfsFile {
    // Copies up to count bytes out of the stream; returns the number copied.
    int (*ReadBytes)(VfsFile *file, void *buffer, int count);
    // Takes count bytes into the stream; returns the number taken.
    int (*WriteBytes)(VfsFile *file, const void *buffer, int count);
    // Null for a stream that keeps nothing across transfers (the pipe).
    const VfsResume *resume;
    void *unused4; // left empty; nothing calls it
    // Bytes written and not yet read.
    int64_t (*GetLen)(VfsFile *file);
    // Releases the stream and all it owns; returns 1. The object is gone then.
    int (*Close)(VfsFile *file);
    // Optional, null for a stream that takes no hint: the writer's word that
    // about `bytes` more bytes are coming, so the stream may make room ahead.
    // It changes nothing that the other operations return. Called by the
    // writer's thread, between its writes.
    void (*Expect)(VfsFile *file, uint64_t bytes);
    int flag;      // 1 for the memory pipe; nothing reads it
};

// The record keeps the layout it had when the resume table's and the hint's
// slots were unused pointers: seven pointer-sized slots, then the flag word.
static_assert(offsetof(VfsFile, ReadBytes) == 0 * sizeof(void *));
static_assert(offsetof(VfsFile, WriteBytes) == 1 * sizeof(void *));
static_assert(offsetof(VfsFile, resume) == 2 * sizeof(void *));
static_assert(offsetof(VfsFile, unused4) == 3 * sizeof(void *));
static_assert(offsetof(VfsFile, GetLen) == 4 * sizeof(void *));
static_assert(offsetof(VfsFile, Close) == 5 * sizeof(void *));
static_assert(offsetof(VfsFile, Expect) == 6 * sizeof(void *));
static_assert(offsetof(VfsFile, flag) == 7 * sizeof(void *));
static_assert(sizeof(VfsFile) == 8 * sizeof(void *));

#endif
