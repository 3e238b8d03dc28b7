// A few dozen damaged payloads of real MIPS code, booted: each must end as the
// reference model predicts, in one of the permitted endings. The full sweep
// (500 and more) is scripts/sweep.sh.
#include <gtest/gtest.h>

#include <algorithm>

#include "files.h"
#include "sweep.h"

namespace {

TEST(DamagedPayloads, EachBootEndsAsTheModelPredicts) {
    sweep::Config config;
    config.kernel = brisolt::host::read_file(BRISOLT_SWEEP_KERNEL);
    config.kernel.resize(std::min<std::size_t>(config.kernel.size(), 512 << 10));  // keeps it quick
    config.variants = 40;
    config.seed = 7;

    const sweep::Report r = sweep::run(config);
    for (const auto& f : r.failures) ADD_FAILURE() << f;
    EXPECT_EQ(r.endings.count("failed"), 0u);
    // The seed reaches every permitted ending and every kind of damage.
    for (const char* ending : {"kernel entered", "data-error halt", "bad-kernel-size halt"})
        EXPECT_GT(r.endings.count(ending), 0u) << ending;
    EXPECT_EQ(r.by_kind.size(), 6u);
}

}  // namespace
