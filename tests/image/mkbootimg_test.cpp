// mkbootimg as a user runs it: a small kernel packed, checked against the
// linked loader and decoded back; the refusals of bad inputs.
#include <gtest/gtest.h>
#include <lzma.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "LzmaDec.h"
#include "bytes.h"
#include "elf.h"
#include "files.h"
#include "layout.h"
#include "process.h"
#include "programs.h"

namespace brisolt {
namespace {

namespace fs = std::filesystem;
using host::read_file;
using host::write_file;
using test::le;
using test::run_program;

// Runs the mkbootimg program as a separate process and judges it by its exit status, its messages
// and the files it leaves. Good runs are checked by independent means: nm for the linked
// addresses, the printed map for the regions, and liblzma or the LZMA SDK to decode the payload
// back to the kernel. An address in the linked loader becomes a file offset by subtracting
// link_addr and adding 0x1000. Bad inputs come from a table of set-up functions and arguments, and
// later fixtures add devices, FIFOs, links and signals. Throughout, the folder's listing shows
// whether a run left anything behind.
constexpr std::uint32_t link_addr = 0x82000000;

// A few KiB that compress somewhat: runs, words and noise.
std::vector<std::uint8_t> small_kernel(std::size_t n = 6000) {
    std::vector<std::uint8_t> k(n);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, and the seed is fixed, so every run of the tests
        // gets the same kernel.
        x = x * 1103515245 + 12345;
        // Blocks of 512 bytes take turns: noise, zeros, then a nine-character text repeated. The
        // noise uses the top byte because the low bits of such a generator repeat after a few
        // steps.
        k[i] = (i / 512) % 3 == 0 ? std::uint8_t(x >> 24) : (i / 512) % 3 == 1 ? 0 : "nop jr ra"[i % 9];
    }
    return k;
}

// Runs a set-up liblzma stream over all of `in` at once, into at most
// `capacity` bytes; it must end exactly with the input.
std::vector<std::uint8_t> lzma_whole(lzma_stream& s, std::span<const std::uint8_t> in, std::size_t capacity) {
    std::vector<std::uint8_t> out(capacity);
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // One call is enough because all input and all output space are there from the start. If
    // capacity is too small, the result is something other than LZMA_STREAM_END and ends in the
    // exception below.
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    // Noted before lzma_end, which comes ahead of both throws so that the stream's memory is
    // released on failure too.
    const bool all_in = s.avail_in == 0;
    lzma_end(&s);
    if (r != LZMA_STREAM_END) throw std::runtime_error("liblzma: " + std::to_string(r));
    if (!all_in) throw std::runtime_error("bytes after the stream's end");
    return out;
}

std::vector<std::uint8_t> lzma_alone_decode(std::span<const std::uint8_t> payload) {
    lzma_stream s = LZMA_STREAM_INIT;
    // UINT64_MAX means no memory limit, so a large dictionary size in the header is not refused
    // here.
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) throw std::runtime_error("lzma init");
    // Room for 1 MiB of output, far more than the 6000 bytes of small_kernel; a larger kernel
    // would need more.
    return lzma_whole(s, payload, 1 << 20);
}

// liblzma decodes only lc + lp <= 4; the LZMA SDK's decoder takes them all.
std::vector<std::uint8_t> sdk_decode(std::span<const std::uint8_t> payload) {
    // An LZMA-alone file starts with 13 bytes: one for the properties, four for the dictionary
    // size and eight for the unpacked size. The stream follows.
    if (payload.size() < 13) throw std::runtime_error("no header");
    // Sized from the low four bytes of the size field, so the header must hold the real size; a
    // field of all ones would ask for almost 4 GiB.
    std::vector<std::uint8_t> out(le(payload, 5, 4));
    SizeT out_len = out.size(), in_len = payload.size() - 13;
    ELzmaStatus status;
    // The SDK leaves allocation to its caller; the first argument, the allocator itself, is not
    // needed here.
    ISzAlloc alloc = {[](void*, size_t n) { return std::malloc(n); },
                      [](void*, void* p) { std::free(p); }};
    // Both lengths go in as limits and come back as the amounts used. The properties are the first
    // five bytes of the payload, and LZMA_FINISH_END asks that the stream be complete when the
    // output is full.
    const SRes r = LzmaDecode(out.data(), &out_len, payload.data() + 13, &in_len, payload.data(),
                              LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &alloc);
    // A result of SZ_OK is not enough: the output must be filled, and no byte of the input may be
    // left over.
    if (r != SZ_OK || out_len != out.size() || in_len != payload.size() - 13)
        throw std::runtime_error("SDK decode: " + std::to_string(r));
    return out;
}

// An LZMA-alone file as liblzma's own encoder writes it: size field all ones.
std::vector<std::uint8_t> lzma_alone_unsized(std::span<const std::uint8_t> data) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma init");
    // Data that does not compress grows a little, and the header needs 13 bytes, hence the 1024 on
    // top.
    return lzma_whole(s, data, data.size() + 1024);
}

std::map<std::string, std::uint64_t> nm_symbols(const fs::path& elf) {
    // The loop below takes three words a time, address, type and name. This fits a fully linked
    // file; an undefined symbol has no address in nm's output and would throw the reading out of
    // step. The mask turns 0xffffffff82000000 back into 0x82000000.
    const auto r = run_program({BRISOLT_NM, elf.string()});
    if (r.status != 0) throw std::runtime_error("nm: " + r.err);
    std::map<std::string, std::uint64_t> syms;
    std::istringstream in(r.out);
    std::string addr, type, name;
    // nm shows MIPS32 addresses sign-extended to 64 bits.
    while (in >> addr >> type >> name) syms[name] = std::stoull(addr, nullptr, 16) & 0xffffffff;
    return syms;
}

