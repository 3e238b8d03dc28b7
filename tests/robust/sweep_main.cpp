// payload_sweep: boots seeded damaged variants of a real kernel's payload and
// prints how each ended; exit status 1 when any ended otherwise than
// permitted and predicted.
//   payload_sweep [--variants N] [--seed S] [--kernel FILE] [--kernel-bytes N] [--threads N]
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files.h"
#include "sweep.h"

// Exit status 2 means an invalid argument; 1 means a failed variant or another error.
int main(int argc, char** argv) {
    try {
        sweep::Config config;
        std::string kernel = BRISOLT_SWEEP_KERNEL;
        std::size_t kernel_bytes = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string_view a = argv[i];
            // Advances i past the value, so the loop resumes at the next option: "--seed 5" at
            // index 1 leaves i at 2, and the loop goes on to 3.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(std::string(a) + " needs a value");
                return argv[++i];
            };
            if (a == "--variants") config.variants = unsigned(std::stoul(value()));
            else if (a == "--seed") config.seed = std::stoull(value(), nullptr, 0);
            else if (a == "--kernel") kernel = value();
            else if (a == "--kernel-bytes") kernel_bytes = std::stoull(value(), nullptr, 0);
            else if (a == "--threads") config.threads = unsigned(std::stoul(value()));
            else throw std::invalid_argument("unknown option " + std::string(a));
        }
        if (kernel.empty()) throw std::invalid_argument("no mipsel libc found at configure time: give --kernel FILE");
        brisolt::host::InputRules rules;
        rules.name = "kernel", rules.refuse_empty = true;
        config.kernel = brisolt::host::read_file(kernel, rules);
        // Only shortens the kernel: 0 keeps the whole file, and a number above its size adds no
        // padding.
        if (kernel_bytes && config.kernel.size() > kernel_bytes) config.kernel.resize(kernel_bytes);

        // The time covers packing and the undamaged boot as well as the variants.
        const auto t0 = std::chrono::steady_clock::now();
        const sweep::Report r = sweep::run(config);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("payload_sweep: %u variants of a %zu-byte kernel (%s), seed %llu, %.1f s\n", config.variants,
                    config.kernel.size(), kernel.c_str(), static_cast<unsigned long long>(config.seed), secs);
        std::printf("undamaged image: kernel entered after %llu instructions\n",
                    static_cast<unsigned long long>(r.good_run_insns));
        // The map yields endings in alphabetical order, with "failed" as a row of its own when a
        // variant failed.
        for (const auto& [ending, n] : r.endings) std::printf("  %-22s %u\n", ending.c_str(), n);
        std::printf("by kind of damage:\n");
        for (const auto& [kind, endings] : r.by_kind) {
            std::printf("  %-20s", kind.c_str());
            for (const auto& [ending, n] : endings) std::printf("  %s %u", ending.c_str(), n);
            std::printf("\n");
        }
        // Each line names the damage and its position or size, enough to find the variant again
        // under the same seed and kernel.
        for (const auto& f : r.failures) std::printf("FAILED: %s\n", f.c_str());
        return r.failures.empty() ? 0 : 1;
    } catch (const std::invalid_argument& e) {
        // This handler must stay ahead of the std::exception one, which would otherwise catch
        // these errors too and return 1. Text that is not a number also lands here, through
        // std::stoul and std::stoull.
        std::fprintf(stderr, "payload_sweep: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "payload_sweep: %s\n", e.what());
        return 1;
    }
}
