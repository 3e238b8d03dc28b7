// The ELF wrapper, checked byte by byte against the boot image format.
#include <gtest/gtest.h>

#include <numeric>
#include <string_view>

#include "boot_image.h"
#include "bytes.h"
#include "files.h"
#include "process.h"
#include "programs.h"

namespace brisolt {
namespace {

using test::le;

// Compares what wrap_boot_image produces with values written out by hand. The field test expands
// each Geometry through format_fields into a list of offsets, widths and values, and looks up each
// entry in the wrapped file; the padding test repeats the few offsets that move with the image's
// length. raw_image supplies the input, either counting bytes or one fill value, so that misplaced
// data stands out from zero fill. The last two tests cover a length that is refused and a reading
// by readelf.
std::vector<std::uint8_t> raw_image(std::uint32_t size, std::uint8_t fill = 0) {
    std::vector<std::uint8_t> raw(size);
    // A fill of 0 selects the counting pattern 1, 2, up to 255, then 0 and again from 1, so no two
    // neighbouring bytes are both zero.
    if (fill)
        std::fill(raw.begin(), raw.end(), fill);
    else
        std::iota(raw.begin(), raw.end(), std::uint8_t{1});  // no runs of zeros to hide in
    return raw;
}

// Where the format puts things for a raw image of S bytes, written out for
// two sizes rather than computed.
struct Geometry {
    // T is where the image ends in the file, rounded up to a multiple of 4: 0x1000 + 0x35ce5a is
    // 0x35de5a, so T is 0x35de5c. The rest lies at fixed distances from it: strtab at T + 96,
    // shstrtab at T + 177, shoff at T + 212 and the end at T + 412.
    std::uint32_t S, T, shoff, strtab, shstrtab, file_size;
};
constexpr Geometry geometries[] = {
    {0x1000, 0x2000, 0x20d4, 0x2060, 0x20b1, 0x219c},
    {0x35ce5a, 0x35de5c, 0x35df30, 0x35debc, 0x35df0d, 3530744},
};

struct Field {
    std::string name;
    std::uint32_t offset;
    unsigned size;
    std::uint64_t value;
};

// Every fixed or S-dependent field of the headers and tables.
std::vector<Field> format_fields(const Geometry& g) {
    const std::uint32_t S = g.S, T = g.T;
    // The ELF header takes 52 bytes, so the one program header starts at 0x34, and with its 32
    // bytes it ends at 0x54. Only e_shoff, p_filesz and p_memsz depend on the image's size here.
    std::vector<Field> f = {
        {"ident magic", 0x00, 4, 0x464c457f},
        {"ident class", 0x04, 1, 1},
        {"ident data", 0x05, 1, 1},
        {"ident version", 0x06, 1, 1},
        {"ident osabi", 0x07, 1, 0},
        {"ident abiversion", 0x08, 1, 0},
        {"ident pad 9..12", 0x09, 4, 0},
        {"ident pad 13..15", 0x0d, 3, 0},
        {"e_type", 0x10, 2, 2},
        {"e_machine", 0x12, 2, 8},
        {"e_version", 0x14, 4, 1},
        {"e_entry", 0x18, 4, 0x80001000},
        {"e_phoff", 0x1c, 4, 0x34},
        {"e_shoff", 0x20, 4, g.shoff},
        {"e_flags", 0x24, 4, 0},
        {"e_ehsize", 0x28, 2, 52},
        {"e_phentsize", 0x2a, 2, 32},
        {"e_phnum", 0x2c, 2, 1},
        {"e_shentsize", 0x2e, 2, 40},
        {"e_shnum", 0x30, 2, 5},
        {"e_shstrndx", 0x32, 2, 4},
        {"p_type", 0x34, 4, 1},
        {"p_offset", 0x38, 4, 0x1000},
        {"p_vaddr", 0x3c, 4, 0x80001000},
        {"p_paddr", 0x40, 4, 0x80001000},
        {"p_filesz", 0x44, 4, S},
        {"p_memsz", 0x48, 4, S},
        {"p_flags", 0x4c, 4, 5},
        {"p_align", 0x50, 4, 0x1000},
    };

    // name, type, flags, addr, offset, size, link, info, align, entsize
    const std::uint32_t sections[5][10] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {27, 1, 6, 0x80001000, 0x1000, S, 0, 0, 1, 0},
        {1, 2, 0, 0, T, 96, 3, 2, 4, 16},
        {9, 3, 0, 0, T + 96, 81, 0, 0, 1, 0},
        {17, 3, 0, 0, T + 177, 33, 0, 0, 1, 0},
    };
    const char* sh_fields[10] = {"name", "type",  "flags", "addr",  "offset",
                                 "size", "link", "info",  "align", "entsize"};
    // Each header is ten 4-byte fields, 40 bytes in all, so the offset field (k = 4) of section 2
    // is at T + 212 + 80 + 16. The name values index the section name table: 1 is .symtab, 9
    // .strtab, 17 .shstrtab and 27 .text.
    for (unsigned i = 0; i < 5; ++i)
        for (unsigned k = 0; k < 10; ++k)
            f.push_back({"section " + std::to_string(i) + " " + sh_fields[k],
                         T + 212 + 40 * i + 4 * k, 4, sections[i][k]});