// The address in to is the first one behind the region. The size is the printed number and not a
// difference, so that a test can compare the two.
struct Region {
    std::uint64_t from, to, size;
};

std::map<std::string, Region> parse_map(const std::string& text) {
    std::map<std::string, Region> regions;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Rows of the map have the name in the first 18 columns and "0x" at column 19; lines of
        // any other shape are passed over. The length is tested first because compare throws when
        // its start lies beyond the end.
        if (line.size() < 20 || line.compare(19, 2, "0x") != 0) continue;
        std::string name = line.substr(0, 18);
        // Cuts the blanks that pad the name. For a name of blanks only, npos + 1 wraps to 0 and
        // the whole text goes.
        name.erase(name.find_last_not_of(' ') + 1);
        char size[32];
        unsigned long long from, to;
        // The width 31 leaves room for the terminating zero in size. A line without two addresses
        // and a size is no region.
        if (std::sscanf(line.c_str() + 19, "0x%llx 0x%llx %31s", &from, &to, size) != 3) continue;
        std::string digits;
        // The size may be printed with commas between groups of digits, so "31,960" becomes 31960
        // before it is converted.
        for (char c : std::string(size))
            if (c != ',') digits += c;
        regions[name] = {from, to, std::stoull(digits)};
    }
    return regions;
}

using test::RunResult;

class Mkbootimg : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return dir_.path() / name; }
    // Takes its arguments by value, so that the program's path can be put in front without
    // touching the caller's list.
    RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), BRISOLT_MKBOOTIMG);
        return run_program(args);
    }
    std::set<std::string> listing() const { return test::listing(dir_.path()); }

    host::TempDir dir_{"brisolt-test-mkbootimg"};
};

TEST_F(Mkbootimg, PacksAKernelAroundTheLinkedLoader) {
    const auto kernel = small_kernel();
    write_file(file("kernel.bin"), kernel);
    const auto r = run({"--kernel", file("kernel.bin"), "--output", file("boot.img"), "--raw",
                        file("loader.bin"), "--link-elf", file("loader.elf"), "--map"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto image = read_file(file("boot.img"));
    const auto raw = read_file(file("loader.bin"));
    const auto elf_bytes = read_file(file("loader.elf"));
    // 0x44 is the place of p_filesz in the wrapped file, so S is the segment's size as a boot
    // loader would read it.
    const std::uint32_t S = std::uint32_t(le(image, 0x44, 4));
    ASSERT_EQ(S, raw.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), image.begin() + 0x1000))
        << "the segment is the raw image";

    // Addresses come from nm and not from elf::Reader, which gives a second opinion on the file
    // that the project's own code also reads.
    const auto syms = nm_symbols(file("loader.elf"));
    ASSERT_EQ(syms.at("startup"), link_addr);
    ASSERT_EQ(syms.at("image_end") - link_addr, S);

    // The image begins with the linked code, start-up first.
    const elf::Reader elf(elf_bytes, "loader.elf");
    const elf::Section* text = elf.find_section(".text");
    // Fatal, since the pointer is used on the next lines and is null when the section is not
    // found.
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->addr, link_addr);
    EXPECT_TRUE(std::equal(elf_bytes.begin() + text->offset,
                           elf_bytes.begin() + text->offset + text->size, raw.begin()));

    // It ends with the payload, which decodes back to the kernel.
    const std::uint64_t payload_off = syms.at("payload_start") - link_addr;
    // The span runs to the end of the raw image, so a decoder that insists on using all its input
    // also proves that nothing follows the payload.
    const std::span<const std::uint8_t> payload(raw.data() + payload_off, raw.size() - payload_off);
    // The byte is (pb * 5 + lp) * 9 + lc: (2 * 5 + 2) * 9 + 1 is 109, or 0x6d.
    EXPECT_EQ(payload[0], 0x6d) << "lc 1, lp 2, pb 2";
    EXPECT_EQ(le(payload, 5, 8), kernel.size()) << "the real size in the header";
    EXPECT_EQ(lzma_alone_decode(payload), kernel);

    // --map shows what the link placed.
    const auto map = parse_map(r.out);
    const std::uint64_t ws = syms.at("prob_workspace");
    // The strings region begins right where .text ends and stops at the payload, so alignment fill
    // in front of the payload counts towards it. The workspace is 31960 bytes for lc + lp = 3,
    // which is 4 * (1846 + (768 << 3)).
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected = {
        {"code", {link_addr, text->addr + text->size}},
        {"read-only strings", {text->addr + text->size, syms.at("payload_start")}},
        {"payload", {syms.at("payload_start"), syms.at("image_end")}},
        {"gap", {syms.at("image_end"), syms.at("data_area")}},
        {"data area", {syms.at("data_area"), syms.at("data_area_end")}},
        {"stack", {syms.at("stack_bottom"), syms.at("stack_top")}},
        {"prob_workspace", {ws, ws + 31960}},
        {"kernel region", {0x80001000, 0x80001000 + kernel.size()}},
    };
    // Together with the loop this makes the match exact: a region that the map adds is caught
    // here, and one that it lacks is caught below.
    EXPECT_EQ(map.size(), expected.size()) << r.out;
    for (const auto& [name, span] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(map.count(name)) << r.out;
        EXPECT_EQ(map.at(name).from, span.first);
        EXPECT_EQ(map.at(name).to, span.second);
        EXPECT_EQ(map.at(name).size, span.second - span.first);
    }
    char ram_line[96];
    // Addresses from 0x80000000 are the MIPS window onto physical memory, so subtracting that base
    // gives the physical address. The workspace's end is the highest address that the line has to
    // cover.
    std::snprintf(ram_line, sizeof ram_line, "RAM needed up to physical 0x%08llx",
                  static_cast<unsigned long long>(ws + 31960 - 0x80000000));
    EXPECT_NE(r.out.find(ram_line), std::string::npos) << r.out;
}

