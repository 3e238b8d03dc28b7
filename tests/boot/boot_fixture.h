// Boot images for the end-to-end tests, packed the way a user packs them,
// and the emulated firmware that enters them.
//
// Each image is built once per test program (linking takes a cross-linker
// run) and kept in a scratch directory until the program ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bytes.h"
#include "machine.h"
#include "payload.h"
#include "wire.h"

namespace boot_test {

inline constexpr uint32_t kernel_region_end = emu::kLinkAddr;  // a kernel ends at or below it

// Code range [begin, end) at the link address.
struct CodeRange {
    uint32_t begin = 0, end = 0;
};

struct Image {
    std::filesystem::path file;  // the boot image file, as mkbootimg writes it
    uint32_t code_end = 0;       // end of .text at the link address
    uint32_t stack_top = 0;
    uint32_t run_probe = 0;      // startup_run_probe: where the start-up's branch-and-link returns
    // All of the loader's code but the start-up: from the end of `startup`
    // to code_end, however the compiler split or placed the functions there.
    CodeRange after_startup;
};

// The raw probe kernel, and where it halts after recording the coprocessor 0
// state in $t0..$t5.
const std::vector<uint8_t>& probe_kernel();
uint32_t probe_kernel_done();

// The probe kernel's payload as the packer encodes it by default.
const std::vector<uint8_t>& probe_payload();

// A kernel packed through the packer library: encode, link, wrap.
const Image& packed_kernel(const std::string& name, std::span<const uint8_t> kernel,
                           const brisolt::PayloadSettings& settings = {});
// A payload of our own making (no checks), linked and wrapped.
const Image& linked_payload(const std::string& name, std::span<const uint8_t> payload);
// The probe kernel packed by the mkbootimg program itself, with --link-elf.
const Image& probe_image_from_mkbootimg();

// The payload with its properties byte replaced.
std::vector<uint8_t> with_properties(std::vector<uint8_t> payload, uint8_t props);
// Its size field replaced, and payloads of a raw stream (tests/support).
using brisolt::test::lzma_alone;
using brisolt::test::with_size_field;

// What the console sends for a text (tests/support).
using brisolt::test::on_the_wire;

// 0x%08x, for failure messages.
std::string hex(uint32_t v);

// Firmware stand-in: a few instructions below the load address that leave
// Cause, WatchLo, WatchHi (and Compare, which the emulator does not keep)
// non-zero, as a previous stage may, and then enter the image. The registers
// start as `at_entry` says, with the pc at the stand-in.
inline constexpr uint32_t firmware_stub = 0x80000400;
inline constexpr uint32_t stub_cause = 0x00800000;    // IV: harmless, and kept by the emulator
inline constexpr uint32_t stub_watch_lo = 0x00400000; // an address, no I/R/W enables
inline constexpr uint32_t stub_watch_hi = 0x40000FF8;
void place_firmware_stub(emu::Machine& m, uint32_t image_entry);

// Stop when the loader jumps to the kernel.
inline const emu::StopAt kernel_entered{emu::kLoadAddr, emu::kLinkAddr};

}  // namespace boot_test
