// Measures the payload encoder on a kernel image: payload size and encoding
// time for each setting given, one line each.
//   payload_bench KERNEL [preset[e]:dict_kib:nice_len:depth:lc:lp:pb ...]
// A field left empty takes the encoder's default; dict_kib 0 means "as large
// as the kernel". Without settings, a default list is measured.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "payload.h"

namespace {

// Encodes one kernel image once per setting and prints a table row for each. main loads the whole
// image first, then parses and measures the settings in turn, with the clock running around
// encode_payload alone. An exception, such as one from a malformed number, ends the run with
// status 1, but the rows printed before it stay.
brisolt::PayloadSettings parse(const std::string& setting) {
    brisolt::PayloadSettings s;
    std::vector<std::string> f;
    std::stringstream in(setting);
    for (std::string x; std::getline(in, x, ':');) f.push_back(x);
    // Pads missing fields with empty strings, so the indexes up to f[6] exist; "9e:2048" leaves
    // the last five empty. Fields past the seventh are dropped.
    f.resize(7);
    if (!f[0].empty()) {
        s.extreme = f[0].back() == 'e';
        // stoul stops at the first character that is not a digit, so "9e" gives 9; "e" alone
        // throws.
        s.preset = static_cast<unsigned>(std::stoul(f[0]));
    }
    if (!f[1].empty()) s.dict_size = static_cast<std::uint32_t>(std::stoul(f[1]) * 1024);
    if (!f[2].empty()) s.nice_len = static_cast<unsigned>(std::stoul(f[2]));
    if (!f[3].empty()) s.depth = static_cast<unsigned>(std::stoul(f[3]));
    if (!f[4].empty()) s.lc = static_cast<unsigned>(std::stoul(f[4]));
    if (!f[5].empty()) s.lp = static_cast<unsigned>(std::stoul(f[5]));
    if (!f[6].empty()) s.pb = static_cast<unsigned>(std::stoul(f[6]));
    return s;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s KERNEL [preset[e]:dict_kib:nice_len:depth:lc:lp:pb ...]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) throw std::runtime_error(std::string(argv[1]) + ": cannot open");
    // The empty braces make the end-of-stream iterator.
    const std::vector<std::uint8_t> kernel{std::istreambuf_iterator<char>(f), {}};
    std::vector<std::string> settings(argv + 2, argv + argc);
    if (settings.empty()) settings = {"6", "9", "9e", "9e:2048", "9e:8192", "9e:0:273", "9e:0:273:512"};

    std::printf("kernel %zu bytes\n%-22s %12s %8s %9s\n", kernel.size(), "setting", "payload", "ratio",
                "seconds");
    for (const auto& setting : settings) {
        const auto s = parse(setting);
        const auto t0 = std::chrono::steady_clock::now();
        const auto payload = brisolt::encode_payload(kernel, s);
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        // The ratio is the payload as a percentage of the kernel, so smaller is better. An empty
        // kernel does not get as far as this division, because encode_payload throws on it.
        std::printf("%-22s %12zu %7.2f%% %9.2f\n", setting.c_str(), payload.size(),
                    100.0 * static_cast<double>(payload.size()) / static_cast<double>(kernel.size()),
                    t.count());
        // Shows each row as soon as it is measured, also when stdout is a pipe and would be
        // buffered in blocks.
        std::fflush(stdout);
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "payload_bench: %s\n", e.what());
    return 1;
}
