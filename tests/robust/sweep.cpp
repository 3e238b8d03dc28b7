/*
 * Packs a kernel, boots the result once undamaged, then boots many damaged copies of its payload
 * and compares each run with a reference decoder. The undamaged boot comes first, because a loader
 * that fails on good input would make the later results meaningless. All variants are drawn on one
 * thread before the workers start, so the thread count does not affect them. Workers share the
 * base image and variant list read-only and write separate outcome slots, which are tallied after
 * the threads are joined.
 */
#include "sweep.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "boot_image.h"
#include "bytes.h"
#include "files.h"
#include "layout.h"
#include "link.h"
#include "lzma_model.h"
#include "machine.h"
#include "messages.h"
#include "payload.h"
#include "process.h"
#include "wire.h"

namespace sweep {
namespace {

constexpr std::uint32_t ram_mib = 128;
// 128 << 20 is 0x08000000 bytes. The watched ranges end here, so this must match the RAM given to
// the emulated machine.
constexpr std::uint32_t ram_size = ram_mib << 20;

// These double as keys in the report's maps, and the sweep test looks them up by their text.
const std::string entered = "kernel entered", data_error = "data-error halt",
                  bad_size = "bad-kernel-size halt";

// Builds the text in the order the loader prints it: the size is judged before decompression is
// announced, so the bad-size text has no decompressing line. An ending other than the two halts
// gets the kernel-entered text.
std::string console_for(const std::string& ending) {
    using brisolt::test::on_the_wire;
    std::string t = std::string(msg::banner) + msg::notice;
    if (ending == bad_size) return on_the_wire(t + msg::bad_kernel_size + msg::system_halted);
    t += msg::decompressing;
    if (ending == data_error) return on_the_wire(t + msg::failed + msg::data_error + msg::system_halted);
    return on_the_wire(t + msg::done + "Starting kernel at 80001000...\n\n");
}

// Pads to eight digits but lets wider values grow: 1 gives 0x00000001, and all 64 bits set gives
// 16 digits, which still fits the buffer.
std::string hex(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}

struct Variant {
    std::string kind, detail;
    std::vector<std::uint8_t> payload;
};

// The size as the loader takes it: the field's low half.
std::uint32_t size_field(std::span<const std::uint8_t> p) {
    return static_cast<std::uint32_t>(brisolt::test::le(p, 5, 4));
}

// Draws from rng in a fixed order, so a seed and payload repeat the same variants with the same
// standard library. Adding or removing a draw changes every later variant.
Variant make_variant(const std::vector<std::uint8_t>& good, std::mt19937_64& rng) {
    const std::size_t stream = good.size() - brisolt::payload_header_size;
    auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    // Starts past the header, so damage placed with this leaves the size field intact.
    auto offset = [&] { return brisolt::payload_header_size + uniform(0, stream - 1); };
    Variant v{{}, {}, good};
    switch (uniform(0, 4)) {
        case 0: {
            const std::size_t at = offset();
            const unsigned bit = unsigned(uniform(0, 7));
            v.payload[at] ^= std::uint8_t(1u << bit);
            v.kind = "bit flip", v.detail = "byte " + std::to_string(at) + " bit " + std::to_string(bit);
            break;
        }
        case 1: {
            // The run is clipped at the payload's end: in 1000 bytes, a start of 990 leaves at
            // most 10 to zero.
            const std::size_t at = offset(), n = std::min<std::size_t>(uniform(1, 64), good.size() - at);
            std::fill_n(v.payload.begin() + at, n, 0);
            v.kind = "bytes zeroed", v.detail = std::to_string(n) + " at " + std::to_string(at);
            break;
        }
        case 2: {
            const std::size_t n = uniform(1, 32);
            // Leaves room for two runs of n. The subtraction is unsigned and n reaches 32, so the
            // stream must hold at least 64 bytes.
            const std::size_t a = brisolt::payload_header_size + uniform(0, stream - 2 * n);
            // The second run starts at or after the first one's end, as swap_ranges needs, and
            // ends within the payload. With 1000 bytes, n = 10 and a = 100, b lies between 110 and
            // 990.
            const std::size_t b = a + n + uniform(0, good.size() - a - 2 * n);
            std::swap_ranges(v.payload.begin() + a, v.payload.begin() + a + n, v.payload.begin() + b);
            v.kind = "runs swapped", v.detail = std::to_string(n) + " at " + std::to_string(a) + " and " +
                                                std::to_string(b);
            break;
        }
        case 3: {
            // Mostly near the end, where the final check decides; sometimes deep.
            const std::size_t cut = uniform(0, 1) ? uniform(1, 8) : uniform(1, stream);
            v.payload.resize(good.size() - cut);
            v.kind = "stream cut", v.detail = std::to_string(cut) + " bytes";
            break;
        }
        default: {
            const std::uint64_t real = size_field(good);
            // Both random entries are drawn whichever one is picked. The last entry changes only
            // the high half, so size_field still returns the real size. The real size must be at
            // least 3 for uniform(1, real - 2) to be a valid range.
            const std::uint64_t choices[] = {
                real + 1, real - 1, real + uniform(2, 1 << 16), uniform(1, real - 2), 0,
                brisolt::payload_max_kernel_size, brisolt::payload_max_kernel_size + 1, 0xFFFFFFFF,
                ~std::uint64_t{0}, real | std::uint64_t{1} << 32,
            };
            const std::uint64_t size = choices[uniform(0, std::size(choices) - 1)];
            v.payload = brisolt::test::with_size_field(std::move(v.payload), size);
            // Compares all 64 bits, so a change to the high half alone counts as enlarged.
            v.kind = size < real ? "size field shrunk" : "size field enlarged";
            v.detail = "size " + hex(size);
            break;
        }
    }
    return v;
}

struct Base {
    std::vector<std::uint8_t> payload, image;
    brisolt::ImageLayout layout;
    std::uint32_t lc, lp, pb;
};

struct Boot {
    emu::RunResult result;
    std::string console;
    std::vector<emu::Store> stray_stores;
    std::vector<std::uint8_t> kernel;  // the kernel region, as far as asked
};

// Boots a boot image file with stores watched everywhere in RAM but the
// regions the loader may write.
Boot boot(const std::vector<std::uint8_t>& image, const brisolt::ImageLayout& l, std::uint32_t kernel_size,
          unsigned lc_lp, std::uint64_t budget, std::uint32_t read_back) {
    // Workers boot at the same time and all use the name boot.img, so each boot needs a directory
    // of its own.
    brisolt::host::TempDir dir("brisolt-sweep");
    const auto file = dir.path() / "boot.img";
    brisolt::host::write_file(file, image);
    emu::Machine m(ram_mib);
    const auto img = m.load_boot_image(file);

    const std::uint32_t ws_end = l.prob_workspace + 4 * layout::workspace_entries(lc_lp);
    // Half-open ranges. A kernel size of 0, passed for rejected sizes, makes the first one empty,
    // so a store to the kernel region then counts as stray.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> allowed = {
        {emu::kLoadAddr, emu::kLoadAddr + kernel_size},
        {l.link_addr, l.data_area},  // the start-up's move
        {l.data_area, l.data_area_end},
        {l.stack_bottom, l.stack_top},
        {l.prob_workspace, ws_end},
    };
    std::sort(allowed.begin(), allowed.end());
    std::uint32_t from = emu::kKseg0;
    // Watches the gaps between the sorted ranges. Taking the maximum keeps an overlap from moving
    // the start back: 10-20, 15-30 and 40-50 leave gaps before 10 and from 30 to 40.
    for (const auto& [b, e] : allowed) {
        if (b > from) m.watch_stores(from, b);
        from = std::max(from, e);
    }
    if (from < emu::kKseg0 + ram_size) m.watch_stores(from, emu::kKseg0 + ram_size);
    // This segment reaches the same memory at other addresses, which the watches above would miss.
    m.watch_stores(emu::kKseg1, emu::kKseg1 + ram_size);  // RAM through the uncached segment

