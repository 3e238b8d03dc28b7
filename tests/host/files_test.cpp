// Reading inputs, telling names of one file apart, and the outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"

namespace brisolt::host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Checks how inputs are read, how one file is recognised under several names, and how outputs
// replace files. GoogleTest builds a new fixture object for each test, so dir_ starts out empty
// and listing() shows what that one test left in it. The output tests let their OutputFile objects
// go out of scope before they list the folder, because a temporary that the destructors failed to
// remove shows only then. Failures arrive as std::runtime_error, and the tests compare the whole
// text, which begins with the path.
class Files : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return dir_.path() / name; }
    std::set<std::string> listing() const { return test::listing(dir_.path()); }
    TempDir dir_{"brisolt-test-files"};
};

TEST_F(Files, ReadFileRefusesWhatCannotBeAnInput) {
    // The name and max_reason become parts of the messages: 101 bytes against max_size 100 give
    // "the kernel is 101 bytes, more than the 100 that fit". Rules without a name give the plain
    // "no such file".
    const InputRules kernel = {.name = "kernel", .refuse_empty = true, .max_size = 100,
                               .max_reason = "that fit"};
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        InputRules rules;
        std::string message;  // after "PATH: "
    } cases[] = {
        {"missing", [](const fs::path&) {}, kernel, "no such kernel file"},
        {"missing, no name", [](const fs::path&) {}, {}, "no such file"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, kernel,
         "is a directory, not a kernel file"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, kernel,
         "not a regular file"},
        {"empty", [](const fs::path& p) { write_file(p, {}); }, kernel, "the kernel is empty"},
        {"one byte too large", [](const fs::path& p) { write_file(p, Bytes(101)); }, kernel,
         "the kernel is 101 bytes, more than the 100 that fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file("input");
        // The cases share one path, so whatever the last one made there has to go: mkfifo fails on
        // an existing name, and a case about a missing file needs the name free.
        fs::remove_all(p);
        c.make(p);
        try {
            read_file(p, c.rules);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), p.string() + ": " + c.message);
        }
    }
}

TEST_F(Files, ReadFileReadsEveryByte) {
    Bytes data(200000);
    // The product i * 7 repeats every 256 bytes, so i >> 9 is added to change the pattern every
    // 512: byte 0 is 0 and byte 512 is 1. A block read twice or out of place then shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + (i >> 9));
    write_file(file("f"), data);
    InputRules exactly_that_large;
    // The limit is inclusive: a file of exactly max_size bytes is read, while one byte more is
    // refused in the test above.
    exactly_that_large.max_size = data.size();
    EXPECT_EQ(read_file(file("f"), exactly_that_large), data);
    write_file(file("empty"), {});
    EXPECT_EQ(read_file(file("empty")), Bytes{}) << "empty is fine unless refused";
}

