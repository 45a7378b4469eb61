/*
 * Exercises ZipReader against archives built on the fly. write_zip creates them with libzip, and
 * some tests then patch the raw bytes to get shapes libzip would not write itself. Each test gets
 * a fresh scratch directory holding the archive and an extraction target. The tests check several
 * things: where cleaned member names land, that existing links in the target are never written
 * through, and which exception and message each kind of damaged, encrypted or unsupported archive
 * raises. They also check the byte, member-count and stop bounds of extract_all, and the list of
 * files a whole extraction reports. listing() is the common way to assert exactly what ended up on
 * disk.
 */
#include "tevik/zip/reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <set>

#include "support/failure.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::testing::failure;
using tevik::testing::read_file;
using tevik::testing::write_file;
using tevik::zip::ExtractLimits;
using tevik::zip::ZipReader;

// One member to put in a test archive; the defaults give a deflated, unencrypted member with no
// Unix mode.
struct Entry {
    std::string name;
    std::string data;
    std::uint32_t unix_mode = 0; // stored in the external attributes when set
    const char* password = nullptr;
    zip_int32_t method = ZIP_CM_DEFLATE;
};

void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr) << code;
    for (const auto& entry : entries) {
        // The buffer is not copied or freed by libzip (last argument 0), so `entries` must outlive
        // zip_close, which is where the data is actually read.
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(archive);
        auto i = static_cast<zip_uint64_t>(index);
        ASSERT_EQ(zip_set_file_compression(archive, i, entry.method, 0), 0);
        if (entry.unix_mode != 0) {
            // The Unix mode sits in the high 16 bits of the external attributes. For example,
            // S_IFLNK | 0777 shifted left by 16 marks the member as a symbolic link.
            ASSERT_EQ(zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, entry.unix_mode << 16), 0);
        }
        if (entry.password != nullptr) {
            ASSERT_EQ(zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, entry.password), 0);
        }
    }
    // zip_close writes the whole archive. A failure here would otherwise only show up later as an
    // unreadable file.
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// Every path below `root`, relative, with "/" after directories and "@" after
// links; links are listed, never followed.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> found;
    // recursive_directory_iterator does not descend into directory symlinks by default, which is
    // what keeps links listed but not followed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            name += "@";
        else if (it->is_directory())
            name += "/";
        found.insert(name);
    }
    return found;
}

class ZipReaderTest : public ::testing::Test {
protected:
    // Scratch supplies a fresh directory per test. `target` and `zip_path` are only paths; neither
    // exists until a test creates it.
    tevik::testing::Scratch scratch;
    fs::path root = scratch.path, target = root / "target", zip_path = root / "archive.zip";
};

TEST_F(ZipReaderTest, NamesKeepArchiveOrder) {
    write_zip(zip_path, {{"b.txt", "b"}, {"a/", ""}, {"a/c.txt", "c"}, {"z", "z"}});
    ZipReader reader(zip_path);
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"b.txt", "a/", "a/c.txt", "z"}));
    EXPECT_TRUE(reader.contains("a/"));
    EXPECT_FALSE(reader.contains("a"));
}

TEST_F(ZipReaderTest, MemberNamesLandInsideTarget) {
    struct Case {
        const char* name;
        const char* lands; // relative to target; a trailing "/" means a directory
    };
    const Case cases[] = {
        {"../evil", "evil"},
        {"/abs", "abs"},
        {"a/../../x", "a/x"},
        {"./a//b", "a/b"},
        {"dir/", "dir/"},
        {"../../up/../y/", "up/y/"},
        {"back\\slash", "back\\slash"}, // an ordinary character on POSIX
        {"C:/drive", "C:/drive"},
        {"../", ""}, // a directory that cleans to the target itself
    };
    std::vector<Entry> entries;
    for (const auto& c : cases) entries.push_back({c.name, std::string(c.name).ends_with('/') ? "" : c.name});
    write_zip(zip_path, entries);

    ZipReader reader(zip_path);
    reader.extract_all(target);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path expected = target / c.lands;
        // "../" cleans to the empty path, so the expected location is the target itself and must
        // be a directory.
        if (std::string(c.lands).ends_with('/') || *c.lands == '\0') {
            EXPECT_TRUE(fs::is_directory(expected));
        } else {
            EXPECT_TRUE(fs::is_regular_file(expected));
            EXPECT_EQ(read_file(expected), c.name);
        }
    }
    // "C:/" appears as a directory because ':' is an ordinary character on POSIX and only "/"
    // splits the name.
    EXPECT_EQ(listing(target), (std::set<std::string>{"C:/", "C:/drive", "a/", "a/b", "a/x", "abs", "back\\slash",
                                                      "dir/", "evil", "up/", "up/y/"}));
    // The root should hold exactly archive.zip and target, so any third entry means a member
    // escaped.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2)
        << "something was written outside the target";

    fs::path written = reader.extract("a/../../x", root / "other");
    // Single-member extraction cleans the name the same way and returns the canonical path of the
    // file it wrote, creating "other" on the way.
    EXPECT_EQ(written, fs::canonical(root / "other") / "a" / "x");
}

