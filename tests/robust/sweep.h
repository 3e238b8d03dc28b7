// The damaged-payload sweep: a good boot image of a real kernel, and seeded
// variants of its payload (bit flips, zeroed bytes, swapped runs, the stream
// cut short, the size field changed), each booted in the emulated board. Every
// run must end in one of the permitted endings, the one the reference model
// predicts for that payload: the kernel entered with the model's bytes, the
// data-error halt, or, for a size outside 1..KERNEL_MAX_SIZE, the bad-kernel-size
// halt; never a fault, an exhausted budget, a store outside the kernel
// region, the link span the start-up fills, the data area, the stack and the
// workspace, or a jump anywhere but 0x80001000.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace sweep {

struct Config {
    std::vector<std::uint8_t> kernel;  // raw kernel to pack with the default settings
    unsigned variants = 500;
    std::uint64_t seed = 1;
    unsigned threads = 0;  // 0: one per core
};

struct Report {
    // Ending ("kernel entered", "data-error halt", "bad-kernel-size halt") -> count.
    std::map<std::string, unsigned> endings;
    // Kind of damage -> ending -> count.
    std::map<std::string, std::map<std::string, unsigned>> by_kind;
    // One line per variant that ended otherwise or unlike the model.
    std::vector<std::string> failures;
    std::uint64_t good_run_insns = 0;
};

// Throws std::runtime_error when the undamaged image does not boot its kernel.
Report run(const Config& config);

}  // namespace sweep
