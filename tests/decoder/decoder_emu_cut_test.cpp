// The MIPS build's decoder on streams cut short, run in the emulator through
// decode_kernel with the data area set by hand: it writes exactly the bytes
// that the reference model writes before the data error, the last symbol
// before the input's end included, and nothing past the kernel's size.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cut_streams.h"
#include "layout.h"
#include "lzma_model.h"
#include "lzma_symbols.h"
#include "machine.h"
#include "payload.h"

namespace {

const std::filesystem::path image = BRISOLT_DECODER_IMAGE;

// Beyond the kernel's size: a store there shows as written.
constexpr std::uint32_t overrun_watch = 64;

struct MipsRun {
    std::uint32_t outcome;
    std::vector<std::uint8_t> written;  // the bytes written, from the kernel's first on
};

// decode_kernel on `stream`, placed where the payload lies, over a kernel
// region filled with 0x00 and then with 0xff: a byte is written when it lost
// its fill in either run.
MipsRun decode_on_mips(emu::Machine& m, unsigned lc, unsigned lp, unsigned pb,
                       std::span<const std::uint8_t> stream, std::uint32_t size) {
    const std::uint32_t data_area = m.symbol("data_area");
    const std::uint32_t payload = m.symbol("payload_start");
    if (stream.size() > m.symbol("image_end") - payload) throw std::logic_error("stream too long");
    m.write(payload, stream);

    const std::uint32_t watched = size + overrun_watch;
    MipsRun run{};
    std::vector<std::uint8_t> seen[2];
    for (int pass = 0; pass < 2; ++pass) {
        m.fill(KERNEL_LOAD_ADDR, watched, pass ? 0xFF : 0x00);
        m.fill(data_area, DATA_AREA_SIZE, 0);
        m.write32(data_area + DATA_AREA_PAYLOAD_REMAINING, static_cast<std::uint32_t>(stream.size()));
        m.write32(data_area + DATA_AREA_PAYLOAD_CURSOR, payload);
        m.write32(data_area + DATA_AREA_LZMA_LC, lc);
        m.write32(data_area + DATA_AREA_LZMA_LP, lp);
        m.write32(data_area + DATA_AREA_LZMA_PB, pb);
        m.write32(data_area + DATA_AREA_KERNEL_SIZE, size);
        m.write32(data_area + DATA_AREA_KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR);
        emu::CallOptions options;
        options.stack_top = m.symbol("stack_top");
        run.outcome = m.call("decode_kernel", {}, options).v0();
        seen[pass] = m.read(KERNEL_LOAD_ADDR, watched);
    }
    std::size_t end = 0;
    for (std::size_t i = 0; i < watched; ++i)
        if (seen[0][i] != 0x00 || seen[1][i] != 0xFF) end = i + 1;
    run.written.assign(seen[0].begin(), seen[0].begin() + end);
    return run;
}

// Returns the model's result after comparing.
lzma_model::Result expect_as_model(emu::Machine& m, unsigned lc, unsigned lp, unsigned pb,
                                   std::span<const std::uint8_t> stream, std::uint32_t size) {
    const auto model = lzma_model::decode(lc, lp, pb, stream, size);
    const MipsRun run = decode_on_mips(m, lc, lp, pb, stream, size);
    EXPECT_EQ(run.outcome, model.decoded() ? 0u : 1u) << lzma_model::name(model.stop);
    EXPECT_EQ(run.written.size(), model.output.size()) << lzma_model::name(model.stop);
    EXPECT_TRUE(run.written == model.output) << "bytes differ";
    return model;
}

class MipsDecoderOnCutStreams : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(image))
            GTEST_SKIP() << "decoder test image not built (no mipsel libc or xz at configure time)";
        m_.load_elf(image);
    }
    emu::Machine m_;
};

TEST_F(MipsDecoderOnCutStreams, WritesTheSymbolBeforeTheMissingByte) {
    using namespace decoder_test;
    const auto p = brisolt::encode_payload(noisy_kernel(cut_example_seed), {.lc = 8, .lp = 4, .pb = 4});
    const auto stream = std::span(p).subspan(brisolt::payload_header_size);
    for (std::size_t cut = 1; cut <= cut_example_cut; ++cut) {
        SCOPED_TRACE("cut by " + std::to_string(cut));
        expect_as_model(m_, 8, 4, 4, stream.first(stream.size() - cut), 1000);
    }
    const auto run = decode_on_mips(m_, 8, 4, 4, stream.first(stream.size() - cut_example_cut), 1000);
    EXPECT_EQ(run.written.size(), cut_example_written);
}

TEST_F(MipsDecoderOnCutStreams, CopiesAMatchUpToTheSizeAndNoFurther) {
    // Every cut of a match that runs past the size, after a few literals;
    // with 7 and 8 of them one cut fails only at the final check.
    int copied_then_failed = 0;
    for (unsigned prefix : {1u, 7u, 8u}) {
        lzma_symbols::Encoder e(3, 0, 2);
        for (unsigned i = 0; i < prefix; ++i) e.literal(static_cast<std::uint8_t>('a' + i * 7 % 26));
        e.match(prefix, 100);
        const auto stream = e.finish();
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            SCOPED_TRACE(std::to_string(prefix) + " literals, cut to " + std::to_string(cut));
            const auto model = expect_as_model(m_, 3, 0, 2, std::span(stream).first(cut), prefix + 10);
            if (model.stop == lzma_model::Stop::final_check && model.output.size() == prefix + 10)
                ++copied_then_failed;
        }
    }
    EXPECT_EQ(copied_then_failed, 2);
}

}  // namespace
