// A section's log saved in /tmp: what the name may hold, and that a failure leaves nothing, neither
// at the name nor a temporary file. The copies are the tests' own, so that they can act in the
// middle of a save.
#include "tevik/log/commands/logsave.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "tevik/log/commands/tempdir.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::testing {
namespace {

namespace fs = std::filesystem;
using log::commands::remove_stale_files;
using log::commands::SAVE_DIR;
using log::commands::save_log;
using log::commands::SAVE_TEMP_PREFIX;
using log::commands::SpanCopy;
using log::commands::TextSink;

// The temporary files of saves that this process holds open.
std::vector<std::string> open_save_files() {
    std::vector<std::string> found;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(fd.path(), error).native();
        if (!error && target.starts_with("/tmp/tevik.logsave.")) found.push_back(target);
    }
    return found;
}

// A save's own name in /tmp (its section id begins with `stem`), removed with what it holds when
// the test ends.
class SavedName {
public:
    explicit SavedName(const std::string& tag, const std::string& stem = "tevik-logsave-test-")
        : id_(stem + std::to_string(::getpid()) + "-" + tag), path_("/tmp/" + id_ + ".log") {
        clear();
    }
    ~SavedName() { clear(); }
    const std::string& id() const { return id_; }
    const fs::path& path() const { return path_; }
    fs::file_type type() const { return fs::symlink_status(path_).type(); }

private:
    void clear() const {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string id_;
    fs::path path_;
};

// A copy of `text` that notes the temporary file it writes into, and then runs `meanwhile`.
SpanCopy copy_of(std::string text, std::string& temporary, std::function<void()> meanwhile = {}) {
    return [text = std::move(text), &temporary, meanwhile = std::move(meanwhile)](const TextSink& sink) {
        sink(text);
        const auto open = open_save_files();
        if (open.size() == 1) temporary = open.front();
        if (meanwhile) meanwhile();
        return !text.empty();
    };
}

TEST(LogSave, WritesAFileOfItsOwnAndRenamesItOverTheName) {
    SavedName name("plain");
    for (const bool existing : {false, true}) {
        if (existing) write_file(name.path(), "an older save, longer than this one");
        std::string temporary;
        const auto saved = save_log(copy_of("the log\n", temporary), name.id());
        EXPECT_EQ(saved.path, name.path().native());
        EXPECT_EQ(read_file(name.path()), "the log\n");
        EXPECT_FALSE(temporary.empty());
        EXPECT_FALSE(fs::exists(temporary));
        // What is sent is read through the descriptor it was written through.
        char first[3] = {};
        EXPECT_EQ(::pread(saved.file.get(), first, 3, 0), 3);
        EXPECT_EQ(std::string(first, 3), "the");
    }
}

// A name that holds no file is refused as reading refuses what is no file, and is left as it
// was: nothing is written through it, nothing is created there, and no temporary file stays.
TEST(LogSave, ANameThatHoldsNoFileIsRefusedAndLeftAsItWas) {
    Scratch scratch;
    const fs::path target = write_file(scratch / "target", "kept");
    const struct {
        std::string tag;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
        std::string error; // before ": '/tmp/...'"
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo,
         "[Errno 22] Invalid argument"},
        {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }, fs::file_type::symlink,
         "[Errno 22] Invalid argument"},
        {"dangling", [&](const fs::path& p) { fs::create_symlink(scratch / "none", p); }, fs::file_type::symlink,
         "[Errno 22] Invalid argument"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory,
         "[Errno 21] Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        SavedName name(c.tag);
        c.make(name.path());
        std::string temporary;
        EXPECT_FAILS_WITH(save_log(copy_of("the log\n", temporary), name.id()), py::OSError,
                          c.error + ": '" + name.path().native() + "'");
        EXPECT_EQ(name.type(), c.type);
        EXPECT_FALSE(temporary.empty());
        EXPECT_FALSE(fs::exists(temporary));
    }
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_FALSE(fs::exists(scratch / "none"));
}

// The rename fails once the temporary file is gone (a cleaner of /tmp took it meanwhile):
// nothing is left at the name, where the name was created first.
TEST(LogSave, AFailedRenameLeavesNothingAtTheName) {
    SavedName name("renamed");
    std::string temporary;
    const auto take = [&] { ASSERT_EQ(::unlink(temporary.c_str()), 0); };
    EXPECT_FAILS_WITH(save_log(copy_of("the log\n", temporary, take), name.id()), py::FileNotFoundError,
                      "[Errno 2] No such file or directory: '" + name.path().native() + "'");
    EXPECT_EQ(name.type(), fs::file_type::not_found);
    EXPECT_TRUE(open_save_files().empty());
}

// A viewer's start removes the temporary files that killed viewers left in /tmp, and never a
// save, though its section's id begins as their names do.
TEST(LogSave, AViewersStartKeepsASaveNamedLikeATemporaryFile) {
    SavedName name("kept", std::string(SAVE_TEMP_PREFIX));
    std::string temporary;
    save_log(copy_of("the log\n", temporary), name.id()); // its descriptor closed: no viewer holds it
    std::string stale = "/tmp/" + std::string(SAVE_TEMP_PREFIX) + "XXXXXX";
    ASSERT_EQ(::close(::mkstemp(stale.data())), 0); // as a killed viewer left it: unlocked
    remove_stale_files(std::string(SAVE_DIR), SAVE_TEMP_PREFIX);
    EXPECT_EQ(read_file(name.path()), "the log\n");
    EXPECT_FALSE(fs::exists(stale));
}

TEST(LogSave, AnEmptySpanOrASectionIdThatIsNoTextLeavesNothing) {
    SavedName name("empty");
    std::string temporary;
    EXPECT_FAILS_WITH(save_log(copy_of("", temporary), name.id()), py::TypeError, "the section's span is empty");
    EXPECT_FALSE(temporary.empty() || fs::exists(temporary));
    EXPECT_EQ(name.type(), fs::file_type::not_found);
    temporary.clear();
    EXPECT_FAILS_WITH(save_log(copy_of("the log\n", temporary), Json()), py::TypeError, "section_id is not text");
    EXPECT_FALSE(temporary.empty() || fs::exists(temporary));
}

} // namespace
} // namespace tevik::testing