    Boot b;
    b.result = m.run(emu::Machine::entry_registers(img.entry),
                     {.stop_at = {{emu::kLoadAddr, emu::kLinkAddr}}, .max_insns = budget});
    b.console = m.console_text();
    b.stray_stores = m.stores();
    if (b.result.ending == emu::Ending::stopped && read_back) b.kernel = m.read(emu::kLoadAddr, read_back);
    return b;
}

struct Outcome {
    std::string ending;   // one of the permitted endings, or empty
    std::string failure;  // empty when the run ended as the model says
};

// Tests run in order: stray stores, a recognised ending, agreement with the model, then console
// and kernel bytes. The first that fails supplies the message.
Outcome check(const Base& base, const Variant& v) {
    // The image: same-length payloads patched in place, others linked anew
    // (the data area follows the image's end).
    std::vector<std::uint8_t> image;
    brisolt::ImageLayout layout = base.layout;
    if (v.payload.size() == base.payload.size()) {
        image = base.image;
        // Subtracting the link address turns the payload's address into an offset in the raw
        // loader. The text offset then turns that into a position in the boot image.
        std::copy(v.payload.begin(), v.payload.end(),
                  image.begin() + brisolt::boot_image_text_offset + (layout.payload_start - layout.link_addr));
    } else {
        auto linked = brisolt::link_loader(v.payload);
        layout = linked.layout;
        image = brisolt::wrap_boot_image(linked.raw);
    }

    const std::uint32_t size = size_field(v.payload);
    const bool size_ok = size >= 1 && size <= brisolt::payload_max_kernel_size;
    std::string want = bad_size;
    lzma_model::Result model{};
    if (size_ok) {
        // The properties come from the undamaged payload, which holds because make_variant changes
        // only the stream and the size field.
        model = lzma_model::decode(base.lc, base.lp, base.pb,
                                   std::span(v.payload).subspan(brisolt::payload_header_size), size);
        want = model.decoded() ? entered : data_error;
    }
    // Generous: a run that needs this many is stuck, whatever it decodes.
    const std::uint64_t budget = 400'000'000 + 200ull * std::max<std::uint64_t>(size_ok ? size : 0, base.payload.size());
    const Boot b = boot(image, layout, size_ok ? size : 0, base.lc + base.lp, budget,
                        want == entered ? std::uint32_t(model.output.size()) : 0);

    const std::string who = v.kind + " (" + v.detail + "): ";
    std::string got;
    // Both halts stop inside the loader's code, so only the exact console text tells them apart. A
    // halt with other text leaves got empty and is reported below.
    if (b.result.ending == emu::Ending::stopped && b.result.pc == emu::kLoadAddr) got = entered;
    else if (b.result.ending == emu::Ending::halted && b.result.pc >= layout.link_addr &&
             b.result.pc < layout.code_end)
        got = b.console == console_for(data_error) ? data_error : b.console == console_for(bad_size) ? bad_size : "";
    if (!b.stray_stores.empty())
        return {got, who + "store of " + std::to_string(b.stray_stores[0].width) + " bytes at " +
                         hex(b.stray_stores[0].address) + " (" + std::to_string(b.stray_stores.size()) + " stray)"};
    if (got.empty()) {
        std::string how = emu::to_string(b.result.ending);
        if (b.result.fault) how += " (" + b.result.fault->reason + ")";
        return {"", who + how + " at " + hex(b.result.pc) + ", console " + std::to_string(b.console.size()) + " bytes"};
    }
    if (got != want) return {got, who + got + ", the model says " + want};
    // The halts already had their console text matched above, so only a kernel entry needs more
    // checks.
    if (got == entered) {
        if (b.console != console_for(entered)) return {got, who + "entered with other console text"};
        if (b.kernel != model.output) return {got, who + "kernel bytes differ from the model's"};
    }
    return {got, ""};
}

}  // namespace

