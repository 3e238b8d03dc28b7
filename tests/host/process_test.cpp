// The runner and the scratch folder: what a program gets and what comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "files.h"
#include "process.h"

namespace brisolt::host {
namespace {

namespace fs = std::filesystem;

// Runs small programs and shell scripts and compares what comes back: output, error text, exit
// status and signal. The runner tests use run_program, which returns a result even when the
// program fails and throws when it cannot be started, while run_tool turns a failing program into
// an exception. Later tests read signal masks from /proc to see what a child inherits, and make
// scratch folders under a changed TMPDIR. Environment variables belong to the whole process, so
// each test that sets them also undoes it.
ProgramResult sh(const std::string& script, const RunOptions& options = {}) {
    return run_program({"sh", "-c", script}, options);
}

TEST(Runner, ReportsOutputsAndHowTheProgramEnded) {
    const struct {
        const char* script;
        // A program ended by a signal gets 128 plus the signal's number as its status, as a shell
        // reports it: SIGTERM is 15, so status is 143 and signal is 15. After a normal exit signal
        // is 0.
        int status, signal;
        const char* out;
        const char* err;
    } cases[] = {
        {"printf out; printf err >&2", 0, 0, "out", "err"},
        {"printf 'a\\nb'; exit 3", 3, 0, "a\nb", ""},
        {"printf gone >&2; kill -TERM $$", 128 + SIGTERM, SIGTERM, "", "gone"},
        {"read x; echo \"[$x]\"", 0, 0, "[]\n", ""},  // stdin is empty, not this process's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const ProgramResult r = sh(c.script);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.succeeded(), c.status == 0);
    }
}

// A program that fills the stderr pipe before it writes to stdout: a runner
// that read stdout to its end first would wait for it forever.
TEST(Runner, ReadsBothPipesAtOnce) {
    // Both amounts are well above the 64 KiB that a Linux pipe holds by default, so the program
    // can finish only while both pipes are being drained.
    const ProgramResult r = sh("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.size(), 300000u);
    EXPECT_EQ(r.out.size(), 200000u);
}

TEST(Runner, PassesArgumentsAsTheyAreWithoutAShell) {
    // The printf program repeats its format for the arguments left over, so each argument ends
    // with its own bar. The empty one shows as the second bar of "||"; a shell would have run
    // $(id) and expanded the star.
    const ProgramResult r = run_program({"printf", "%s|", "a b", "$(id)", ";", "*", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a b|$(id)|;|*||");
}

TEST(Runner, SetsFolderAndEnvironment) {
    TempDir dir("brisolt-test-runner");
    // Set in this process first, so that the child would inherit it: the test can then tell
    // removal from a variable that was never there. An env entry without "=" removes the name, and
    // one with it is split at the first "=", so the value "x=y" arrives whole.
    setenv("BRISOLT_TEST_GONE", "1", 1);
    setenv("BRISOLT_TEST_CHANGED", "old", 1);
    const ProgramResult r =
        sh("pwd; echo \"${BRISOLT_TEST_GONE-unset} $BRISOLT_TEST_CHANGED $BRISOLT_TEST_NEW\"",
           {.cwd = dir.path(),
            .env = {"BRISOLT_TEST_GONE", "BRISOLT_TEST_CHANGED=new", "BRISOLT_TEST_NEW=x=y"}});
    unsetenv("BRISOLT_TEST_GONE");
    unsetenv("BRISOLT_TEST_CHANGED");
    // The canonical path is compared because pwd may print the folder with symbolic links
    // resolved, for instance when TMPDIR leads through one.
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\nunset new x=y\n");
}

TEST(Runner, ProgramThatCannotStartIsNamed) {
    try {
        run_program({"/nonexistent-brisolt-tool"});
        FAIL() << "it started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-brisolt-tool"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST(RunTool, FailureCarriesTheToolsOwnMessage) {
    TempDir dir("brisolt-test-runner");
    const struct {
        const char* script;
        const char* expected;  // the whole message
    } cases[] = {
        {"echo 'bad input' >&2; echo ignored; exit 1", "sh failed (exit status 1):\nbad input"},
        {"echo 'only stdout'; exit 2", "sh failed (exit status 2):\nonly stdout"},
        {"kill -KILL $$", "sh failed (signal 9 (Killed))"},
    };
    // The message takes stderr when there is some, else stdout, and ends after the status when
    // both are empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            run_tool({"sh", "-c", c.script}, dir.path());
            ADD_FAILURE() << "no failure reported";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
    // Text on stderr alone is no failure; the exit status decides.
    EXPECT_NO_THROW(run_tool({"sh", "-c", "echo fine >&2"}, dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the outputs are not kept in the tool's folder";
}

// The signal bits of a /proc/PID/status line such as "SigBlk:".
std::uint64_t status_mask(const std::string& status, const std::string& field) {
    // The newline in front makes the field match only at the start of a line. The value begins
    // after that newline, the name and the colon, hence size() + 2.
    const auto at = status.find("\n" + field + ":");
    // A missing field must not read as 0, because 0 is just what the checks on the child hope to
    // find.
    if (at == std::string::npos) throw std::runtime_error("no " + field);
    return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

// The signals blocked for the clean-up's thread must not stay blocked in
// the tools it runs, or an interrupted tool would run on.
TEST(CleanUpOnInterruption, ToolsStartWithTheSignalsOpen) {
    clean_up_on_interruption();
    // Signal n is bit n - 1 of the mask: SIGHUP 1, SIGINT 2 and SIGTERM 15 give 0x1, 0x2 and
    // 0x4000, together 0x4003.
    const std::uint64_t three = 1u << (SIGINT - 1) | 1u << (SIGTERM - 1) | 1u << (SIGHUP - 1);
    const ProgramResult self = run_program({"cat", "/proc/" + std::to_string(::getpid()) + "/status"});
    ASSERT_EQ(status_mask(self.out, "SigBlk") & three, three) << "blocked here";
    const ProgramResult child = run_program({"cat", "/proc/self/status"});
    EXPECT_EQ(status_mask(child.out, "SigBlk") & three, 0u);
    // Checked as well as the blocked set, because an ignored signal stays ignored across exec and
    // would leave the tool just as deaf.
    EXPECT_EQ(status_mask(child.out, "SigIgn") & three, 0u);
}

// Points TMPDIR somewhere for one test.
class WithTmpdir : public ::testing::Test {
protected:
    void point_to(const fs::path& p) { setenv("TMPDIR", p.c_str(), 1); }
    void TearDown() override {
        if (had_) setenv("TMPDIR", saved_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    // Read while the fixture is built, before a test can call point_to. The text is copied into
    // saved_ because setenv may invalidate the pointer, and had_ tells an unset variable from an
    // empty one.
    const char* old_ = std::getenv("TMPDIR");
    bool had_ = old_ != nullptr;
    std::string saved_ = old_ ? old_ : "";
};

TEST_F(WithTmpdir, ScratchFolderLivesInTmpdirAndGoesWithItsContents) {
    // Made before TMPDIR is changed, so it lies in the usual place and not inside itself. It also
    // outlives the inner folder, whose removal could not be told apart otherwise.
    TempDir base("brisolt-test-base");
    point_to(base.path());
    fs::path made;
    {
        TempDir dir("brisolt-scratch");
        made = dir.path();
        EXPECT_EQ(made.parent_path(), base.path());
        EXPECT_TRUE(made.filename().string().starts_with("brisolt-scratch."));
        fs::create_directories(made / "sub");
        write_file(made / "sub" / "f", std::vector<std::uint8_t>{'x'});
    }
    EXPECT_FALSE(fs::exists(made));
}

TEST_F(WithTmpdir, MissingTmpdirIsNamedWithTheReason) {
    TempDir base("brisolt-test-base");
    point_to(base.path() / "gone");
    try {
        TempDir dir("brisolt-scratch");
        FAIL() << "made " << dir.path();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create a scratch folder in " +
                                             (base.path() / "gone").string() +
                                             " (TMPDIR): No such file or directory");
    }
}

}  // namespace
}  // namespace brisolt::host
