// The read-only string area of the linked MIPS image: padded texts only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console_image.h"
#include "elf_file.h"

namespace {

using namespace console_test;

// Every text of the loader, as the console and the boot flow print them.
std::map<std::string, std::string> expected_texts() {
    // Each key is a symbol name without its msg_ prefix. The empty text never shows up in the
    // walk, so only the symbol test checks it, as a slot of four zero bytes.
    return {
        {"lp_print_fatal", "fatal error in lp_Print!"},
        {"empty", ""},
        {"null_string", "(null)"},
        {"banner", "\n\nBrisolt kernel loader for MIPS based SoC\n"},
        {"notice", "Boot loader for MT7621 boards: decompresses an LZMA kernel to 0x80001000 and starts it\n"},
        {"bad_lzma_props", "Incorrect LZMA stream properties!\n"},
        {"bad_kernel_size", "Incorrect kernel size!\n"},
        {"decompressing", "Decompressing kernel... "},
        {"done", "done!\n"},
        {"failed", "failed, "},
        {"data_error", "data error!\n"},
        {"system_halted", "\nSystem halted!\n"},
        {"starting_kernel", "Starting kernel at %08x...\n\n"},
    };
}

// msg::name's symbol.
std::string symbol(const std::string& name) { return "msg_" + name; }

TEST(StringArea, HoldsOnlyPaddedTexts) {
    const emu::ElfFile file(kImage);
    const auto& rodata = file.elf().section(".rodata");
    const auto bytes = file.elf().bytes(rodata.offset, rodata.size);
    ASSERT_GT(rodata.size, 0u);
    EXPECT_EQ(rodata.addr % 4, 0u);
    EXPECT_EQ(rodata.size % 4, 0u);

    // Walk the area as a run of texts, each on a multiple of 4 and zero
    // padded to the next; anything else in it breaks the walk.
    std::vector<std::string> found;
    const auto* area = bytes.data();
    uint32_t at = 0;
    while (at < rodata.size) {
        // The search is bounded by what is left of the section, so a last text without its zero
        // gives null here instead of a read beyond the area.
        const auto* nul = static_cast<const uint8_t*>(std::memchr(area + at, 0, rodata.size - at));
        ASSERT_NE(nul, nullptr) << "unterminated bytes at 0x" << std::hex << rodata.addr + at;
        const uint32_t end = uint32_t(nul - area) + 1;
        // A 6-byte text at offset 0 has its zero at 6, so end is 7 and next is 8, with one padding
        // byte to check. A 7-byte text fills its slot and has none.
        const uint32_t next = (end + 3) & ~3u;
        // The size check above is not fatal, so this one must stop the test before the padding
        // loop could index past the section.
        ASSERT_LE(next, rodata.size);
        for (uint32_t i = end; i < next; ++i)
            ASSERT_EQ(area[i], 0) << "padding byte at 0x" << std::hex << rodata.addr + i;
        // When the zero stands at the slot's own start the text is empty, and the slot is passed
        // over.
        if (end - 1 > at) found.emplace_back(reinterpret_cast<const char*>(area + at), end - 1 - at);
        at = next;
    }

    std::vector<std::string> expected;
    for (const auto& [name, text] : expected_texts())
        if (!text.empty()) expected.push_back(text);
    // The map is ordered by name and the area by its layout, so both lists are sorted first.
    // Repeated texts stay in them, so a text stored twice fails too.
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST(StringArea, EachNamedTextIsAlignedAndPadded) {
    const emu::ElfFile file(kImage);
    const auto& rodata = file.elf().section(".rodata");
    const auto bytes = file.elf().bytes(rodata.offset, rodata.size);
    for (const auto& [name, text] : expected_texts()) {
        SCOPED_TRACE(name);
        const auto* found = file.elf().find_symbol(symbol(name));
        ASSERT_NE(found, nullptr) << "text not in the image";
        const uint32_t address = found->value;
        EXPECT_EQ(address % 4, 0u);
        // Length plus terminator, rounded up to 4: "(null)" takes 8 bytes, and the 24-byte fatal
        // error text takes 28, since its terminator needs a further word.
        const uint32_t slot = (uint32_t(text.size()) + 1 + 3) & ~3u;
        ASSERT_GE(address, rodata.addr);
        ASSERT_LE(address + slot, rodata.addr + rodata.size);
        const auto* p = bytes.data() + (address - rodata.addr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), text.size()), text);
        EXPECT_EQ(std::count(p + text.size(), p + slot, 0), slot - text.size()) << "padding";
    }
}

}  // namespace