    // name, value, size, info, other, shndx
    const std::uint32_t symbols[6][6] = {
        {0, 0, 0, 0x00, 0, 0},
        {0, 0x80001000, 0, 0x03, 0, 1},
        {1, 0x80001000, 0, 0x10, 0, 1},
        {9, S, 0, 0x10, 0, 0xfff1},
        {33, 0x80001000, 0, 0x10, 0, 1},
        {58, 0x80001000 + S, 0, 0x10, 0, 1},
    };
    // A symbol's fields differ in width, so their places are listed: 4 + 4 + 4 + 1 + 1 + 2 makes
    // 16 bytes, and six symbols make the 96 bytes before the string table.
    const struct {
        const char* name;
        unsigned offset, size;
    } sym_fields[6] = {{"name", 0, 4}, {"value", 4, 4}, {"size", 8, 4},
                       {"info", 12, 1}, {"other", 13, 1}, {"shndx", 14, 2}};
    for (unsigned i = 0; i < 6; ++i)
        for (unsigned k = 0; k < 6; ++k)
            f.push_back({"symbol " + std::to_string(i) + " " + sym_fields[k].name,
                         T + 16 * i + sym_fields[k].offset, sym_fields[k].size, symbols[i][k]});
    return f;
}

TEST(BootImage, EveryFieldHoldsTheFormatsValue) {
    for (const Geometry& g : geometries) {
        SCOPED_TRACE("S = " + std::to_string(g.S));
        const auto raw = raw_image(g.S);
        const auto file = wrap_boot_image(raw);

        // Fatal on a mismatch, because the checks below index the file by offsets that hold only
        // for this size.
        ASSERT_EQ(file.size(), g.file_size);
        // Ties the hand-written geometry to the distances that format_fields uses, so the two
        // cannot drift apart unnoticed.
        EXPECT_EQ(g.T + 96, g.strtab);
        EXPECT_EQ(g.T + 177, g.shstrtab);
        for (const Field& f : format_fields(g))
            EXPECT_EQ(le(file, f.offset, f.size), f.value) << f.name << " at " << f.offset;

        using namespace std::string_view_literals;
        const auto text = [&](std::uint32_t off, std::size_t n) {
            // The length is passed explicitly since both tables contain zero bytes, at which a
            // plain C string would end. The expected literals carry the sv suffix for the same
            // reason.
            return std::string_view(reinterpret_cast<const char*>(file.data() + off), n);
        };
        EXPECT_EQ(text(g.strtab, 81),
                  "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0"
                  "_binary_loader_bin_end\0"sv);
        EXPECT_EQ(text(g.shstrtab, 33), "\0.symtab\0.strtab\0.shstrtab\0.text\0"sv);

        // 0x54 is the end of the program header; the image itself begins at 0x1000.
        EXPECT_TRUE(std::all_of(file.begin() + 0x54, file.begin() + 0x1000,
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), file.begin() + 0x1000));
        // The names end at 177 + 33 = 210, and two zero bytes bring the section headers to a
        // multiple of 4 at 212.
        EXPECT_EQ(le(file, g.T + 210, 2), 0u);
    }
}

