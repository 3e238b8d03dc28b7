// The user's path: mkbootimg packs the demo kernel, bootsim boots it and
// follows the kernel until it halts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process.h"
#include "support.h"

namespace {

TEST(RoundTrip, MkbootimgThenBootsimRunsTheDemoKernelWithItsArguments) {
    brisolt::TempDir dir("brisolt-round-trip");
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

}  // namespace
