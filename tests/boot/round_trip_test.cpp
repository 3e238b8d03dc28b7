// The user's path: mkbootimg packs a kernel, bootsim boots the image and
// follows the kernel until it halts, or writes out the kernel it found.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "files.h"
#include "process.h"
#include "programs.h"

namespace {

TEST(RoundTrip, MkbootimgThenBootsimRunsTheDemoKernelWithItsArguments) {
    brisolt::host::TempDir dir("brisolt-round-trip");
    const std::string image = (dir.path() / "demo.img").string();
    const auto packed = brisolt::test::run_program(
        {BRISOLT_MKBOOTIMG, "--kernel", BRISOLT_DEMO_KERNEL_BIN, "--output", image});
    ASSERT_EQ(packed.status, 0) << packed.err;

    const auto booted = brisolt::test::run_program({BRISOLT_BOOTSIM, image, "--follow-kernel", "--a0",
                                                    "0x00000001", "--a1", "0x8ff00000", "--a2", "0",
                                                    "--a3", "0xfedcba98"});
    EXPECT_EQ(booted.status, 0) << booted.out << booted.err;
    // The loader's last line, then (after bootsim's own note of the entry)
    // the demo's greeting and the arguments it was handed.
    const size_t loader = booted.out.find("Starting kernel at 80001000...\n\n");
    const size_t demo = booted.out.find(
        "Hello from the demo kernel, running at 0x80001000.\n"
        "Boot arguments: a0=00000001 a1=8ff00000 a2=00000000 a3=fedcba98\n");
    ASSERT_NE(loader, std::string::npos) << booted.out;
    ASSERT_NE(demo, std::string::npos) << booted.out;
    EXPECT_LT(loader, demo) << booted.out;
}

// bootsim finds the data area of an image without symbols at the first
// 32-byte boundary at or above the image's end, where the link layout puts
// it. Two payloads 32 bytes apart in size (the second with zeros behind its
// stream, which the decoder never reads) end once below an odd and once below
// an even multiple of 32, so a data area at any coarser boundary misses one.
TEST(RoundTrip, DumpKernelFindsTheDataAreaPastEitherImageEnd) {
    brisolt::host::TempDir dir("brisolt-round-trip");
    for (const size_t padding : {0u, 32u}) {
        SCOPED_TRACE(padding);
        const std::string tag = std::to_string(padding);
        const auto payload = dir.path() / ("probe" + tag + ".lzma");
        const auto image = dir.path() / ("probe" + tag + ".img");
        const auto dumped = dir.path() / ("kernel" + tag + ".bin");
        std::vector<uint8_t> bytes = boot_test::probe_payload();
        bytes.resize(bytes.size() + padding, 0);
        brisolt::host::write_file(payload, bytes);

        const auto packed = brisolt::test::run_program(
            {BRISOLT_MKBOOTIMG, "--payload", payload.string(), "--output", image.string()});
        ASSERT_EQ(packed.status, 0) << packed.err;
        const auto booted =
            brisolt::test::run_program({BRISOLT_BOOTSIM, image.string(), "--dump-kernel", dumped.string()});
        ASSERT_EQ(booted.status, 0) << booted.out << booted.err;
        EXPECT_TRUE(brisolt::host::read_file(dumped) == boot_test::probe_kernel()) << "dumped kernel differs";
    }
}

}  // namespace