// Zero bytes up to a multiple of 4 after the image, for each residue; a raw
// image of 0xff bytes shows where zero fill starts and stops.
TEST(BootImage, PadsTheImageToAMultipleOfFour) {
    const struct {
        std::uint32_t S, padding;
    } cases[] = {{0x1000, 0}, {0x1001, 3}, {0x1002, 2}, {0x1003, 1}, {0x35ce5a, 2}, {1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("S = " + std::to_string(c.S));
        const auto file = wrap_boot_image(raw_image(c.S, 0xff));
        const std::uint32_t T = 0x1000 + c.S + c.padding;
        ASSERT_EQ(file.size(), T + 412);
        // The last image byte must survive: padding that began one byte early would have cleared
        // it.
        EXPECT_EQ(file[0x1000 + c.S - 1], 0xff);
        EXPECT_TRUE(std::all_of(file.begin() + 0x1000 + c.S, file.begin() + T,
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(le(file, 0x20, 4), T + 212) << "e_shoff";
        EXPECT_EQ(le(file, T + 212 + 40 * 2 + 16, 4), T) << ".symtab offset";
        EXPECT_EQ(le(file, T + 210, 2), 0u) << "two zero bytes before the section headers";
        // The end symbol marks the image's real end and not the padded one: for S = 1 the
        // difference is 1, although the image and its fill take 4 bytes.
        EXPECT_EQ(le(file, T + 16 * 5 + 4, 4) - le(file, T + 16 * 4 + 4, 4), c.S)
            << "_binary_loader_bin_end - _binary_loader_bin_start";
    }
}

TEST(BootImage, RefusesAnImageWhoseEndAddressOverflows) {
    // The size check comes before any allocation, so a span over a small
    // buffer with a huge length is never read.
    const std::uint8_t byte = 0;
    // One more than the largest length accepted. Building the span reads nothing, so the false
    // length does no harm as long as the refusal comes first.
    const std::span<const std::uint8_t> huge(&byte, std::size_t(boot_image_max_raw_size) + 1);
    EXPECT_THROW(wrap_boot_image(huge), std::length_error);
}

// binutils' readelf checks the file's internal consistency far more widely
// than the field table does (overlaps, string offsets, symbol sections).
TEST(BootImage, ReadelfReadsItWithoutComplaint) {
    host::TempDir dir("brisolt-test-readelf");
    // The lengths leave remainders 0, 1, 3 and 2 modulo 4, so readelf sees each amount of padding.
    for (std::uint32_t S : {0x1000u, 0x1001u, 0x1003u, 0x35ce5au}) {
        SCOPED_TRACE("S = " + std::to_string(S));
        const auto path = dir.path() / ("image-" + std::to_string(S) + ".elf");
        host::write_file(path, wrap_boot_image(raw_image(S)));
        const auto r = test::run_program({BRISOLT_READELF, "-a", "-W", path.string()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The report itself is searched too, in both spellings because find is case-sensitive; a
        // silent stderr and status 0 would not rule out a remark inside it.
        for (const char* complaint : {"Warning", "warning", "Error", "error", "corrupt"})
            EXPECT_EQ(r.out.find(complaint), std::string::npos) << complaint << " in\n" << r.out;
        EXPECT_NE(r.out.find("Entry point address:               0x80001000"), std::string::npos);
        EXPECT_NE(r.out.find("_binary_loader_bin_end"), std::string::npos);
        EXPECT_NE(r.out.find("LOAD"), std::string::npos);
    }
}

}  // namespace
}  // namespace brisolt
