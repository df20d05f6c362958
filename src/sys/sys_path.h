// Paths: a name joined to its folder, and tests of what a path names that
// say in their names whether they follow a symbolic link.
#ifndef SYS_PATH_H
#define SYS_PATH_H

#include <cstddef>
#include <string_view>

// Writes folder, a "/" unless folder is empty or already ends with one, and
// name into out (size bytes), ended with a NUL. Returns false when all that
// does not fit in size - 1 characters: out is then the empty text (when size
// is at least 1), never a path cut short. Any thread.
bool Sys_JoinPath(char *out, size_t size, std::string_view folder, std::string_view name) noexcept;

// Whether path names anything, a symbolic link itself included (lstat): a
// dangling link exists. Any thread.
bool Sys_ExistsNoFollow(const char *path) noexcept;

// Whether path names anything once symbolic links are followed (stat): a
// dangling link does not exist. Any thread.
bool Sys_ExistsFollow(const char *path) noexcept;

// Whether path itself is a folder (lstat): a link to a folder is not. Any thread.
bool Sys_IsFolderNoFollow(const char *path) noexcept;

// Whether path is a folder once symbolic links are followed (stat). Any thread.
bool Sys_IsFolderFollow(const char *path) noexcept;

#endif
