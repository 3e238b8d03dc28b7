/*
 * Derives the address ranges of a linked image, the RAM it takes, and a printable table of both.
 * memory_map and ram_needed compute the workspace end with the same formula, so a change to one
 * must be made in the other or the table and the RAM figure disagree. format_memory_map computes
 * no addresses and prints the regions in the order given.
 */
#include "memory_map.h"

#include <cstdio>

#include "layout.h"

namespace brisolt {

std::vector<MapRegion> memory_map(const ImageLayout& l, std::uint32_t kernel_size, unsigned lc,
                                  unsigned lp) {
    // Entries take 4 bytes each, and 4ull keeps the sum in 64 bits. With lc 1 and lp 2 that is
    // (1846 + 768 * 8) * 4 = 31960 bytes.
    const std::uint64_t ws_end =
        l.prob_workspace + 4ull * layout::workspace_entries(lc + lp);
    return {
        {"code", l.link_addr, l.code_end},
        {"read-only strings", l.code_end, l.payload_start},
        {"payload", l.payload_start, l.image_end},
        {"gap", l.image_end, l.data_area},
        {"data area", l.data_area, l.data_area_end},
        {"stack", l.stack_bottom, l.stack_top},
        {"prob_workspace", l.prob_workspace, ws_end},
        {"kernel region", KERNEL_LOAD_ADDR, std::uint64_t(KERNEL_LOAD_ADDR) + kernel_size},
    };
}

std::uint64_t ram_needed(const ImageLayout& l, unsigned lc, unsigned lp) {
    // Taking off the segment base makes the address physical: an end at 0x82100000 becomes
    // 0x02100000.
    return l.prob_workspace + 4ull * layout::workspace_entries(lc + lp) - KSEG0_BASE;
}

namespace {

std::string grouped(std::uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string s;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: 31960 becomes 31,960.
        // Testing i keeps 123 from starting with one.
        if (i && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

}  // namespace

std::string format_memory_map(const std::vector<MapRegion>& regions, std::uint64_t needed,
                              std::uint64_t ram_size) {
    std::string out;
    char line[128];
    std::snprintf(line, sizeof line, "%-18s %-10s   %-10s   %s\n", "region", "from", "up to",
                  "size");
    out += line;
    for (const auto& r : regions) {
        std::snprintf(line, sizeof line, "%-18s 0x%08llx   0x%08llx   %s bytes\n", r.name.c_str(),
                      static_cast<unsigned long long>(r.from),
                      static_cast<unsigned long long>(r.to), grouped(r.to - r.from).c_str());
        out += line;
    }
    std::snprintf(line, sizeof line, "RAM needed up to physical 0x%08llx, of 0x%08llx (%llu MiB)\n",
                  static_cast<unsigned long long>(needed),
                  static_cast<unsigned long long>(ram_size),
                  static_cast<unsigned long long>(ram_size >> 20));
    out += line;
    return out;
}

}  // namespace brisolt
