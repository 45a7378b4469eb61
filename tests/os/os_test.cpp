/*
 * Checks the operating-system helpers: descriptor ownership by UniqueFd, retrying of interrupted
 * calls, reads and writes through FailingFd, checked opens and stats, whole-file reads, directory
 * listing, existence and file identity, and the count and limit of open descriptors. Failures are
 * expected as py::OSError or its FileNotFoundError subclass, with a message of the form "[Errno N]
 * text" followed by ": 'name'" whenever a name was passed. Scratch supplies a directory to build
 * files and links in. The descriptor tests change RLIMIT_NOFILE and put it back before they end.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/failing_fd.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "tevik/os/descriptors.hpp"
#include "tevik/os/directory.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"
#include "tevik/os/status.hpp"

namespace tevik::os {
namespace {

using ::testing::UnorderedElementsAre;
using tevik::testing::FailingFd;
using tevik::testing::Scratch;
using tevik::testing::write_file;

// F_GETFD fails with EBADF on a closed number, so this tells whether the number is still open
// without touching it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, OneOwnerClosesOnce) {
    const int raw = open_null();
    {
        UniqueFd first(raw);
        // Moving empties the source, so only third holds raw at the end of the scope and closes it
        // exactly once.
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd kept(open_null());
    // release gives up ownership without closing, so the number stays open until reset adopts it
    // again; reset with no argument then closes it.
    const int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(released));
    kept.reset(released);
    kept.reset();
    EXPECT_FALSE(is_open(released));
}

TEST(UniqueFd, CloseReportsTheSystemsAnswer) {
    UniqueFd fd(open_null());
    const int raw = fd.get();
    // close returns the errno value instead of throwing: 0 on success, and 0 again when nothing is
    // held.
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.close(), 0); // nothing held: nothing to report
    UniqueFd stale(raw);      // already closed
    // The number was already closed, so EBADF comes back, yet the holder still ends up empty.
    EXPECT_EQ(stale.close(), EBADF);
    EXPECT_FALSE(stale);
}

TEST(RetryEintr, RetriesOnlyInterruptions) {
    int calls = 0;
    // Fails with EINTR on the first two calls and returns 7 on the third, so retry_eintr must loop
    // exactly twice: calls ends at 3.
    auto interrupted_twice = [&] {
        errno = ++calls <= 2 ? EINTR : 0;
        return calls <= 2 ? -1 : 7;
    };
    EXPECT_EQ(retry_eintr(interrupted_twice), 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    // Any errno other than EINTR ends the retrying at once, with -1 returned and errno left as the
    // failure set it.
    auto fails = [&] {
        ++calls;
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(retry_eintr(fails), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(calls, 1);
}

TEST(Helpers, InterruptedCallsAreRetried) {
    {
        FailingFd fd(1, EINTR, "abcdef");
        char buffer[4] = {};
        EXPECT_EQ(read_some(fd.get(), buffer, 3), 3);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        EXPECT_EQ(pread_some(fd.get(), buffer, 2, 4), 2);
        EXPECT_EQ(std::string(buffer, 2), "ef");
        // Three calls for two reads: the one interrupted call was retried, and pread_some at
        // offset 4 reads "ef" without moving the file offset.
        EXPECT_EQ(fd.calls(), 3);
    }
    {
        FailingFd fd(2, EINTR, "", 3);
        write_all(fd.get(), "one ", fd.path());
        write_all(fd.get(), "two", fd.path());
        EXPECT_EQ(fd.content(), "one two");
        // Five calls for the two write_all calls: the extra calls are the retries, and the content
        // shows nothing was lost or written twice.
        EXPECT_EQ(fd.calls(), 5);
    }
}

TEST(Helpers, FailuresAreOsErrorsNamingTheFile) {
    FailingFd fd(2, ENOSPC, "", 100);
    write_all(fd.get(), "kept");
    // With a name, the name is appended in quotes; without one, the message ends at the system's
    // text. Either way "lost" never reaches the file.
    EXPECT_FAILS_WITH(write_all(fd.get(), "lost", fd.path()), py::OSError,
                      "[Errno 28] No space left on device: '" + fd.path() + "'");
    EXPECT_FAILS_WITH(write_all(fd.get(), "lost"), py::OSError, "[Errno 28] No space left on device");
    EXPECT_EQ(fd.content(), "kept");
    char byte;
    // read_some, unlike write_all, reports failure as -1 with errno set instead of throwing.
    EXPECT_EQ(read_some(fd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, ENOSPC);

    UniqueFd stale(open_null());
    ::close(stale.get());
    // The number was closed behind the holder's back; close_or_raise throws EBADF with the given
    // name and still leaves the holder empty.
    EXPECT_FAILS_WITH(close_or_raise(stale, "gone"), py::OSError, "[Errno 9] Bad file descriptor: 'gone'");
    EXPECT_FALSE(stale);
    EXPECT_NO_THROW(close_or_raise(stale)); // nothing held
}

TEST(Helpers, CheckedOpensAndStatusesNameTheFile) {
    Scratch scratch;
    write_file(scratch / "file", "12345");
    std::filesystem::create_symlink(scratch / "file", scratch / "link");
    const std::string file = (scratch / "file").string();
    const std::string link = (scratch / "link").string();
    const std::string missing = (scratch / "missing").string();

    const UniqueFd fd = open_or_raise(file, O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fstat_or_raise(fd.get(), file).st_size, 5);
    // file_size follows the link, so it reports the 5 bytes of the target.
    EXPECT_EQ(file_size(link), 5); // links followed
    EXPECT_TRUE(S_ISDIR(stat_or_raise(scratch.path.string()).st_mode));

    const std::string gone = "[Errno 2] No such file or directory: '" + missing + "'";
    // A missing path raises the FileNotFoundError subclass, with the same message from all three
    // calls.
    EXPECT_FAILS_WITH(open_or_raise(missing, O_RDONLY), py::FileNotFoundError, gone);
    EXPECT_FAILS_WITH(stat_or_raise(missing), py::FileNotFoundError, gone);
    EXPECT_FAILS_WITH(file_size(missing), py::FileNotFoundError, gone);
    EXPECT_FAILS_WITH(fstat_or_raise(-1, "closed"), py::OSError, "[Errno 9] Bad file descriptor: 'closed'");
    const UniqueFd made = open_or_raise((scratch / "new").string(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The mode passed with O_CREAT is the one the new file gets.
    EXPECT_EQ(stat_or_raise((scratch / "new").string()).st_mode & 0777, 0600u);
}

TEST(Helpers, WholeFilesAreReadInChunks) {
    Scratch scratch;
    std::string large;
    // 5 << 19 is 2,621,440 bytes, about 2.5 MiB, so reading it takes three 1 MiB chunks, the last
    // one partial.
    for (int i = 0; large.size() < (std::size_t{5} << 19); ++i) large += std::to_string(i) + '\n';
    write_file(scratch / "large", large);
    write_file(scratch / "empty", "");
    EXPECT_EQ(read_file((scratch / "large").string()), large); // past the 1 MiB chunk
    EXPECT_EQ(read_file((scratch / "empty").string()), "");
    const std::string dir = scratch.path.string();
    const std::string missing = (scratch / "missing").string();
    // A directory opens but cannot be read: the failure is EISDIR, reported as a plain OSError
    // with the path.
    EXPECT_FAILS_WITH(read_file(dir), py::OSError, "[Errno 21] Is a directory: '" + dir + "'");
    EXPECT_FAILS_WITH(read_file(missing), py::FileNotFoundError,
                      "[Errno 2] No such file or directory: '" + missing + "'");
}

TEST(Directories, NamesWithoutTheDotEntries) {
    Scratch scratch;
    write_file(scratch / "a.txt", "a");
    write_file(scratch / ".hidden", "h");
    std::filesystem::create_directory(scratch / "sub");
    // Listing order is not fixed, hence the unordered match; hidden names stay while "." and ".."
    // are left out.
    EXPECT_THAT(list_directory(scratch.path.string()), UnorderedElementsAre("a.txt", ".hidden", "sub"));

    DirectoryReader reader((scratch / "sub").string());
    // An empty directory gives nullopt at once, and again when asked after its end.
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(Directories, OpenFailuresNameThePath) {
    Scratch scratch;
    const std::string missing = (scratch / "missing").string();
    EXPECT_FAILS_WITH(list_directory(missing), py::FileNotFoundError,
                      "[Errno 2] No such file or directory: '" + missing + "'");
    write_file(scratch / "file", "");
    const std::string file = (scratch / "file").string();
    // Opening a regular file as a directory fails with ENOTDIR, a plain OSError rather than
    // FileNotFoundError.
    EXPECT_FAILS_WITH(DirectoryReader{file}, py::OSError, "[Errno 20] Not a directory: '" + file + "'");
}

TEST(Status, ExistsFollowsLinks) {
    Scratch scratch;
    write_file(scratch / "file", "");
    std::filesystem::create_symlink(scratch / "file", scratch / "link");
    std::filesystem::create_symlink(scratch / "gone", scratch / "dangling");
    EXPECT_TRUE(exists((scratch / "file").string()));
    EXPECT_TRUE(exists((scratch / "link").string()));
    EXPECT_TRUE(exists(scratch.path.string()));
    // A dangling link, a path through a regular file and the empty string all count as absent;
    // none of them throws.
    EXPECT_FALSE(exists((scratch / "dangling").string()));
    EXPECT_FALSE(exists((scratch / "file/below").string()));
    EXPECT_FALSE(exists(""));
}

TEST(Status, FileIdTellsDirectoriesApart) {
    Scratch scratch;
    std::filesystem::create_directories(scratch / "a");
    std::filesystem::create_directory_symlink(scratch / "a", scratch / "link");
    struct stat a {
    }, link{}, root{};
    ASSERT_EQ(::stat((scratch / "a").c_str(), &a), 0);
    ASSERT_EQ(::stat((scratch / "link").c_str(), &link), 0);
    ASSERT_EQ(::stat(scratch.path.c_str(), &root), 0);
    // stat follows the link, so the link and its target have the same identity, while the
    // enclosing directory differs.
    EXPECT_EQ(FileId::of(a), FileId::of(link));
    EXPECT_FALSE(FileId::of(a) == FileId::of(root));
}

TEST(Descriptors, OpenOnesAreCountedWhileTheyCanBeListed) {
    const auto held = open_descriptors();
    ASSERT_TRUE(held);
    {
        const UniqueFd one(open_null()), two(open_null());
        // Each of the two open descriptors adds one to the count; closing them returns it to the
        // earlier value.
        EXPECT_EQ(open_descriptors(), *held + 2);
    }
    EXPECT_EQ(open_descriptors(), held);

    // No descriptor left to list them with: none told, and nothing fails. The lowest free
    // number is the next open's, which a limit at that number refuses.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit full = saved;
    // The temporary opens and closes at once, so its number is the lowest free one. With 0 to 5
    // open, it is 6; a soft limit of 6 allows only 0 to 5, so the listing's own open is refused.
    full.rlim_cur = static_cast<rlim_t>(UniqueFd(open_null()).get());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    const auto listed = open_descriptors();
    // The limit is restored before checking, so a failed expectation is reported with the normal
    // limit back in place.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(listed, std::nullopt);
}

// The soft limit rises to what is wanted, within the hard limit, and never falls.
TEST(Descriptors, TheSoftLimitRisesWithinTheHardLimitOnly) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The soft limit is set just above the current count, so the test's own open descriptors stay
    // within it.
    const rlim_t soft = open_descriptors().value() + 16;
    // Requires room for ten more under the hard limit, which the raise to soft + 10 needs.
    ASSERT_LT(soft + 10, saved.rlim_max);
    const auto set_soft = [&saved](rlim_t value) {
        rlimit limit = saved;
        limit.rlim_cur = value;
        return ::setrlimit(RLIMIT_NOFILE, &limit);
    };
    ASSERT_EQ(set_soft(soft), 0);
    // A lower request leaves the limit where it is and returns the current value: soft - 10 gives
    // back soft.
    EXPECT_EQ(raise_descriptor_limit(soft - 10), soft);
    EXPECT_EQ(raise_descriptor_limit(soft + 10), soft + 10);
    if (saved.rlim_max != RLIM_INFINITY) {
        // A request above the hard limit is clamped to it; with an unlimited hard limit there is
        // nothing to exceed.
        EXPECT_EQ(raise_descriptor_limit(saved.rlim_max + 1), saved.rlim_max);
    }
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    // Raising the soft limit never touches the hard one.
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
    EXPECT_EQ(set_soft(saved.rlim_cur), 0);
}

} // namespace
} // namespace tevik::os