TEST_F(Mkbootimg, SameInputsGiveIdenticalFiles) {
    const auto kernel = small_kernel();
    write_file(file("kernel.bin"), kernel);
    for (const char* n : {"1", "2"})
        ASSERT_EQ(run({"--kernel", file("kernel.bin"), "--output", file(std::string("boot") + n),
                       "--link-elf", file(std::string("elf") + n)})
                      .status,
                  0);
    EXPECT_EQ(read_file(file("boot1")), read_file(file("boot2")));
    EXPECT_EQ(read_file(file("elf1")), read_file(file("elf2")));

    // The payload taken from that image, given back with --payload, makes
    // the same image: the two inputs meet at the link.
    const auto raw = read_file(file("boot1"));
    // The symbols of the first run serve for cutting up its image, which is sound because the
    // linked files of both runs were just found equal.
    const auto syms = nm_symbols(file("elf1"));
    const std::size_t from = 0x1000 + (syms.at("payload_start") - link_addr);
    const std::size_t to = 0x1000 + (syms.at("image_end") - link_addr);
    // Despite its name, raw holds the whole boot image here, so the offsets include the 0x1000
    // bytes in front of the segment.
    write_file(file("kernel.lzma"), std::span(raw).subspan(from, to - from));
    ASSERT_EQ(run({"--payload", file("kernel.lzma"), "--output", file("boot3")}).status, 0);
    EXPECT_EQ(read_file(file("boot3")), raw);
}

TEST_F(Mkbootimg, SettingsReachThePayloadAndTheWorkspace) {
    const auto kernel = small_kernel();
    write_file(file("kernel.bin"), kernel);
    const struct {
        std::vector<std::string> args;
        // Computed as (pb * 5 + lp) * 9 + lc: lc 3, lp 0, pb 2 give 93 or 0x5d, and the largest
        // setting, 8, 4, 4, gives 224.
        std::uint8_t properties;
        // Four bytes for each of 1846 + (768 << (lc + lp)) entries. With lc 8 and lp 4 that is 4 *
        // (1846 + 3145728) = 12590296, about 12 MiB, and this case passes --ram 48 with it.
        std::uint64_t workspace;
    } cases[] = {
        {{}, 0x6d, 31960},
        {{"--lc", "3", "--lp", "0", "--pb", "2"}, 0x5d, 4 * (1846 + (768 << 3))},
        {{"--lc", "0", "--lp", "0", "--pb", "0", "--preset", "0"}, 0x00, 4 * (1846 + 768)},
        {{"--lc", "8", "--lp", "4", "--pb", "4", "--ram", "48"}, 224, 12590296},
        {{"--dict", "0x10000"}, 0x6d, 31960},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--kernel", file("kernel.bin"), "--output",
                                         file("boot.img"), "--map"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto image = read_file(file("boot.img"));
        const auto map = parse_map(r.out);
        // The map gives the payload's address, so no linked file has to be written and searched
        // for symbols in this test.
        const std::size_t payload_off = 0x1000 + (map.at("payload").from - link_addr);
        const std::span<const std::uint8_t> payload(image.data() + payload_off,
                                                    map.at("payload").size);
        EXPECT_EQ(payload[0], c.properties);
        // Uses the SDK's decoder because the case with lc 8 and lp 4 is beyond what liblzma
        // decodes.
        EXPECT_EQ(sdk_decode(payload), kernel);
        EXPECT_EQ(map.at("prob_workspace").size, c.workspace);
        // Only the --dict case consists of two arguments; the others have none, six or eight.
        if (c.args.size() == 2) {
            EXPECT_EQ(le(payload, 1, 4), 0x10000u) << "dictionary size field";
        }
    }
}

