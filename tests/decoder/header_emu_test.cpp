// read_payload_header as the MIPS build links it, run in the emulator on
// headers written over the decoder image's payload: what it leaves in the
// data area on each path, and that a refused header stores nothing into
// lzma_props.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bytes.h"
#include "header.h"
#include "layout.h"
#include "machine.h"

namespace {

const std::filesystem::path image = BRISOLT_DECODER_IMAGE;

TEST(HeaderInEmulator, LeavesTheDataAreaAsEachOutcomeRequires) {
    if (!std::filesystem::exists(image))
        GTEST_SKIP() << "decoder test image not built (no mipsel libc or xz at configure time)";
    struct Case { std::uint8_t props; std::uint32_t size; header_outcome outcome; std::uint32_t lc, lp, pb; };
    const Case cases[] = {
        {0x6d, 0x00140000, header_outcome::read, 1, 2, 2},
        {224, KERNEL_MAX_SIZE, header_outcome::read, 8, 4, 4},
        {225, 0x00140000, header_outcome::bad_properties, 0, 0, 0},
        {0xff, 0, header_outcome::bad_properties, 0, 0, 0},
        {0x6d, 0, header_outcome::bad_kernel_size, 0, 0, 0},
        {0x6d, 0xfe8180ff, header_outcome::bad_kernel_size, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("properties " + std::to_string(c.props) + ", size " + std::to_string(c.size));
        emu::Machine m;
        m.load_elf(image);
        const std::uint32_t area = m.symbol("data_area");
        const std::uint32_t payload = m.symbol("payload_start");
        const std::uint32_t length = m.symbol("image_end") - payload;
        // The size with a high half of all ones.
        m.write(payload, brisolt::test::lzma_alone(c.props, std::uint64_t{0xFFFFFFFF} << 32 | c.size));
        m.fill(area, DATA_AREA_SIZE, 0);  // as the start-up leaves it
        m.watch_stores(area + DATA_AREA_LZMA_LC, area + DATA_AREA_KERNEL_SIZE);

        emu::CallOptions options;
        options.stack_top = m.symbol("stack_top");
        EXPECT_EQ(m.call("read_payload_header", {}, options).v0(), static_cast<std::uint32_t>(c.outcome));
        EXPECT_EQ(m.read32(area + DATA_AREA_KERNEL_LOAD_ADDR), KERNEL_LOAD_ADDR);
        EXPECT_EQ(m.read32(area + DATA_AREA_PAYLOAD_CURSOR), payload + PAYLOAD_HEADER_SIZE);
        EXPECT_EQ(m.read32(area + DATA_AREA_PAYLOAD_REMAINING), length - PAYLOAD_HEADER_SIZE);
        EXPECT_EQ(m.read32(area + DATA_AREA_KERNEL_SIZE), c.size);
        EXPECT_EQ(m.read32(area + DATA_AREA_LZMA_LC), c.lc);
        EXPECT_EQ(m.read32(area + DATA_AREA_LZMA_LP), c.lp);
        EXPECT_EQ(m.read32(area + DATA_AREA_LZMA_PB), c.pb);
        EXPECT_EQ(m.read32(area + DATA_AREA_LZMA_WORKSPACE), 0u);  // the decoder's to set
        // lc, lp and pb, each once, when read; nothing there otherwise.
        EXPECT_EQ(m.stores().size(), c.outcome == header_outcome::read ? 3u : 0u);
    }
}

}  // namespace
