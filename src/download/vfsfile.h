// A stream reached through its table of operations. The memory pipe is the
// one kind; whoever holds a VfsFile ends its life with Close.
#ifndef VFSFILE_H
#define VFSFILE_H

#include <cstddef>
#include <cstdint>

struct VfsFile {
    // Copies up to count bytes out of the stream; returns the number copied.
    int (*ReadBytes)(VfsFile *file, void *buffer, int count);
    // Takes count bytes into the stream; returns the number taken.
    int (*WriteBytes)(VfsFile *file, const void *buffer, int count);
    void *unused3; // left empty; nothing calls it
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

// The record keeps the layout it had when the hint's slot was an unused
// pointer: seven pointer-sized slots, then the flag word.
static_assert(offsetof(VfsFile, ReadBytes) == 0 * sizeof(void *));
static_assert(offsetof(VfsFile, WriteBytes) == 1 * sizeof(void *));
static_assert(offsetof(VfsFile, unused3) == 2 * sizeof(void *));
static_assert(offsetof(VfsFile, unused4) == 3 * sizeof(void *));
static_assert(offsetof(VfsFile, GetLen) == 4 * sizeof(void *));
static_assert(offsetof(VfsFile, Close) == 5 * sizeof(void *));
static_assert(offsetof(VfsFile, Expect) == 6 * sizeof(void *));
static_assert(offsetof(VfsFile, flag) == 7 * sizeof(void *));
static_assert(sizeof(VfsFile) == 8 * sizeof(void *));

#endif
