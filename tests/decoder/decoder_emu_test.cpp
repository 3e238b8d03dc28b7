// The header step and the decoder as the MIPS build links them, run in the
// emulator through the harness's calls: a payload of real MIPS code decodes
// at the kernel's place, with the workspace at its fixed address, and no
// store lands outside the kernel region, the workspace, the loader's stack
// and the data area's workspace word.
#include <gtest/gtest.h>

#include <filesystem>

#include "decode.h"
#include "files.h"
#include "header.h"
#include "layout.h"
#include "machine.h"

namespace {

const std::filesystem::path image = BRISOLT_DECODER_IMAGE;
const std::filesystem::path kernel_file = BRISOLT_DECODER_KERNEL;

// A routine without arguments, called on the loader's own stack.
std::uint32_t call_on_loader_stack(emu::Machine& m, const char* routine, std::uint32_t stack_top) {
    emu::CallOptions options;
    options.max_insns = 2'000'000'000;
    options.stack_top = stack_top;
    return m.call(routine, {}, options).v0();
}

TEST(DecoderInEmulator, DecodesRealMipsCodeAtTheKernelAddress) {
    ASSERT_TRUE(std::filesystem::exists(image) && std::filesystem::exists(kernel_file))
        << "the build made no " << image << " or " << kernel_file;
    const auto kernel = brisolt::host::read_file(kernel_file);
    ASSERT_GE(kernel.size(), 1u << 20);

    emu::Machine m;
    m.load_elf(image);
    const std::uint32_t data_area = m.symbol("data_area");
    const std::uint32_t stack_bottom = m.symbol("stack_bottom");
    const std::uint32_t stack_top = m.symbol("stack_top");
    const std::uint32_t ws = m.symbol("prob_workspace");
    const std::uint32_t payload = m.symbol("payload_start");
    const std::uint32_t ws_end = ws + layout::workspace_entries(1 + 2) * 4;
    const std::uint32_t kernel_end = KERNEL_LOAD_ADDR + static_cast<std::uint32_t>(kernel.size());
    ASSERT_EQ(stack_top, ws);
    m.fill(data_area, DATA_AREA_SIZE, 0);  // as the start-up leaves it
    auto word = [&](std::uint32_t offset) { return m.read32(data_area + offset); };

    m.watch_stores(emu::kKseg0, KERNEL_LOAD_ADDR);
    m.watch_stores(kernel_end, data_area + DATA_AREA_LZMA_WORKSPACE);
    m.watch_stores(data_area + DATA_AREA_LZMA_WORKSPACE + 4, stack_bottom);
    m.watch_stores(ws_end, emu::kKseg0 + m.ram_size());
    ASSERT_EQ(call_on_loader_stack(m, "read_payload_header", stack_top),
              static_cast<std::uint32_t>(header_outcome::read));
    EXPECT_EQ(word(DATA_AREA_KERNEL_LOAD_ADDR), KERNEL_LOAD_ADDR);
    EXPECT_EQ(word(DATA_AREA_KERNEL_SIZE), kernel.size());
    EXPECT_EQ(word(DATA_AREA_PAYLOAD_CURSOR), payload + 13);
    EXPECT_EQ(word(DATA_AREA_PAYLOAD_CURSOR) + word(DATA_AREA_PAYLOAD_REMAINING),
              m.symbol("image_end"));
    EXPECT_EQ(word(DATA_AREA_LZMA_LC), 1u);
    EXPECT_EQ(word(DATA_AREA_LZMA_LP), 2u);
    EXPECT_EQ(word(DATA_AREA_LZMA_PB), 2u);

    m.clear_observations();  // the header step writes the data area; only decoding is watched
    const std::uint32_t cursor = word(DATA_AREA_PAYLOAD_CURSOR);
    const std::uint32_t remaining = word(DATA_AREA_PAYLOAD_REMAINING);
    ASSERT_EQ(call_on_loader_stack(m, "decode_kernel", stack_top),
              static_cast<std::uint32_t>(decode_outcome::decoded));
    EXPECT_TRUE(m.read(KERNEL_LOAD_ADDR, static_cast<std::uint32_t>(kernel.size())) == kernel);
    EXPECT_EQ(word(DATA_AREA_LZMA_WORKSPACE), ws);
    EXPECT_EQ(word(DATA_AREA_PAYLOAD_CURSOR), cursor);
    EXPECT_EQ(word(DATA_AREA_PAYLOAD_REMAINING), remaining);
    EXPECT_EQ(m.read32(ws_end - 4) >> 11, 0u) << "the last workspace entry holds a probability";

    EXPECT_EQ(m.stores().size(), 0u);
    for (std::size_t i = 0; i < m.stores().size() && i < 8; ++i)
        ADD_FAILURE() << "store outside the kernel region and the workspace at 0x" << std::hex
                      << m.stores()[i].address << " (" << std::dec << m.stores()[i].width << " bytes)";
}

}  // namespace
