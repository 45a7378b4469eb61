// Temporary files: owned (locked) while they live, gone with their owner unless renamed away,
// gone at a normal exit while a job still writes them, and removed by a later start once their
// owner was killed.
#include "tevik/log/commands/tempdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/shared_scratch.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::testing {
namespace {

namespace fs = std::filesystem;
using log::commands::remove_stale_files;
using log::commands::remove_stale_locks;
using log::commands::TemporaryDirectory;
using log::commands::TemporaryFile;

// Whether a process holds the file at `path` locked, as a sweep asks.
bool locked(const fs::path& path) {
    const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST(TemporaryFile, IsLockedWhileItLivesAndGoesWithItsOwner) {
    Scratch scratch;
    std::string name;
    {
        TemporaryFile file(scratch.path.string(), "tevik.logsave.");
        name = file.name();
        EXPECT_TRUE(name.starts_with((scratch / "tevik.logsave.").native())) << name;
        EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(locked(name));
        EXPECT_EQ(::write(file.fd(), "x", 1), 1);
    }
    EXPECT_FALSE(fs::exists(name));
}

TEST(TemporaryFile, RenamedAwayItIsTheCallersAndAFailedRenameKeepsItOwned) {
    Scratch scratch;
    std::string name;
    {
        TemporaryFile file(scratch.path.string(), "tevik.logsave.");
        name = file.name();
        EXPECT_FAILS_WITH(file.rename_to((scratch / "no/such/folder").string()), py::FileNotFoundError,
                          "[Errno 2] No such file or directory: '" + (scratch / "no/such/folder").native() + "'");
        EXPECT_TRUE(fs::exists(name));
    }
    EXPECT_FALSE(fs::exists(name));

    const fs::path kept = scratch / "kept.log";
    {
        TemporaryFile file(scratch.path.string(), "tevik.logsave.");
        name = file.name();
        ASSERT_EQ(::write(file.fd(), "text", 4), 4);
        const os::UniqueFd fd = file.rename_to(kept.string());
        char back[4] = {};
        EXPECT_EQ(::pread(fd.get(), back, 4, 0), 4);
        EXPECT_EQ(std::string(back, 4), "text");
    }
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(read_file(kept), "text");
}

// Only files named as a TemporaryFile of the prefix is named, our own user's regular files that
// no process holds locked, are removed: what a killed viewer left. A save named after its
// section ("tevik.logsave.abc" saves to "tevik.logsave.abc.log") is never taken for one, and
// nothing is removed through a link.
TEST(RemoveStaleFiles, RemovesOnlyUnlockedRegularFilesOfATemporaryFilesName) {
    Scratch scratch;
    Scratch outside;
    const fs::path target = write_file(outside / "target", "kept");
    const std::string prefix = (scratch / "tevik.logsave.").native();
    write_file(prefix + "dEad01", "left by a killed viewer");
    const TemporaryFile live(scratch.path.string(), "tevik.logsave."); // a viewer that runs: this one
    fs::create_symlink(target, prefix + "Link01");
    fs::create_directory(prefix + "Fold01");
    ASSERT_EQ(::mkfifo((prefix + "Fifo01").c_str(), 0600), 0);
    std::vector<std::string> kept{live.name(), prefix + "Link01", prefix + "Fold01", prefix + "Fifo01"};
    // Names a temporary file never has: saves, and what is not the prefix and six letters or digits.
    for (const char* name : {"abc.log", "dEad02.log", "dEad01.log", "dead", "dEad01x", "dEa-01", ".log"}) {
        write_file(prefix + name, "a save, or another program's");
        kept.push_back(prefix + name);
    }
    write_file(scratch / "other.dEad01", "another name");
    kept.push_back((scratch / "other.dEad01").native());
    if (::geteuid() == 0) { // another user's file, where the test may make one
        write_file(prefix + "Thei01", "x");
        ASSERT_EQ(::chown((prefix + "Thei01").c_str(), 65534, 65534), 0);
        kept.push_back(prefix + "Thei01");
    }

    EXPECT_EQ(remove_stale_files(scratch.path.string(), "tevik.logsave."), std::vector<std::string>{prefix + "dEad01"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix + "dEad01")));
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << name;
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_EQ(remove_stale_files((scratch / "missing").string(), "tevik.logsave."), std::vector<std::string>{});
}

// A lock file without its directory is what an owner killed between making the two, or between
// removing them, left: removed once nobody holds it. One that a process holds is an owner on its
// way to making its directory; one beside its directory is the directory sweep's.
TEST(RemoveStaleLocks, RemovesOnlyUnheldLockFilesWhoseDirectoryIsGone) {
    Scratch scratch;
    Scratch outside;
    const fs::path target = write_file(outside / "target", "kept");
    ScopedEnv tmpdir("TMPDIR", scratch.path.string());
    const std::string prefix = (scratch / "tevik.logviewer.").native();
    write_file(prefix + "RnuDcz.lock", "");
    const TemporaryDirectory live("tevik.logviewer."); // a viewer that runs: this one
    write_file(prefix + "Held01.lock", "");
    const os::UniqueFd held(::open((prefix + "Held01.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    write_file(prefix + "Dir001.lock", "");
    fs::create_directory(prefix + "Dir001");
    fs::create_symlink(target, prefix + "Link01.lock");
    fs::create_directory(prefix + "Fold01.lock");
    std::vector<std::string> kept{
        live.name(),       live.name() + ".lock",  prefix + "Held01.lock", prefix + "Dir001.lock",
        prefix + "Dir001", prefix + "Link01.lock", prefix + "Fold01.lock"};
    // Names an owner's lock file never has.
    for (const char* name : {"abc.lock", "RnuDcz.lock.x", "Plain1", "Rnu-cz.lock", "RnuDczz.lock", ".lock"}) {
        write_file(prefix + name, "");
        kept.push_back(prefix + name);
    }
    write_file(scratch / "other.RnuDcz.lock", "");
    kept.push_back((scratch / "other.RnuDcz.lock").native());
    if (::geteuid() == 0) { // another user's file, where the test may make one
        write_file(prefix + "Thei01.lock", "");
        ASSERT_EQ(::chown((prefix + "Thei01.lock").c_str(), 65534, 65534), 0);
        kept.push_back(prefix + "Thei01.lock");
    }

    EXPECT_EQ(remove_stale_locks(scratch.path.string(), "tevik.logviewer."),
              std::vector<std::string>{prefix + "RnuDcz.lock"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix + "RnuDcz.lock")));
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << name;
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_EQ(remove_stale_locks((scratch / "missing").string(), "tevik.logviewer."), std::vector<std::string>{});
}

// A file whose owner a job still holds when the process exits normally, as after a stop signal.
TEST(TemporaryFileExitDeathTest, FilesStillOwnedGoAtExit) {
    const SharedScratch shared;
    const std::string& place = shared.place;

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
#if defined(__SANITIZE_ADDRESS__)
            __lsan_disable(); // the owner is left alive on purpose
#endif
            auto* kept = new TemporaryFile(place, "tevik.logsave.");
            std::fprintf(stderr, "made %s\n", kept->name().c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "made .*tevik\\.logsave\\.");
    EXPECT_TRUE(fs::is_empty(place));
}

} // namespace
} // namespace tevik::testing
