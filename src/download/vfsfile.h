// A stream reached through its table of operations. The memory pipe is the
// one kind; whoever holds a VfsFile ends its life with Close.
#ifndef VFSFILE_H
#define VFSFILE_H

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
    void *unused7; // left empty; nothing calls it
    int flag;      // 1 for the memory pipe; nothing reads it
};

#endif
