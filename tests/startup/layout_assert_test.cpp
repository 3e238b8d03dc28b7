// The link layout refuses a layout that breaks the memory map: the real
// linker script, the real start-up, one faulty input per case.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct LinkCase {
    const char* name;
    std::vector<const char*> inputs;  // in link order, from the fixtures directory
    const char* message;              // nullptr: the link must succeed
    const char* keep = nullptr;       // a symbol the link must keep (as real code would use it)
};

class LayoutAsserts : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LayoutAsserts, LinkFailsWithTheAssertMessage) {
    const auto& c = GetParam();
    const std::string dir = LAYOUT_FIXTURES;
    const std::string out = ::testing::TempDir() + "layout_" + c.name + ".elf";
    std::string cmd = std::string(MIPS_LD) + " -EL -T " + LINKER_SCRIPT +
                      " --gc-sections --orphan-handling=error -u startup -o " + out;
    if (c.keep) cmd += std::string(" -u ") + c.keep;
    for (auto in : c.inputs) cmd += " " + dir + "/" + in;
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    const int st = pclose(p);
    std::remove(out.c_str());
    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (!c.message) {
        EXPECT_EQ(status, 0) << output;
    } else {
        EXPECT_NE(status, 0) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

constexpr const char* kWritable = "the loader must not have writable or zero-initialised data";
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutAsserts,
    ::testing::Values(
        // The same inputs without the fault link: the failures below are the faults'.
        LinkCase{"Good", {"good_payload.o", "startup.o", "probe.o"}, nullptr},
        LinkCase{"ShortPayload", {"short_payload.o", "startup.o", "probe.o"},
                 "the payload is shorter than an LZMA header and its stream start"},
        LinkCase{"PayloadAtTheMinimum", {"edge_payload.o", "startup.o", "probe.o"}, nullptr},
        LinkCase{"WritableData", {"good_payload.o", "startup.o", "probe.o", "fault_data.o"}, kWritable, "writable_word"},
        LinkCase{"ZeroedData", {"good_payload.o", "startup.o", "probe.o", "fault_bss.o"}, kWritable, "zeroed_word"},
        LinkCase{"CodeAheadOfStartup", {"good_payload.o", "fault_entry.o", "startup.o", "probe.o"},
                 "startup must be the image's first byte"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
