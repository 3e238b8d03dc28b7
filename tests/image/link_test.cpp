// The link driver on the real loader build: what it extracts, and what it
// reports and leaves behind when a tool fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>

#include "elf.h"
#include "files.h"
#include "link.h"
#include "process.h"

namespace brisolt {
namespace {

namespace fs = std::filesystem;

// Points the system temporary directory at an empty one of the test's own,
// so that whatever the driver leaves there shows.
class LinkDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) saved_ = old;
        had_ = old != nullptr;
        setenv("TMPDIR", scratch_.path().c_str(), 1);
    }
    void TearDown() override {
        if (had_) setenv("TMPDIR", saved_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    bool scratch_empty() const { return fs::is_empty(scratch_.path()); }

    host::TempDir scratch_{"brisolt-test-link"};
    std::string saved_;
    bool had_ = false;
};

std::vector<std::uint8_t> fake_payload(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = std::uint8_t(0xa5 ^ (i * 7));
    return p;
}

// The link does not look inside the payload, so any bytes of at least the
// header-plus-stream-start length link; the lengths cover each residue of
// the image's end modulo 4.
TEST_F(LinkDriver, RawImageIsTheLinkFromStartupThroughThePayload) {
    for (std::size_t n : {18u, 19u, 20u, 21u, 4099u}) {
        SCOPED_TRACE("payload of " + std::to_string(n) + " bytes");
        const auto payload = fake_payload(n);
        const LinkedImage img = link_loader(payload);
        const ImageLayout& l = img.layout;

        EXPECT_EQ(l.link_addr, 0x82000000u);
        EXPECT_EQ(l.payload_start % 4, 0u);
        ASSERT_EQ(img.raw.size(), l.image_end - l.link_addr);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                               img.raw.begin() + (l.payload_start - l.link_addr)));

        // Every loaded section of the link appears at its address in the raw
        // image, and nothing else is in it.
        const elf::Reader elf(img.elf, "loader.elf");
        std::size_t covered = 0;
        for (const auto& s : elf.sections()) {
            if (!(s.flags & elf::shf_alloc) || s.type == elf::sht_nobits || s.size == 0) continue;
            SCOPED_TRACE(s.name);
            ASSERT_GE(s.addr, l.link_addr);
            ASSERT_LE(s.addr + s.size, l.image_end);
            EXPECT_TRUE(std::equal(img.elf.begin() + s.offset, img.elf.begin() + s.offset + s.size,
                                   img.raw.begin() + (s.addr - l.link_addr)));
            covered += s.size;
        }
        EXPECT_LE(img.raw.size() - covered, 6u) << "only alignment fill between the sections";
        EXPECT_EQ(elf.symbol("startup").value, l.link_addr);
        EXPECT_EQ(elf.symbol("image_end").value, l.image_end);
        EXPECT_TRUE(scratch_empty());
    }
}

TEST_F(LinkDriver, FailingLinkReportsTheLinkersMessageAndCleansUp) {
    // One byte short of the shortest payload: the layout's own assertion.
    try {
        link_loader(fake_payload(17));
        FAIL() << "the link succeeded";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("mipsel-linux-gnu-ld"), std::string::npos) << msg;
        EXPECT_NE(msg.find("the payload is shorter than"), std::string::npos) << msg;
    }
    EXPECT_TRUE(scratch_empty());
}

// A tool that fails in a full TMPDIR must still be heard: its output goes
// through pipes, not into files in the scratch folder, which could not grow
// either. A file size limit stands in for the full disk (with SIGXFSZ
// ignored, a write past it fails with EFBIG).
TEST_F(LinkDriver, FailingToolIsHeardWhenTheScratchFolderCannotGrow) {
    const fs::path ld = scratch_.path() / "ld";
    const std::string script =
        "#!/bin/sh\n"
        "i=0; while [ $i -lt 3000 ]; do echo \"ld: line $i of a long report\" >&2; i=$((i+1)); done\n"
        "echo 'ld: final link failed: No space left on device' >&2\n"
        "exit 1\n";
    host::write_file(ld, std::vector<std::uint8_t>(script.begin(), script.end()));
    fs::permissions(ld, fs::perms(0755));
    LinkTools tools = LinkTools::built_in();
    tools.ld = ld.string();

    struct sigaction ignore = {}, old_action = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    const rlimit small = {64 << 10, old_limit.rlim_max};  // room for objcopy's payload.o, not the report
    setrlimit(RLIMIT_FSIZE, &small);
    std::string msg;
    try {
        link_loader(fake_payload(64), tools);
    } catch (const std::runtime_error& e) {
        msg = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_NE(msg.find("ld failed (exit status 1)"), std::string::npos) << msg;
    EXPECT_NE(msg.find("ld: line 2999 of a long report\nld: final link failed: No space left on device"),
              std::string::npos)
        << msg;
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), {}), 1) << "only the stand-in";
}

TEST_F(LinkDriver, MissingToolIsReportedByPath) {
    LinkTools tools = LinkTools::built_in();
    tools.ld = (scratch_.path() / "no-such-ld").string();
    try {
        link_loader(fake_payload(64), tools);
        FAIL() << "the link succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(tools.ld), std::string::npos) << e.what();
    }
    EXPECT_TRUE(scratch_empty());
}

}  // namespace
}  // namespace brisolt
