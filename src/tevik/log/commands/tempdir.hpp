#pragma once
// Temporary directories that go with their last owner, and at the latest at a normal exit; and
// the removal of those whose owner ended without removing them.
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

// Removes the directories `prefix`* in `parent` that a TemporaryDirectory left behind when its
// owner ended without removing them (killed, or a signal that dumps core), with their lock
// files; gives their paths. Only our own user's real directories (never through a link) whose
// lock file no running process holds are removed: a directory without a lock file, or one
// whose owner still runs, is kept.
std::vector<std::string> remove_stale_directories(const std::string& parent, std::string_view prefix);

} // namespace tevik::log::commands