Report run(const Config& config) {
    Base base;
    base.payload = brisolt::encode_payload(config.kernel);
    const auto info = brisolt::verify_payload(base.payload, config.kernel);
    base.lc = info.lc, base.lp = info.lp, base.pb = info.pb;
    auto linked = brisolt::link_loader(base.payload);
    base.layout = linked.layout;
    base.image = brisolt::wrap_boot_image(linked.raw);

    Report report;
    {
        const auto good = boot(base.image, base.layout, info.kernel_size, info.lc + info.lp, 20'000'000'000,
                               info.kernel_size);
        if (good.result.ending != emu::Ending::stopped || good.kernel != config.kernel ||
            good.console != console_for(entered) || !good.stray_stores.empty())
            throw std::runtime_error("the undamaged image does not boot its kernel (" +
                                     std::string(emu::to_string(good.result.ending)) + ")");
        report.good_run_insns = good.result.insns;
    }

    std::mt19937_64 rng(config.seed);
    std::vector<Variant> variants;
    for (unsigned i = 0; i < config.variants; ++i) variants.push_back(make_variant(base.payload, rng));

    // Sized before the threads start, so each worker can write its own element without a lock.
    std::vector<Outcome> outcomes(variants.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // The atomic increment hands out each index once. Every worker draws one index past the
        // end before it stops.
        for (std::size_t i; (i = next++) < variants.size();) {
            try {
                // An exception leaving a thread would end the whole program, so it becomes that
                // variant's failure.
                outcomes[i] = check(base, variants[i]);
            } catch (const std::exception& e) {
                outcomes[i] = {"", variants[i].kind + " (" + variants[i].detail + "): " + e.what()};
            }
        }
    };
    // hardware_concurrency may return 0, and with no workers nothing would be checked.
    const unsigned n = config.threads ? config.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < n; ++t) pool.emplace_back(worker);
    // Destroying the jthreads joins them. The loop below must not read outcomes before this.
    pool.clear();

    for (std::size_t i = 0; i < variants.size(); ++i) {
        // A failure overrides the ending, since check can return both, for example a correct halt
        // after a stray store.
        const std::string ending = outcomes[i].failure.empty() ? outcomes[i].ending : "failed";
        ++report.endings[ending];
        ++report.by_kind[variants[i].kind][ending];
        if (!outcomes[i].failure.empty()) report.failures.push_back(outcomes[i].failure);
    }
    return report;
}

}  // namespace sweep