TEST_F(Files, SameFileSeesThroughSpellingsAndLinks) {
    write_file(file("a"), Bytes{1});
    // The same content as "a", so that a comparison of contents would wrongly take the two for one
    // file.
    write_file(file("b"), Bytes{1});
    // A relative link target is resolved from the folder that holds the link, so "a" means the
    // file beside it and not one in the working directory.
    fs::create_symlink("a", file("sym"));
    fs::create_hard_link(file("a"), file("hard"));
    fs::create_directory(file("d"));
    const struct {
        fs::path x, y;
        bool same;
    } cases[] = {
        {file("a"), file("a"), true},
        {file("a"), file("d") / ".." / "a", true},
        {file("a"), file("sym"), true},
        {file("a"), file("hard"), true},
        {file("a"), file("b"), false},
        {file("new"), file("d") / ".." / "new", true},  // neither exists yet
        {file("new"), file("other"), false},
        {file("new"), file("a"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x.string() + " ~ " + c.y.string());
        EXPECT_EQ(same_file(c.x, c.y), c.same);
        // The answer must not depend on the order of the arguments, which matters most when just
        // one of the two paths exists.
        EXPECT_EQ(same_file(c.y, c.x), c.same);
    }
}

TEST_F(Files, OutputReplacesAFileWholeAndLeavesNoTemporary) {
    write_file(file("out"), Bytes{'o', 'l', 'd'});
    {
        OutputFile a(file("out")), b(file("second"));
        EXPECT_EQ(read_file(file("out")), (Bytes{'o', 'l', 'd'})) << "untouched until written";
        write_outputs({{a, Bytes{'n', 'e', 'w'}}, {b, Bytes(5000, 7)}});
    }
    EXPECT_EQ(read_file(file("out")), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(read_file(file("second")), Bytes(5000, 7));
    EXPECT_EQ(listing(), (std::set<std::string>{"out", "second"}));

    // The mask decides the permissions of a new file: 0666 without the bits of 022 is 0644. It
    // belongs to the whole process, so the old one is put back right after the write.
    const mode_t mask = ::umask(022);
    { OutputFile c(file("mode")); write_outputs({{c, Bytes{1}}}); }
    ::umask(mask);
    EXPECT_EQ(fs::status(file("mode")).permissions(), fs::perms(0644)) << "not mkstemp's 0600";
}

TEST_F(Files, OutputNotWrittenLeavesNothingNewAndTheOldFile) {
    write_file(file("out"), Bytes{'o', 'l', 'd'});
    { OutputFile a(file("out")), b(file("fresh")); }
    EXPECT_EQ(read_file(file("out")), (Bytes{'o', 'l', 'd'}));
    // Neither output was passed to write_outputs, so "fresh" must not appear, not even empty.
    EXPECT_EQ(listing(), (std::set<std::string>{"out"}));
}

TEST_F(Files, OutputThroughSymbolicLinksReplacesTheFileTheyName) {
    fs::create_directory(file("d"));
    write_file(file("d") / "real", Bytes{'o', 'l', 'd'});
    fs::create_symlink("d/real", file("one"));
    fs::create_symlink(file("one"), file("two"));  // absolute, to a link
    fs::create_symlink("d/new", file("dangling"));
    {
        OutputFile a(file("two")), b(file("dangling"));
        // The chain of links ends at a regular file, so this output is replaced like one named
        // directly and not written in place.
        EXPECT_FALSE(a.direct());
        write_outputs({{a, Bytes{'n', 'e', 'w'}}, {b, Bytes{'x'}}});
    }
    EXPECT_EQ(read_file(file("d") / "real"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(read_file(file("d") / "new"), Bytes{'x'}) << "created where the link points";
    // is_symlink looks at the link itself without following it; a rename onto the link's own name
    // would have left a regular file there.
    for (const char* link : {"one", "two", "dangling"}) EXPECT_TRUE(fs::is_symlink(file(link))) << link;
    EXPECT_EQ(test::listing(file("d")), (std::set<std::string>{"new", "real"}));
}

TEST_F(Files, SpecialFilesAreWrittenDirectly) {
    // The reader has to exist before the output is opened, since opening a FIFO for writing
    // normally waits until some process has it open for reading.
    test::FifoReader reader(file("fifo"));
    {
        OutputFile o(file("fifo"));
        EXPECT_TRUE(o.direct());
        write_outputs({{o, Bytes(100000, 9)}});
    }
    // Asked for after the scope has closed the output: a FIFO's reader sees the end of the data
    // only when no writer has it open any more.
    EXPECT_EQ(reader.bytes(), Bytes(100000, 9));
    EXPECT_EQ(fs::status(file("fifo")).type(), fs::file_type::fifo);
    // Opened only: a test must not write to the real one.
    EXPECT_TRUE(OutputFile("/dev/stdout").direct());
    EXPECT_EQ(listing(), std::set<std::string>{"fifo"});
}

// A full device fails the write; the regular outputs of the same call stay
// as they were, since their renames come after every write.
TEST_F(Files, FailedDirectWriteChangesNoRegularOutput) {
    if (!test::can_make_devices()) GTEST_SKIP() << "mknod needs root";
    test::make_char_device(file("full"), 1, 7);
    write_file(file("out"), Bytes{'o', 'l', 'd'});
    try {
        OutputFile full(file("full")), out(file("out"));
        // The regular output stands first in the list on purpose: if each file were renamed right
        // after its own write, "out" would already be new when the device fails.
        write_outputs({{out, Bytes{'n', 'e', 'w'}}, {full, Bytes{1, 2, 3}}});
        FAIL() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), file("full").string() + ": cannot write: No space left on device");
    }
    EXPECT_EQ(read_file(file("out")), (Bytes{'o', 'l', 'd'}));
    EXPECT_TRUE(test::is_char_device(file("full"), 1, 7));
    EXPECT_EQ(listing(), (std::set<std::string>{"full", "out"}));
}

TEST_F(Files, OutputThatCannotBeOpenedIsNamedWithTheReason) {
    fs::create_directory(file("dir"));
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {file("dir"), "is a directory, not an output file"},
        {file("none") / "out", "cannot create a file in " + file("none").string() +
                                   ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            OutputFile o(c.path);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.path.string() + ": " + c.message);
        }
    }
    // Neither failed constructor may leave anything behind, so the folder made at the start is the
    // only name.
    EXPECT_EQ(listing(), (std::set<std::string>{"dir"}));
}

}  // namespace
}  // namespace brisolt::host
