// Paths joined, and the file tests.
#include "sys_path.h"

#include <cstring>
#include <sys/stat.h>

bool Sys_JoinPath(char *out, size_t size, std::string_view folder, std::string_view name) noexcept
{
    size_t slash = !folder.empty() && folder.back() != '/' ? 1 : 0;
    // Each part is checked on its own first, so the sum cannot wrap.
    if (size == 0 || folder.size() >= size || name.size() >= size ||
        folder.size() + slash + name.size() >= size) {
        if (size > 0)
            out[0] = 0;
        return false;
    }
    // An empty view may have no data at all, which memcpy must not see.
    if (!folder.empty())
        std::memcpy(out, folder.data(), folder.size());
    if (slash)
        out[folder.size()] = '/';
    if (!name.empty())
        std::memcpy(out + folder.size() + slash, name.data(), name.size());
    out[folder.size() + slash + name.size()] = 0;
    return true;
}

bool Sys_ExistsNoFollow(const char *path) noexcept
{
    struct stat st;
    return lstat(path, &st) == 0;
}

bool Sys_ExistsFollow(const char *path) noexcept
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool Sys_IsFolderNoFollow(const char *path) noexcept
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Sys_IsFolderFollow(const char *path) noexcept
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
