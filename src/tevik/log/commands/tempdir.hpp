#pragma once
// Temporary directories that go with their last owner, and at the latest at a normal exit.
#include <string>
#include <string_view>

namespace tevik::log::commands {

// A directory made under the system's temporary directory with a name prefix (mode 0700),
// removed with its contents by cleanup() or when the last owner lets it go. Until then it is
// registered process-wide, so a normal exit (also after SIGINT or SIGTERM ends serving)
// removes what is still alive.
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
    bool removed_ = false;
};

} // namespace tevik::log::commands
