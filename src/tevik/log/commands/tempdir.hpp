#pragma once
// Temporary directories and files that go with their owner, and at the latest at a normal exit;
// and the removal of those whose owner ended without removing them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/os/fd.hpp"

namespace tevik::log::commands {

// The system's temporary directory ($TMPDIR, else /tmp), absolute.
std::string temporary_parent();

// A directory made under temporary_parent() with a name prefix (mode 0700), removed with its
// contents by cleanup() or when the last owner lets it go. Until then it is registered
// process-wide, so a normal exit (also after SIGINT or SIGTERM ends serving) removes what is
// still alive. Its owner is recorded beside it: the file NAME.lock, locked (flock) while the
// process that made the directory (or a child that shares the lock) runs.
class TemporaryDirectory {
public:
    // Descriptors it holds while it lives: its lock file's.
    static constexpr std::size_t DESCRIPTORS = 1;

    explicit TemporaryDirectory(std::string_view prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& name() const { return name_; }
    // Removes the directory once; later calls do nothing. OSError when removal fails.
    void cleanup();

private:
    std::string name_;
    os::UniqueFd owner_; // the locked NAME.lock
    bool removed_ = false;
};

// A regular file made in `parent`, named by a prefix and six letters or digits (mode 0600, never
// through a link), removed when its owner goes unless it was renamed away. While it lives its
// descriptor holds a lock on it (flock), so that remove_stale_files() of a later viewer keeps it,
// and it is registered process-wide, so that a normal exit (also after a stop signal ends
// serving) removes it even while a job that writes it still runs.
class TemporaryFile {
public:
    TemporaryFile(const std::string& parent, std::string_view prefix);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& name() const { return name_; }
    // Open for reading and writing.
    int fd() const { return fd_.get(); }
    // Renames the file to `path` as rename(2) does (whatever is at `path` is replaced, never
    // followed) and gives up owning it: its descriptor, still open, is the caller's. OSError when
    // the rename fails; the file is still owned then, and goes with its owner.
    os::UniqueFd rename_to(const std::string& path);

private:
    std::string name_;
    os::UniqueFd fd_;
};

// Removes the directories `prefix`* in `parent` that a TemporaryDirectory left behind when its
// owner ended without removing them (killed, or a signal that dumps core), with their lock
// files; gives their paths. Only our own user's real directories (never through a link) whose
// lock file no running process holds are removed: a directory without a lock file, or one
// whose owner still runs, is kept.
std::vector<std::string> remove_stale_directories(const std::string& parent, std::string_view prefix);

// Removes the lock files `prefix`XXXXXX.lock in `parent` whose directory is gone and that no
// running process holds: what an owner left that ended between making its lock file and its
// directory, or between removing the two; gives their paths. Only our own user's regular files
// (never through a link) of that shape are removed; a lock file beside its directory is
// remove_stale_directories' to judge.
std::vector<std::string> remove_stale_locks(const std::string& parent, std::string_view prefix);

// Removes the files in `parent` that a TemporaryFile with `prefix` left behind when its owner
// ended without removing them (killed); gives their paths. Only names of the shape such a file
// takes (`prefix` and six letters or digits, nothing after them: never a save's "....log") of our
// own user's regular files (never through a link) that no running process holds locked are
// removed.
std::vector<std::string> remove_stale_files(const std::string& parent, std::string_view prefix);

} // namespace tevik::log::commands
