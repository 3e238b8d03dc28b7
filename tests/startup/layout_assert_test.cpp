// The link layout refuses a layout that breaks the memory map: the packer's
// own link with the real linker script and loader library, and one faulty
// input ahead of the library per case.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "link.h"

namespace {

struct LinkCase {
    const char* name;
    std::string payload;
    std::vector<const char*> inputs;  // ahead of the loader library, from the fixtures directory
    const char* message;              // nullptr: the link must succeed
};

class LayoutAsserts : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LayoutAsserts, LinkFailsWithTheAssertMessage) {
    const auto& c = GetParam();
    brisolt::LinkTools tools = brisolt::LinkTools::built_in();
    std::vector<std::string> fixtures;
    for (auto in : c.inputs) fixtures.push_back(std::string(LAYOUT_FIXTURES) + "/" + in);
    tools.inputs.insert(tools.inputs.begin(), fixtures.begin(), fixtures.end());

    std::string error;
    try {
        brisolt::link_loader(std::vector<std::uint8_t>(c.payload.begin(), c.payload.end()), tools);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    if (!c.message) {
        EXPECT_EQ(error, "");
    } else {
        ASSERT_NE(error, "") << "the link succeeded";
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

constexpr const char* kGood = "filler payload: not an LZMA stream, never decoded\n";
constexpr const char* kWritable = "the loader must not have writable or zero-initialised data";
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutAsserts,
    ::testing::Values(
        // The same inputs without the fault link: the failures below are the faults'.
        LinkCase{"Good", kGood, {"probe.o"}, nullptr},
        LinkCase{"ShortPayload", "17 bytes: short!!", {"probe.o"},
                 "the payload is shorter than an LZMA header and its stream start"},
        LinkCase{"PayloadAtTheMinimum", "18 bytes: at limit", {"probe.o"}, nullptr},
        LinkCase{"WritableData", kGood, {"probe.o", "fault_data.o"}, kWritable},
        LinkCase{"ZeroedData", kGood, {"probe.o", "fault_bss.o"}, kWritable},
        LinkCase{"CodeAheadOfStartup", kGood, {"fault_entry.o", "probe.o"},
                 "startup must be the image's first byte"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
