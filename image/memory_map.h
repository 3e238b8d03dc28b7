// The memory map of a linked image, and the RAM it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link.h"

namespace brisolt {

struct MapRegion {
    std::string name;
    std::uint64_t from, to;  // link addresses; `to` is one past the region
};

// code, read-only strings, payload, gap, data area, stack, prob_workspace
// (sized for lc + lp) and the kernel region, in that order.
std::vector<MapRegion> memory_map(const ImageLayout&, std::uint32_t kernel_size, unsigned lc,
                                  unsigned lp);

// One past the workspace's last byte, as a physical address: the least RAM
// size, in bytes from physical 0, that the loader needs.
std::uint64_t ram_needed(const ImageLayout&, unsigned lc, unsigned lp);

// The map as a table, one region a line, with a closing line on RAM.
std::string format_memory_map(const std::vector<MapRegion>&, std::uint64_t ram_needed,
                              std::uint64_t ram_size);

}  // namespace brisolt