TEST_F(ZipReaderTest, FileMemberNamedLikeTheTargetFails) {
    // ".." cleans to the target itself, which cannot become a regular file.
    write_zip(zip_path, {{"..", "data"}});
    ZipReader reader(zip_path);
    EXPECT_THROW(reader.extract_all(target), tevik::py::OSError);
    // is_empty would throw on a missing path, so this also shows the target directory was created
    // before the failure.
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ZipReaderTest, SymlinkMemberBecomesRegularFile) {
    // Both members are marked as links through the Unix mode; the reader writes their link text as
    // ordinary file content instead.
    write_zip(zip_path, {{"link", "/etc/passwd", S_IFLNK | 0777}, {"dir/link", "../..", S_IFLNK | 0777}});
    ZipReader(zip_path).extract_all(target);
    EXPECT_EQ(listing(target), (std::set<std::string>{"dir/", "dir/link", "link"}));
    EXPECT_EQ(read_file(target / "link"), "/etc/passwd");
    EXPECT_EQ(read_file(target / "dir/link"), "../..");
}

TEST_F(ZipReaderTest, ExistingDirectoryLinksInTargetAreNeverFollowed) {
    struct Case {
        const char* member;
        const char* link;   // created in the target before extraction
        bool points_inside; // to target/real, else to a directory outside
    };
    const Case cases[] = {
        {"out/x", "out", false},
        {"in/x", "in", true},
        {"out/", "out", false},
        {"in/sub/x", "in", true},
    };
    // Each case rebuilds the target, the outside directory and the link, so cases do not see one
    // another's leftovers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        fs::remove_all(target);
        fs::remove_all(root / "outside");
        fs::create_directories(target / "real");
        fs::create_directories(root / "outside");
        fs::create_directory_symlink(c.points_inside ? target / "real" : root / "outside", target / c.link);
        write_zip(zip_path, {{c.member, std::string(c.member).ends_with('/') ? "" : "data"}});

        ZipReader reader(zip_path);
        // Extraction fails whether the link points outside or back inside the target, so a path
        // through any existing directory link is refused.
        EXPECT_THROW(reader.extract_all(target), tevik::py::OSError);
        EXPECT_TRUE(fs::is_empty(root / "outside"));
        EXPECT_TRUE(fs::is_empty(target / "real"));
        EXPECT_TRUE(fs::is_symlink(target / c.link));
    }
}

