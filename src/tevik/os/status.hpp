#pragma once
// What stat tells: whether a path leads to something, and a file's identity, for walks that
// must not loop through links or bind mounts.
//
//   if (os::exists(path)) ...
//   if (os::FileId::of(status) == os::FileId::of(other)) ... // the same directory again
#include <sys/stat.h>

#include <string>

namespace tevik::os {

// True when stat succeeds on `path` (links followed): a dangling link or a path that cannot be
// looked at does not exist.
inline bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// A file's identity: device and inode.
struct FileId {
    dev_t dev;
    ino_t ino;
    static FileId of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    bool operator==(const FileId&) const = default;
};

} // namespace tevik::os
