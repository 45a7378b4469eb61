#pragma once
// What stat tells: whether a path leads to something, a file's status and size with failures
// raised as OSError naming the path, and a file's identity, for walks that must not loop
// through links or bind mounts.
//
//   if (os::exists(path)) ...
//   const struct stat status = os::stat_or_raise(path);
//   if (os::FileId::of(status) == os::FileId::of(other)) ... // the same directory again
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tevik::os {

// True when stat succeeds on `path` (links followed): a dangling link or a path that cannot be
// looked at does not exist.
inline bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// stat() of `path`, links followed; OSError naming `path` when it fails.
struct stat stat_or_raise(const std::string& path);
// fstat() of the open descriptor `fd`; OSError naming `path` (what was opened) when it fails.
struct stat fstat_or_raise(int fd, const std::string& path);
// The size in bytes of what `path` leads to; OSError naming `path` when stat fails.
std::int64_t file_size(const std::string& path);

// A file's identity: device and inode.
struct FileId {
    dev_t dev;
    ino_t ino;
    static FileId of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    bool operator==(const FileId&) const = default;
};

} // namespace tevik::os