// A file-level link already in the target is replaced by the member. The file it pointed to keeps
// its content.
TEST_F(ZipReaderTest, ExistingFileLinkIsReplacedNotWrittenThrough) {
    fs::create_directories(target);
    write_file(root / "victim", "untouched");
    fs::create_symlink(root / "victim", target / "leaf");
    write_zip(zip_path, {{"leaf", "member"}});

    ZipReader(zip_path).extract_all(target);
    EXPECT_EQ(read_file(root / "victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(target / "leaf"));
    EXPECT_EQ(read_file(target / "leaf"), "member");
}

// Archives that a strict consistency check at open would refuse but that are valid.
TEST_F(ZipReaderTest, OpensValidArchivesOfOtherWriters) {
    // Duplicate names (Python's zipfile writes them): the last one wins.
    write_zip(zip_path, {{"xa", "1", 0, nullptr, ZIP_CM_STORE}, {"xb", "2", 0, nullptr, ZIP_CM_STORE}});
    std::string bytes = read_file(zip_path);
    // Renames every "xb" to "xa", in both the local header and the central directory, giving two
    // members with the same name. STORE keeps the data bytes "1" and "2" literal.
    for (auto at = bytes.find("xb"); at != std::string::npos; at = bytes.find("xb")) bytes[at + 1] = 'a';
    write_file(zip_path, bytes);
    ZipReader duplicates(zip_path);
    EXPECT_EQ(duplicates.names(), (std::vector<std::string>{"xa", "xa"}));
    // The second "xa", holding "2", is the one extracted by name.
    EXPECT_EQ(read_file(duplicates.extract("xa", target)), "2");
    // A whole extraction writes both duplicates in order, so the later one's data is what remains.
    duplicates.extract_all(root / "all");
    EXPECT_EQ(read_file(root / "all/xa"), "2");

    // Info-ZIP writing to a pipe: data descriptors, and a local header that
    // carries the uncompressed size while the central directory carries all.
    write_file(root / "a.txt", "streamed text");
    // Piping through cat makes zip's output non-seekable, so the archive is written in streamed
    // form. Quotes guard the scratch path in the shell.
    std::string command = "cd '" + root.string() + "' && zip -q - a.txt | cat > streamed.zip";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ZipReader streamed(root / "streamed.zip");
    EXPECT_EQ(read_file(streamed.extract("a.txt", root / "s")), "streamed text");

    // An empty archive is its end record alone.
    write_file(root / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    ZipReader empty(root / "empty.zip");
    EXPECT_TRUE(empty.names().empty());
    empty.extract_all(root / "e");
    EXPECT_TRUE(fs::is_empty(root / "e"));
}

TEST_F(ZipReaderTest, UnreadableArchivesFailAtOpen) {
    write_file(root / "text.zip", "this is not a zip file at all\n");
    write_zip(zip_path, {{"a.txt", std::string(4096, 'a')}, {"b.txt", "b"}});
    std::string whole = read_file(zip_path);
    // Cutting the file in half drops the central directory and end record.
    write_file(root / "truncated.zip", whole.substr(0, whole.size() / 2));

    for (const char* name : {"text.zip", "truncated.zip"}) {
        SCOPED_TRACE(name);
        // Plain text and a truncated archive both fail in the constructor with the same message.
        EXPECT_EQ(failure<tevik::zip::Error>([&] { ZipReader reader(root / name); }), "File is not a zip file");
    }
    std::string missing = failure<tevik::py::FileNotFoundError>([&] { ZipReader reader(root / "gone.zip"); });
    // The not-found message names the missing path.
    EXPECT_NE(missing.find((root / "gone.zip").string()), std::string::npos) << missing;
}

TEST_F(ZipReaderTest, EncryptedMemberFailsWithoutOutput) {
    // ASSERT stops the test if this libzip build cannot encrypt, since the archive below could not
    // be written.
    ASSERT_TRUE(zip_encryption_method_supported(ZIP_EM_TRAD_PKWARE, 1));
    write_zip(zip_path, {{"secret.txt", "hidden", 0, "password"}});
    ZipReader reader(zip_path);
    EXPECT_EQ(failure<tevik::zip::Error>([&] { reader.extract_all(target); }),
              "File 'secret.txt' is encrypted, password required for extraction");
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ZipReaderTest, DamagedMemberLeavesEarlierMembersAndNoPartialFile) {
    write_zip(zip_path,
              {{"good", "fine", 0, nullptr, ZIP_CM_STORE}, {"bad", "CORRUPTED-CONTENT", 0, nullptr, ZIP_CM_STORE}});
    std::string bytes = read_file(zip_path);
    // STORE keeps the content bytes literal in the file, so changing its first byte to 'X' alters
    // the data without updating the stored CRC-32. Reading it back then fails the CRC check.
    bytes[bytes.find("CORRUPTED-CONTENT")] = 'X';
    write_file(zip_path, bytes);
    fs::create_directories(target);
    // A pre-existing "bad" lets the test check that the failed member never replaced it.
    write_file(target / "bad", "old");

    ZipReader reader(zip_path);
    EXPECT_EQ(failure<tevik::zip::Error>([&] { reader.extract_all(target); }), "Bad CRC-32 for file 'bad'");
    EXPECT_EQ(listing(target), (std::set<std::string>{"bad", "good"}));
    EXPECT_EQ(read_file(target / "good"), "fine");
    EXPECT_EQ(read_file(target / "bad"), "old") << "a failed member replaced the file already there";
}

TEST_F(ZipReaderTest, UnsupportedCompressionMethodFails) {
    write_zip(zip_path, {{"odd", "payload", 0, nullptr, ZIP_CM_STORE}});
    std::string bytes = read_file(zip_path);
    // Method 97 in the local header (offset 8) and the central directory (offset 10).
    bytes[bytes.find("PK\x03\x04") + 8] = 97;
    // Both headers are patched so neither copy of the method agrees with what the reader supports.
    bytes[bytes.find("PK\x01\x02") + 10] = 97;
    write_file(zip_path, bytes);

    ZipReader reader(zip_path);
    std::string text = failure<tevik::zip::Error>([&] { reader.extract("odd", target); });
    EXPECT_NE(text.find("compression method is not supported"), std::string::npos) << text;
    // The unsupported method is detected before any output file appears.
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ZipReaderTest, ByteBoundCountsWrittenBytes) {
    const std::string big(1 << 20, '\0'); // four chunks, a few KiB compressed
    write_zip(zip_path, {{"small", "tiny"}, {"big", big}});
    ZipReader reader(zip_path);

    // 64 KiB: "small" (4 bytes) fits, "big" (1048576 bytes) does not, and no partial "big" is left
    // behind.
    EXPECT_THROW(reader.extract_all(target, {.max_total_bytes = 64 * 1024}), tevik::zip::LimitError);
    EXPECT_EQ(listing(target), (std::set<std::string>{"small"}));

    // The bound is on the whole call: the small member's bytes count too.
    EXPECT_THROW(reader.extract_all(root / "t2", {.max_total_bytes = big.size()}), tevik::zip::LimitError);
    EXPECT_EQ(listing(root / "t2"), (std::set<std::string>{"small"}));

    // 1048580 is exactly the total, so the bound is inclusive.
    reader.extract_all(root / "t3", {.max_total_bytes = big.size() + 4});
    EXPECT_EQ(read_file(root / "t3/big"), big);
}

TEST_F(ZipReaderTest, MemberCountBoundStopsBeforeWriting) {
    write_zip(zip_path, {{"a", "1"}, {"b/", ""}, {"b/c", "3"}});
    ZipReader reader(zip_path);
    // Three members counting the directory, against a bound of 2, so it fails before anything is
    // written; the target may not even exist.
    EXPECT_THROW(reader.extract_all(target, {.max_members = 2}), tevik::zip::LimitError);
    EXPECT_FALSE(fs::exists(target) && !fs::is_empty(target));
    reader.extract_all(target, {.max_members = 3});
    EXPECT_EQ(listing(target), (std::set<std::string>{"a", "b/", "b/c"}));
}

// A stop that says yes from its sixth ask on.
int asks = 0;
// Counts every ask in `asks` and answers yes once the count reaches 6.
bool stop_at_the_sixth_ask() { return ++asks >= 6; }

TEST_F(ZipReaderTest, StopEndsTheExtractionAndLeavesNoPartialMember) {
    const std::string big(1 << 20, '\0'); // four chunks
    write_zip(zip_path, {{"small", "tiny"}, {"big", big}, {"after", "x"}});
    ZipReader reader(zip_path);
    // Asked before each member and each block: three asks for "small", the sixth in "big".
    asks = 0;
    EXPECT_THROW(reader.extract_all(target, {.stop = stop_at_the_sixth_ask}), tevik::zip::ExtractStopped);
    // Exactly six asks shows the extraction asks nothing further once told to stop.
    EXPECT_EQ(asks, 6);
    // "big", stopped mid-way, leaves no file, and "after" is never reached.
    EXPECT_EQ(listing(target), (std::set<std::string>{"small"}));
}

TEST_F(ZipReaderTest, AWholeExtractionTellsTheFilesItWroteAndSkipsMembersByName) {
    write_zip(zip_path, {{"dir/", ""}, {"./dir//a", "1"}, {"../up", "2"}, {"b", "3"}});
    ZipReader reader(zip_path);
    // Reported names are the cleaned relative paths of files only. "./dir//a" is reported as
    // "dir/a" and "../up" as "up"; the directory "dir/" is not reported.
    EXPECT_EQ(reader.extract_all(target), (std::vector<std::string>{"dir/a", "up", "b"}));
    fs::remove_all(target);
    // Skipped names are the members' own; directories are made but not told.
    EXPECT_EQ(reader.extract_all(target, {}, {"../up", "b"}), (std::vector<std::string>{"dir/a"}));
    EXPECT_EQ(listing(target), (std::set<std::string>{"dir/", "dir/a"}));
}

TEST_F(ZipReaderTest, ExtractsOneMember) {
    write_zip(zip_path, {{"results.json", "{}"}, {"logs/TaskLog", "line\n"}});
    ZipReader reader(zip_path);

    fs::path written = reader.extract("logs/TaskLog", target);
    // Intermediate directories are created and the returned path is canonical.
    EXPECT_EQ(written, fs::canonical(target) / "logs" / "TaskLog");
    EXPECT_EQ(listing(target), (std::set<std::string>{"logs/", "logs/TaskLog"}));

    // A later whole extraction replaces the member written alone, unless told to skip it.
    write_file(written, "stale");
    // A skipped member is left as it is on disk, here with "stale" content.
    EXPECT_EQ(reader.extract_all(target, {}, {"logs/TaskLog"}), (std::vector<std::string>{"results.json"}));
    EXPECT_EQ(read_file(written), "stale");
    EXPECT_EQ(reader.extract_all(target), (std::vector<std::string>{"results.json", "logs/TaskLog"}));
    EXPECT_EQ(read_file(written), "line\n");
    EXPECT_EQ(listing(target), (std::set<std::string>{"logs/", "logs/TaskLog", "results.json"}));

    EXPECT_EQ(failure<tevik::py::KeyError>([&] { reader.extract("missing.json", target); }),
              "There is no item named 'missing.json' in the archive");
}

} // namespace