// The largest kernel fills the region up to the loader's first byte.
TEST_F(Mkbootimg, TakesAKernelThatEndsExactlyAtTheLoader) {
    write_file(file("kernel.bin"), {});
    // The region from 0x80001000 to 0x82000000 holds 0x01FFF000 bytes, or 33550336. The table of
    // bad inputs has the neighbour, one byte larger, which is refused.
    fs::resize_file(file("kernel.bin"), KERNEL_MAX_SIZE);
    const auto r = run({"--kernel", file("kernel.bin"), "--output", file("boot.img"), "--preset",
                        "0", "--map"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto map = parse_map(r.out);
    // The end is exclusive, so equality with link_addr means that the kernel touches the loader
    // without overlapping it.
    EXPECT_EQ(map.at("kernel region").to, link_addr);
    const auto image = read_file(file("boot.img"));
    const std::size_t payload_off = 0x1000 + (map.at("payload").from - link_addr);
    EXPECT_EQ(le(image, payload_off + 5, 8), KERNEL_MAX_SIZE);
}

TEST_F(Mkbootimg, HelpDocumentsOptionsAndExitStatuses) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--kernel", "--payload", "--output", "--raw", "--link-elf", "--map",
                             "--lc", "--lp", "--pb", "--dict", "--preset", "--ram", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// Each bad input: one line on stderr that names the problem, a non-zero
// exit, and nothing new in the output directory, not even a temporary file.
struct BadInput {
    std::string name;
    // May be null for a case that needs no files; the test then skips the call.
    std::function<void(const fs::path& dir)> setup;
    std::vector<std::string> args;  // "@x" stands for the file x in the test directory
    // Status 2 goes with mistakes in the options or in how the paths relate to each other, status
    // 1 with files, contents or memory that turn out unusable.
    int status;
    std::vector<std::string> message;  // each must appear
    bool unprivileged = false;         // run by a user without privileges, as root reads any file
};

// Builds the table from small helpers that return set-up functions. Those functions are kept in
// the table and called after this one has returned, so they capture by value; with_out captures by
// reference and is used only while the table is being built.
std::vector<BadInput> bad_inputs() {
    auto kernel = [](const fs::path& d) { write_file(d / "kernel.bin", small_kernel()); };
    auto unreadable = [](const char* name) {
        return [=](const fs::path& d) {
            write_file(d / name, small_kernel());
            fs::permissions(d / name, fs::perms::none);
        };
    };
    // Gives a set-up that makes a good payload, lets spoil damage it and writes the result as
    // kernel.lzma. Starting from a good one means that the damage is the only thing left to
    // complain about.
    auto payload = [](std::function<void(std::vector<std::uint8_t>&)> spoil) {
        return [spoil](const fs::path& d) {
            // A good payload first, taken from an image built by mkbootimg.
            write_file(d / "k", small_kernel());
            auto r = run_program({BRISOLT_MKBOOTIMG, "--kernel", (d / "k").string(), "--output",
                                  (d / "i").string(), "--link-elf", (d / "e").string()});
            // A failure here is one of the preparation and not of the case, so it is thrown and
            // not compared with the expected message.
            if (r.status != 0) throw std::runtime_error(r.err);
            const auto img = read_file(d / "i");
            const auto syms = nm_symbols(d / "e");
            std::vector<std::uint8_t> p(img.begin() + 0x1000 + (syms.at("payload_start") - link_addr),
                                        img.begin() + 0x1000 + (syms.at("image_end") - link_addr));
            spoil(p);
            write_file(d / "kernel.lzma", p);
            // The helper files go before the test takes its listing, so that kernel.lzma stands
            // alone as the input.
            for (const char* f : {"k", "i", "e"}) fs::remove(d / f);
        };
    };
    const std::vector<std::string> out = {"--output", "@boot.img"};
    auto with_out = [&](std::vector<std::string> a) {
        a.insert(a.end(), out.begin(), out.end());
        return a;
    };
    // The payload edits touch the little-endian size field at bytes 5 to 12. Small_kernel's 6000
    // is 0x1770: adding 0x10 to byte 6 claims 0x2770 or 10096 bytes, and taking 1 from byte 5
    // claims 5999. The bytes 01 F0 FF 01 spell 0x01FFF001, or 33550337, one more than the region
    // holds. A length of 12 ends inside the 13-byte header, and 17 leaves four stream bytes.
    return {
        {"missing kernel", nullptr, with_out({"--kernel", "@nope.bin"}), 1, {"nope.bin", "no such"}},
        {"directory kernel", [](const fs::path& d) { fs::create_directory(d / "kdir"); },
         with_out({"--kernel", "@kdir"}), 1, {"kdir", "directory"}},
        {"empty kernel", [](const fs::path& d) { write_file(d / "kernel.bin", {}); },
         with_out({"--kernel", "@kernel.bin"}), 1, {"kernel.bin", "empty"}},
        {"unreadable kernel", unreadable("kernel.bin"), with_out({"--kernel", "@kernel.bin"}), 1,
         {"kernel.bin", "ermission denied"}, true},
        // The board would jump into the ELF header; a raw kernel linked at
        // 0x80001000 starts with its first instruction, never the magic.
        {"kernel given as an ELF file",
         [](const fs::path& d) {
             auto k = small_kernel();
             const std::uint8_t magic[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
             // Overwrites the first seven bytes and keeps the rest, so the input differs from an
             // acceptable kernel in its beginning alone.
             std::copy(std::begin(magic), std::end(magic), k.begin());
             write_file(d / "vmlinux", k);
         },
         with_out({"--kernel", "@vmlinux"}), 1, {"vmlinux", "ELF file", "objcopy -O binary"}},
        {"kernel one byte too large",
         [](const fs::path& d) {
             // The file has to exist before resize_file can extend it.
             write_file(d / "kernel.bin", {});
             fs::resize_file(d / "kernel.bin", 0x01FFF001);  // sparse: cheap
         },
         with_out({"--kernel", "@kernel.bin"}), 1, {"kernel.bin", "33550337", "0x82000000"}},
        {"lc out of range", kernel, with_out({"--kernel", "@kernel.bin", "--lc", "9"}), 2, {"--lc", "9"}},
        {"lp out of range", kernel, with_out({"--kernel", "@kernel.bin", "--lp", "5"}), 2, {"--lp"}},
        {"pb out of range", kernel, with_out({"--kernel", "@kernel.bin", "--pb", "5"}), 2, {"--pb"}},
        {"preset out of range", kernel, with_out({"--kernel", "@kernel.bin", "--preset", "10"}), 2,
         {"--preset"}},
        {"dictionary below 4 KiB", kernel, with_out({"--kernel", "@kernel.bin", "--dict", "4095"}), 2,
         {"4095"}},
        {"dictionary above 1.5 GiB", kernel,
         with_out({"--kernel", "@kernel.bin", "--dict", "0x60000001"}), 2, {"--dict"}},
        {"setting not a number", kernel, with_out({"--kernel", "@kernel.bin", "--lc", "1x"}), 2,
         {"--lc", "not a number"}},
        {"settings with a payload", payload([](auto&) {}),
         with_out({"--payload", "@kernel.lzma", "--dict", "4096"}), 2, {"--payload"}},
        {"payload with the size field all ones",
         [](const fs::path& d) { write_file(d / "kernel.lzma", lzma_alone_unsized(small_kernel())); },
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma", "real size", "--kernel"}},
        {"payload cut inside its header", payload([](auto& p) { p.resize(12); }),
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma"}},
        {"payload with properties byte 225", payload([](auto& p) { p[0] = 225; }),
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma"}},
        {"payload with a zero size field", payload([](auto& p) { std::fill(p.begin() + 5, p.begin() + 13, 0); }),
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma"}},
        {"payload with a size field beyond the kernel region",
         payload([](auto& p) { p[5] = 0x01, p[6] = 0xF0, p[7] = 0xFF, p[8] = 0x01; }),
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma", "33550337", "out of range"}},
        {"payload with fewer than 5 stream bytes", payload([](auto& p) { p.resize(17); }),
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma", "fewer than"}},
        {"payload stream cut by one byte", payload([](auto& p) { p.pop_back(); }),
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma", "data error"}},
        {"payload with a size field larger than the stream holds",
         payload([](auto& p) { p[6] += 0x10; }), with_out({"--payload", "@kernel.lzma"}), 1,
         {"kernel.lzma", "data error"}},
        {"payload with a size field smaller than the stream holds",
         payload([](auto& p) { p[5] -= 1; }), with_out({"--payload", "@kernel.lzma"}), 1,
         {"kernel.lzma", "holds more than"}},
        // Its first bytes pass as a header (properties 0x7f, size 0x101).
        {"payload that is the start of an ELF file",
         [](const fs::path& d) {
             auto elf = read_file(BRISOLT_MKBOOTIMG);
             // Cut to 6144 bytes, so the input is a plausible small file whose header fields pass
             // and whose stream does not decode.
             elf.resize(6144);
             write_file(d / "kernel.lzma", elf);
         },
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma", "data error"}},
        // Bytes behind the stream are never read, so it passes as a payload;
        // but the image loaded at 0x80001000 would reach past 0x82000000.
        {"payload whose image the start-up could not move",
         payload([](auto& p) { p.resize(0x01FFE000); }), with_out({"--payload", "@kernel.lzma"}), 1,
         {"kernel.lzma", "could not move"}},
        {"missing payload", nullptr, with_out({"--payload", "@nope.lzma"}), 1, {"nope.lzma", "no such"}},
        {"empty payload", [](const fs::path& d) { write_file(d / "kernel.lzma", {}); },
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma", "empty"}},
        {"directory payload", [](const fs::path& d) { fs::create_directory(d / "pdir"); },
         with_out({"--payload", "@pdir"}), 1, {"pdir", "directory"}},
        {"unreadable payload", unreadable("kernel.lzma"), with_out({"--payload", "@kernel.lzma"}), 1,
         {"kernel.lzma", "ermission denied"}, true},
        {"payload larger than any image can carry",
         [](const fs::path& d) {
             write_file(d / "kernel.lzma", {});
             fs::resize_file(d / "kernel.lzma", 0x01FFF001);  // sparse: cheap
         },
         with_out({"--payload", "@kernel.lzma"}), 1, {"kernel.lzma", "33550337"}},
        {"workspace beyond the default RAM's end at --ram 32", kernel,
         with_out({"--kernel", "@kernel.bin", "--ram", "32"}), 1, {"kernel.bin", "workspace", "32 MiB"}},
        {"largest workspace beyond 44 MiB", kernel,
         with_out({"--kernel", "@kernel.bin", "--lc", "8", "--lp", "4", "--ram", "44"}), 1,
         {"workspace", "44 MiB"}},
        {"ram of 0", kernel, with_out({"--kernel", "@kernel.bin", "--ram", "0"}), 2, {"--ram"}},
        {"output in a missing directory", kernel,
         {"--kernel", "@kernel.bin", "--output", "@no-dir/boot.img"}, 1, {"no-dir", "boot.img"}},
        {"output directory not writable",
         [=](const fs::path& d) {
             // A valid kernel is put in place first, so that the output folder is the only thing
             // left to fail.
             kernel(d);
             fs::create_directory(d / "ro");
             fs::permissions(d / "ro", fs::perms(0555));
         },
         {"--kernel", "@kernel.bin", "--output", "@ro/boot.img"}, 1, {"ro/boot.img", "ermission denied"}, true},
        {"raw image in a missing directory, after the image's own temporary file", kernel,
         with_out({"--kernel", "@kernel.bin", "--raw", "@no-dir/loader.bin"}), 1, {"no-dir", "loader.bin"}},
        {"output is a directory",
         [=](const fs::path& d) {
             kernel(d);
             fs::create_directory(d / "boot.img");
         },
         {"--kernel", "@kernel.bin", "--output", "@boot.img"}, 1, {"boot.img", "directory"}},
        {"both inputs", kernel, with_out({"--kernel", "@kernel.bin", "--payload", "@kernel.bin"}), 2,
         {"--kernel", "--payload"}},
        {"no input", nullptr, out, 2, {"--kernel"}},
        {"no output", kernel, {"--kernel", "@kernel.bin"}, 2, {"--output"}},
        {"unknown option", kernel, with_out({"--kernel", "@kernel.bin", "--fast"}), 2, {"unknown option '--fast'"}},
        {"an argument that is no option", kernel, with_out({"--kernel", "@kernel.bin", "boot2.img"}), 2,
         {"unexpected argument 'boot2.img'", "--output"}},
        {"two outputs on one path", kernel,
         with_out({"--kernel", "@kernel.bin", "--raw", "@boot.img"}), 2, {"--raw"}},
        {"output on the kernel's own path", kernel,
         {"--kernel", "@kernel.bin", "--output", "@./kernel.bin"}, 2, {"kernel.bin", "input"}},
        {"raw image on the payload's path through a symbolic link",
         [=](const fs::path& d) {
             // The helper returns a function, which is called at once with a spoil that changes
             // nothing: the payload is good, and only the clash of the two paths is at fault.
             payload([](auto&) {})(d);
             fs::create_symlink("kernel.lzma", d / "alias.lzma");
         },
         with_out({"--payload", "@kernel.lzma", "--raw", "@alias.lzma"}), 2, {"kernel.lzma", "input"}},
        {"empty output name", kernel, {"--kernel", "@kernel.bin", "--output", ""}, 2, {"--output"}},
    };
}

TEST_F(Mkbootimg, RefusesBadInputsAndLeavesNothingBehind) {
    // May come back empty; the cases that need another user are then passed over and named at the
    // end.
    const auto unprivileged = test::Unprivileged::make(BRISOLT_MKBOOTIMG);
    std::string skipped;
    for (const BadInput& c : bad_inputs()) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !unprivileged) {
            skipped += " '" + c.name + "'";
            continue;
        }
        // All cases share one folder, so each begins by clearing out what the previous one set up.
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
            fs::remove_all(e.path());
        }
        if (c.setup) c.setup(dir_.path());
        // Taken after the set-up, so the inputs count as present and any difference later is the
        // program's doing.
        const auto before = listing();

        std::vector<std::string> args;
        // An empty argument is fine here: a[0] of an empty string is the zero character, so it is
        // passed on unchanged. "@./kernel.bin" keeps its dot and names the kernel by a second
        // spelling.
        for (const auto& a : c.args) args.push_back(a[0] == '@' ? file(a.substr(1)).string() : a);
        if (c.unprivileged) unprivileged->hand_over(dir_.path());
        const auto r = c.unprivileged ? unprivileged->run(args) : run(args);

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        // Must come before the next check, which empty text would pass: find returns npos, and
        // size() - 1 wraps around to the same value.
        ASSERT_FALSE(r.err.empty());
        // The first newline has to be the last character, which rules out a second line as well as
        // a missing line end.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        // Searching backwards from position 0 can match only at the very start.
        EXPECT_EQ(r.err.rfind("mkbootimg: ", 0), 0u) << r.err;
        for (const auto& m : c.message) EXPECT_NE(r.err.find(m), std::string::npos) << m << " in " << r.err;
        EXPECT_EQ(listing(), before) << "files appeared or vanished";
    }
    // Reported after the loop, so that the cases which can run have all been checked before the
    // test is marked as skipped.
    if (!skipped.empty()) GTEST_SKIP() << "no unprivileged user to run" << skipped << " as";
}

// A failed run leaves an earlier image in place, untouched.
TEST_F(Mkbootimg, FailureKeepsAnExistingOutput) {
    write_file(file("kernel.bin"), small_kernel());
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    write_file(file("boot.img"), old);
    // With 32 MiB of RAM the workspace does not fit, so the run fails although the kernel and the
    // output path are good.
    const auto r = run({"--kernel", file("kernel.bin"), "--output", file("boot.img"), "--ram", "32"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(file("boot.img")), old);
    EXPECT_EQ(listing(), (std::set<std::string>{"boot.img", "kernel.bin"}));
}

// The link's scratch folder goes in TMPDIR; a missing one is named.
TEST_F(Mkbootimg, MissingTmpdirIsNamed) {
    write_file(file("kernel.bin"), small_kernel());
    const fs::path gone = file("gone");
    // Calls run_program directly because run() has no way to pass an environment.
    const auto r = run_program({BRISOLT_MKBOOTIMG, "--kernel", file("kernel.bin"), "--output", file("boot.img")},
                               {.cwd = {}, .env = {"TMPDIR=" + gone.string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create a scratch folder in " + gone.string() + " (TMPDIR): No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listing(), std::set<std::string>{"kernel.bin"});
}

// With little address space the encoder cannot have its match finder,
// which for the largest kernel's dictionary takes some hundred MiB (liblzma
// for lc + lp <= 4, the LZMA SDK's encoder above); a smaller one fits.
TEST_F(Mkbootimg, EncoderOutOfMemorySaysSo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs its address space";
#endif
    write_file(file("kernel.bin"), {});
    fs::resize_file(file("kernel.bin"), KERNEL_MAX_SIZE);  // sparse: cheap
    const struct {
        std::vector<std::string> args;
        // Cases that fail come before the one that fits: the latter leaves boot.img behind, which
        // the listing check of a later failing case would trip over.
        bool fits;
    } cases[] = {
        {{}, false},
        {{"--lc", "8", "--lp", "4"}, false},
        {{"--dict", "0x100000", "--preset", "0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The limit of 256 MiB, 268435456 bytes, is set by prlimit on itself before it starts
        // mkbootimg, which inherits it. The test's own process stays unlimited.
        std::vector<std::string> args = {"prlimit", "--as=" + std::to_string(256u << 20), BRISOLT_MKBOOTIMG,
                                         "--kernel", file("kernel.bin"), "--output", file("boot.img")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_program(args);
        if (c.fits) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        // Both encoders must give the same text, so the message does not depend on lc + lp.
        EXPECT_EQ(r.err, "mkbootimg: " + file("kernel.bin").string() +
                             ": cannot compress: payload: the encoder ran out of memory for its "
                             "dictionary; a smaller --dict needs less\n");
        EXPECT_EQ(listing(), std::set<std::string>{"kernel.bin"});
    }
}

// Outputs that are not regular files: written directly, never replaced.
class MkbootimgOutputs : public Mkbootimg {
protected:
    void SetUp() override {
        write_file(file("kernel.bin"), small_kernel());
        // What each output holds when it is a regular file.
        const auto r = run({"--kernel", file("kernel.bin"), "--output", file("boot.img"), "--raw",
                            file("loader.bin"), "--link-elf", file("loader.elf")});
        // A fatal failure in SetUp keeps the test body from running, so no test compares against
        // an empty regular_.
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* f : {"boot.img", "loader.bin", "loader.elf"}) {
            // Kept as the reference for later runs, which works because equal inputs give equal
            // bytes. The files are then removed, leaving just the kernel in the folder.
            regular_[f] = read_file(file(f));
            fs::remove(file(f));
        }
    }
    // The run with `option` writing to `path` and the others to regular files.
    RunResult run_with(const std::string& option, const fs::path& path) {
        std::vector<std::string> args = {"--kernel", file("kernel.bin")};
        for (const auto& [o, f] : outputs_) {
            args.push_back(o);
            // Exactly one output goes to the path under test; the other two keep their usual
            // names, so their presence or absence can be checked too.
            args.push_back(o == option ? path.string() : file(f).string());
        }
        return run(args);
    }
    const std::map<std::string, std::string> outputs_ = {
        {"--output", "boot.img"}, {"--raw", "loader.bin"}, {"--link-elf", "loader.elf"}};
    std::map<std::string, std::vector<std::uint8_t>> regular_;
};

// Null takes every byte, full refuses them (ENOSPC) as a full disk would;
// both stay devices, and a failed write leaves no other output behind.
TEST_F(MkbootimgOutputs, CharacterDevicesAreWrittenDirectly) {
    if (!test::can_make_devices()) GTEST_SKIP() << "mknod needs root";
    for (const auto& [device, minor] : {std::pair{"null", 3u}, std::pair{"full", 7u}}) {
        for (const auto& [option, name] : outputs_) {
            SCOPED_TRACE(std::string(device) + " as " + option);
            // The device is made anew for each option and removed at the end of the round, so
            // damage in one round does not carry over to the next.
            test::make_char_device(file(device), 1, minor);
            const auto r = run_with(option, file(device));
            std::set<std::string> expected = {device, "kernel.bin"};
            if (minor == 3) {
                EXPECT_EQ(r.status, 0) << r.err;
                // Names that must appear are the two other outputs; the one sent to the device
                // must not turn up as a file.
                for (const auto& [o, f] : outputs_)
                    if (f != name) expected.insert(f);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "mkbootimg: " + file(device).string() + ": cannot write: No space left on device\n");
            }
            // Renaming a temporary onto the path would have put a regular file in the device's
            // place.
            EXPECT_TRUE(test::is_char_device(file(device), 1, minor)) << "replaced by a file";
            EXPECT_EQ(listing(), expected) << "a temporary left behind, or an output missing";
            // Removing a name that does not exist is no error, so this serves the rounds that
            // failed as well as those that wrote their files.
            for (const auto& [o, f] : outputs_) fs::remove(file(f));
            fs::remove(file(device));
        }
    }
}

TEST_F(MkbootimgOutputs, FifoReaderGetsExactlyTheBytes) {
    for (const auto& [option, name] : outputs_) {
        SCOPED_TRACE(option);
        // In place before the program starts, since opening a FIFO for writing normally waits for
        // a reader.
        test::FifoReader reader(file("fifo"));
        const auto r = run_with(option, file("fifo"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(reader.bytes(), regular_.at(name));
        EXPECT_EQ(fs::status(file("fifo")).type(), fs::file_type::fifo);
        for (const auto& [o, f] : outputs_) fs::remove(file(f));
        // The name has to be free again for the FIFO of the next round.
        fs::remove(file("fifo"));
    }
}

// A reader that goes away early is a write error like any other: no
// signal ends the run before it removes its temporaries.
TEST_F(MkbootimgOutputs, ReaderThatHangsUpIsAWriteError) {
    std::vector<std::uint8_t> kernel(300000);  // an image larger than a pipe holds
    std::uint32_t x = 1;
    // Noise hardly compresses, so the image stays near 300000 bytes, while a Linux pipe holds 64
    // KiB by default. The writer is therefore still busy when the reader leaves.
    for (auto& b : kernel) b = std::uint8_t((x = x * 1103515245 + 12345) >> 24);
    write_file(file("kernel.bin"), kernel);
    test::FifoReader reader(file("fifo"), 100);
    const auto r = run({"--kernel", file("kernel.bin"), "--output", file("fifo"), "--raw",
                        file("loader.bin")});
    EXPECT_EQ(r.status, 1) << r.err;
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The
    // program can report "Broken pipe" only if that signal does not kill it.
    EXPECT_EQ(r.err, "mkbootimg: " + file("fifo").string() + ": cannot write: Broken pipe\n");
    // The raw image is missing as well: the failed direct write keeps the regular output from
    // being put in place.
    EXPECT_EQ(listing(), (std::set<std::string>{"fifo", "kernel.bin"}));
}

// Not /dev/stdout itself: should this break, a temporary renamed over it
// would take the machine's /dev/stdout away, while in /dev/fd and
// /proc/self/fd no file can be created.
TEST_F(MkbootimgOutputs, StandardOutputGetsTheBytes) {
    // Both names refer to the program's own descriptor 1, which here is the pipe that fills r.out.
    for (const char* path : {"/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(path);
        const auto r = run_with("--output", path);
        EXPECT_EQ(r.status, 0) << r.err;
        // The comparison covers all of stdout, so a stray line of text among the image's bytes
        // would fail it.
        EXPECT_EQ(std::vector<std::uint8_t>(r.out.begin(), r.out.end()), regular_.at("boot.img"));
    }
}

// As cp does: the link stays and the file it names is replaced.
TEST_F(MkbootimgOutputs, SymbolicLinkIsWrittenThrough) {
    fs::create_directory(file("real"));
    write_file(file("real") / "boot.img", std::vector<std::uint8_t>{'o', 'l', 'd'});
    // The target is relative to the folder of the link, so it leads to real/boot.img wherever the
    // test is started.
    fs::create_symlink("real/boot.img", file("link.img"));
    const auto r = run_with("--output", file("link.img"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(file("link.img")));
    EXPECT_EQ(read_file(file("real") / "boot.img"), regular_.at("boot.img"));
    // A temporary made next to the real file would show here if it had been left behind.
    EXPECT_EQ(test::listing(file("real")), std::set<std::string>{"boot.img"});
}

// Interrupted runs: a kernel of pseudo-random bytes takes a few seconds to
// encode and verify, with a private TMPDIR for the link's scratch folder.
class MkbootimgInterrupted : public Mkbootimg {
protected:
    void SetUp() override {
        // 2 MiB of noise, which keeps the encoder busy long enough for a signal to arrive in the
        // middle.
        std::vector<std::uint8_t> kernel(2 << 20);
        std::uint32_t x = 7;
        for (auto& b : kernel) b = std::uint8_t((x = x * 1103515245 + 12345) >> 24);
        write_file(file("kernel.bin"), kernel);
        // Outputs and scratch folder get separate folders, so that each phase can be recognised by
        // what appears in one of them.
        fs::create_directory(out_);
        fs::create_directory(tmp_);
    }
    host::Process start() const {
        return host::Process({BRISOLT_MKBOOTIMG, "--kernel", file("kernel.bin").string(), "--output",
                              (out_ / "boot.img").string(), "--raw", (out_ / "loader.bin").string(),
                              "--link-elf", (out_ / "loader.elf").string()},
                             {.cwd = {}, .env = {"TMPDIR=" + tmp_.string()}});
    }
    // Counts one name for each of the three outputs that start() asks for, without looking at what
    // the names are.
    bool temporaries_exist() const { return test::listing(out_).size() == 3; }
    bool scratch_folder_exists() const { return !fs::is_empty(tmp_); }

    // Calling file() in an initialiser works because the base class, and with it dir_, is fully
    // built before the members of this class.
    const fs::path out_ = file("out"), tmp_ = file("tmp");
};

TEST_F(MkbootimgInterrupted, EachSignalRemovesTheTemporariesAndTheScratchFolder) {
    const struct {
        const char* phase;
        std::function<bool()> reached;
    } phases[] = {
        {"encoding", [this] { return temporaries_exist(); }},
        {"link", [this] { return scratch_folder_exists(); }},
    };
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto& phase : phases) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " during the " + phase.phase);
            host::Process p = start();
            // Waiting for a visible sign of the phase, and not for a fixed time, keeps the test
            // independent of the machine's speed.
            ASSERT_TRUE(test::wait_until(phase.reached))
                << "the " << phase.phase << " was not seen";
            p.kill(sig);
            const auto r = p.wait();
            // The signal itself must be what ended the process, as a parent such as a shell
            // expects; a plain exit after the clean-up would show a status and no signal.
            EXPECT_EQ(r.signal, sig) << r.how() << "\n" << r.err;
            EXPECT_EQ(test::listing(out_), std::set<std::string>{});
            EXPECT_EQ(test::listing(tmp_), std::set<std::string>{});
            // Clears what a failed round left over, since such names would make the next round
            // believe that its phase had been reached.
            for (const fs::path& d : {out_, tmp_})
                for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
        }
    }
}

// Started with SIGINT ignored (as a shell starts a background job), the
// run ignores it too and finishes.
TEST_F(MkbootimgInterrupted, IgnoredSigintStaysIgnored) {
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old);
    // A child inherits an ignored signal through fork and exec, so SIGINT must be ignored here at
    // the moment of the start. The test's own setting is restored right afterwards.
    host::Process p = start();
    sigaction(SIGINT, &old, nullptr);
    ASSERT_TRUE(test::wait_until([&] { return temporaries_exist(); }));
    p.kill(SIGINT);
    // The second signal waits for the scratch folder, so both phases that the test above
    // interrupts are tried on one run.
    ASSERT_TRUE(test::wait_until([&] { return scratch_folder_exists(); }));
    p.kill(SIGINT);
    const auto r = p.wait();
    EXPECT_EQ(r.status, 0) << r.how() << "\n" << r.err;
    // The three final names show that the run completed normally and that its temporaries are
    // gone.
    EXPECT_EQ(test::listing(out_), (std::set<std::string>{"boot.img", "loader.bin", "loader.elf"}));
    EXPECT_EQ(test::listing(tmp_), std::set<std::string>{});
}

}  // namespace
}  // namespace brisolt
