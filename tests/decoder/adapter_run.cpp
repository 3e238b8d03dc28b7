/*
 * Decodes one LZMA stream twice through the boot decoder and works out from memory which output
 * bytes it wrote. Input and output each lie in a mapping of their own that ends right at an
 * inaccessible page, so an access just past either end faults. Both passes share the input but get
 * a fresh output region and workspace, and their findings are folded into one AdapterRun, which is
 * then compared with the reference model's result. The model has to run first, because the size of
 * its output sets how much of the adapter's region is watched.
 */
#include "adapter_run.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "layout.h"

namespace decoder_test {
namespace {

// Marks a workspace entry as untouched. Past the end it must survive, and inside the workspace it
// must be gone after the decode.
constexpr std::uint32_t workspace_fill = 0xDEADBEEF;
constexpr std::size_t workspace_guard = 64;

// expected_size bytes of address space followed by one inaccessible page;
// pages are only backed once touched, so even 4 GiB costs little.
class GuardedRegion {
public:
    // With 4096-byte pages, a size of 1000 gives a body of 4096 and a mapping of 8192 bytes, and
    // data() starts at offset 3096. For size 0 the body is empty and data() points at the guard
    // page itself, so touching it at all faults.
    explicit GuardedRegion(std::size_t size) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t body = (size + page - 1) / page * page;
        map_size_ = body + page;
        void* p = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap of the output region failed");
        base_ = static_cast<std::uint8_t*>(p);
        mprotect(base_ + body, page, PROT_NONE);
        // The region ends exactly at the guard page.
        data_ = base_ + body - size;
    }
    ~GuardedRegion() { munmap(base_, map_size_); }
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;
    std::uint8_t* data() const { return data_; }

private:
    // Start of the mapping, kept apart from data_ because munmap needs this address, while data_
    // usually lies further in.
    std::uint8_t* base_;
    std::uint8_t* data_;
    std::size_t map_size_;
};

}  // namespace

AdapterRun run_adapter(unsigned lc, unsigned lp, unsigned pb, std::span<const std::uint8_t> input,
                       std::uint32_t expected_size, std::size_t watch) {
    // The region holds just expected_size bytes, so filling a longer watch would run into the
    // guard page.
    watch = std::min<std::size_t>(watch, expected_size);
    const std::uint32_t entries = layout::workspace_entries(lc + lp);

    // The input as the loader sees it: nothing readable is assumed past its end.
    GuardedRegion in(input.size());
    std::memcpy(in.data(), input.data(), input.size());

    AdapterRun run{};
    std::vector<std::uint8_t> seen[2];
    for (int pass = 0; pass < 2; ++pass) {
        const std::uint8_t fill = pass ? 0xFF : 0x00;
        GuardedRegion region(expected_size);
        std::memset(region.data(), fill, watch);
        std::vector<std::uint32_t> workspace(entries + workspace_guard, workspace_fill);
        const boot::decode_request request{lc, lp, pb, workspace.data(), in.data(),
                                           static_cast<std::uint32_t>(input.size()), region.data(),
                                           expected_size};
        if (pass == 0) {
            run.outcome = boot::lzma_decode(request, &run.produced);
        } else {
            const boot::checked_decode checked = boot::lzma_decode_checking_end(request);
            if (checked.result.outcome != run.outcome || checked.result.produced != run.produced)
                throw std::logic_error("lzma_decode and lzma_decode_checking_end differ");
            run.end = checked.end;
        }
        seen[pass].assign(region.data(), region.data() + watch);
        for (std::size_t i = entries; i < workspace.size(); ++i)
            if (workspace[i] != workspace_fill) run.workspace_kept = false;
        if (std::find(workspace.begin(), workspace.begin() + entries, workspace_fill) !=
            workspace.begin() + entries)
            run.workspace_set = false;
    }
    std::size_t end = 0;
    // A written 0x00 looks untouched in the first pass but differs from 0xFF in the second, so one
    // of the two passes reveals any value.
    for (std::size_t i = 0; i < watch; ++i)
        if (seen[0][i] != 0x00 || seen[1][i] != 0xFF) end = i + 1;
    // Below the end, a byte that was skipped still holds its two different fills, while a written
    // one reads the same in both passes.
    for (std::size_t i = 0; i < end; ++i)
        if (seen[0][i] != seen[1][i]) run.contiguous = false;
    run.output.assign(seen[0].begin(), seen[0].begin() + end);
    return run;
}

std::string disagreement(const lzma_model::Result& model, const AdapterRun& a) {
    const bool adapter_decoded = a.outcome == decode_outcome::decoded;
    if (adapter_decoded != model.decoded())
        return std::string("outcome: adapter ") + (adapter_decoded ? "decoded" : "data error") +
               ", model " + lzma_model::name(model.stop);
    if (!a.contiguous) return "adapter left a gap in its output";
    if (!a.workspace_kept) return "adapter wrote past its workspace";
    if (!a.workspace_set) return "adapter left workspace entries unset";
    const auto& m = model.output;
    // Lengths are compared before the bytes because this form of std::mismatch needs the second
    // range to be at least as long as the first.
    const std::size_t n = a.output.size();
    if (n != m.size())
        return "written: adapter " + std::to_string(n) + " bytes, model " +
               std::to_string(m.size()) + " (" + lzma_model::name(model.stop) + ")";
    auto diff = std::mismatch(a.output.begin(), a.output.end(), m.begin());
    if (diff.first != a.output.end())
        return "byte " + std::to_string(diff.first - a.output.begin()) + " differs";
    if (adapter_decoded && a.produced != m.size())
        return "adapter reports " + std::to_string(a.produced) + " bytes produced, model " +
               std::to_string(m.size());
    return {};
}

lzma_model::Result decode_both(unsigned lc, unsigned lp, unsigned pb,
                               std::span<const std::uint8_t> input, std::uint32_t expected_size) {
    auto model = lzma_model::decode(lc, lp, pb, input, expected_size);
    // The extra 4096 bytes make writes shortly after the model's last byte show up as a longer
    // output.
    auto adapter = run_adapter(lc, lp, pb, input, expected_size, model.output.size() + 4096);
    EXPECT_EQ(disagreement(model, adapter), "");
    return model;
}

}  // namespace decoder_test
