// bootsim as a command: its endings, exit statuses and refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <iterator>
#include <string>
#include <vector>

#include "elf_file.h"
#include "files.h"
#include "machine.h"
#include "process.h"
#include "programs.h"

namespace {

namespace fs = std::filesystem;
using brisolt::host::read_file;
using brisolt::host::write_file;

// Copies the value in the host's byte order, which has to be little-endian to match the images.
// The caller names T, as it fixes the field's width, and must keep offset + sizeof(T) inside the
// buffer; memcpy makes unaligned offsets harmless.
template <class T>
void put(std::vector<uint8_t>& b, size_t offset, T v) {
    std::memcpy(b.data() + offset, &v, sizeof v);
}

// A boot image as the firmware expects it: ELF header, one PT_LOAD program
// header, the raw image at file offset 0x1000 loaded at 0x80001000.
constexpr size_t kPhoff = 0x34, kSegOffset = 0x1000;
// Everything between the program header and offset 0x1000 stays zero, which leaves room for tests
// to add a second program header without moving the code. The entry point equals the load address,
// so the first word of raw is the first instruction run.
std::vector<uint8_t> wrap(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> b(kSegOffset + raw.size(), 0);
    // The three ones after the magic are 32-bit class, little-endian data and ELF version 1. The
    // malformed cases overwrite bytes 4 and 5 to break the first two.
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, 16);
    put<uint16_t>(b, 0x10, 2);   // ET_EXEC
    put<uint16_t>(b, 0x12, 8);   // EM_MIPS
    put<uint32_t>(b, 0x14, 1);
    put<uint32_t>(b, 0x18, emu::kLoadAddr);
    put<uint32_t>(b, 0x1c, kPhoff);
    // Sizes of the ELF header (52, which is also kPhoff) and of one program header (32), then the
    // number of program headers.
    put<uint16_t>(b, 0x28, 52);
    put<uint16_t>(b, 0x2a, 32);
    put<uint16_t>(b, 0x2c, 1);
    // In order: type PT_LOAD, file offset, virtual and physical address, file size, memory size,
    // flags (read and execute), alignment. Tests patch single fields by their offset from kPhoff:
    // 4 is the file offset, 8 the virtual address, 16 the file size.
    const uint32_t ph[8] = {1, kSegOffset, emu::kLoadAddr, emu::kLoadAddr, uint32_t(raw.size()),
                            uint32_t(raw.size()), 5, 0x1000};
    std::memcpy(b.data() + kPhoff, ph, sizeof ph);
    std::copy(raw.begin(), raw.end(), b.begin() + kSegOffset);
    return b;
}

brisolt::test::RunResult bootsim(std::vector<std::string> args) {
    // The program's path goes in front as argv[0], so callers list just the arguments.
    args.insert(args.begin(), BOOTSIM_PATH);
    return brisolt::test::run_program(args);
}

// The two probe images, wrapped as the firmware expects them, in a scratch
// folder that each test also uses for its own files.
class BootsimFiles : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the images are written afresh and a test
    // may damage its folder without touching the next one.
    void SetUp() override {
        write_file(handoff_, wrap(read_file(HANDOFF_PROBE_BIN)));
        write_file(probe_, wrap(read_file(STARTUP_PROBE_BIN)));
    }
    fs::path file(const std::string& name) const { return dir_.path() / name; }

    // Must be declared before handoff_ and probe_: members are initialised in declaration order,
    // and their initialisers call file(), which reads dir_.
    brisolt::host::TempDir dir_{"brisolt-test-bootsim"};
    const std::string handoff_ = file("handoff.img"), probe_ = file("probe.img");
};

TEST(Bootsim, HelpDocumentsEveryOptionAndExitStatus) {
    const auto r = bootsim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--a0", "--a1", "--a2", "--a3", "--at-link", "--lsr-busy", "--ram", "--max-insns",
                             "--follow-kernel", "--dump-kernel", "--stats", "--raw-console", "kernel_size",
                             "Exit status", "  0 ", "  2 ", "  3 ", "  4 "})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(Bootsim, BadUsageIsStatusTwo) {
    // In turn: no image, an unknown option, a number with a stray letter, a register option that
    // does not exist, a refused RAM size, an option without its value, and two images.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--bogus", "x.img"}, {"--a0", "12z", "x.img"}, {"--a4", "1", "x.img"},
        {"--ram", "8", "x.img"}, {"--lsr-busy"}, {"a.img", "b.img"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = bootsim(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("bootsim: ", 0), 0u) << r.err;
    }
}

// Larger than the emulated RAM, and than anything bootsim could read whole.
constexpr uintmax_t kHugeFile = uintmax_t(1) << 30;

// One bad image and the text its refusal must contain. With make unset, damage edits a copy of the
// good image, which is then written; with make set, damage is not called and may be null.
struct Malformed {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
    // Instead of damaged bytes: makes whatever stands at the path.
    std::function<void(const std::string& path)> make = nullptr;
    bool unprivileged = false;  // run by a user without privileges, as root reads any file
};

TEST_F(BootsimFiles, MalformedImagesAreRefusedWithTheirProblem) {
    const auto good = read_file(handoff_);
    const uint32_t size = uint32_t(good.size() - kSegOffset);
    // The header truncations cut at 40 bytes, below the 52 of the ELF header, at 3, inside the
    // four magic bytes, and at 10, inside the 16 bytes of identification. The truncated segment
    // and the oversized one are each wrong by a single byte, to test the exact bound.
    const std::vector<Malformed> cases = {
        {"truncated header", [](auto& b) { b.resize(40); }, "truncated"},
        {"truncated in the identification", [](auto& b) { b.resize(3); }, "truncated"},
        {"truncated after the magic", [](auto& b) { b.resize(10); }, "truncated"},
        {"truncated segment", [](auto& b) { b.pop_back(); }, "past the end of the file"},
        {"not ELF", [](auto& b) { b[1] = 'X'; }, "not an ELF file"},
        {"wrong class", [](auto& b) { b[4] = 2; }, "wrong class"},
        {"wrong data encoding", [](auto& b) { b[5] = 2; }, "wrong data encoding"},
        {"wrong machine", [](auto& b) { put<uint16_t>(b, 0x12, 3); }, "wrong machine"},
        {"not executable", [](auto& b) { put<uint16_t>(b, 0x10, 1); }, "not an executable"},
        {"no load segment", [](auto& b) { put<uint32_t>(b, kPhoff, 0); }, "no loadable segment"},
        {"two load segments",
         [](auto& b) {
             // The second header is a copy of the first, placed in the zero padding right after
             // it. Both are valid by themselves, so their number is the only thing wrong.
             put<uint16_t>(b, 0x2c, 2);
             std::memcpy(b.data() + kPhoff + 32, b.data() + kPhoff, 32);
         },
         "2 loadable segments"},
        {"program headers past the end", [](auto& b) { put<uint32_t>(b, 0x1c, uint32_t(b.size()) - 16); },
         "program header table past the end"},
        {"segment offset past the end", [](auto& b) { put<uint32_t>(b, kPhoff + 4, 0xFFFFF000); },
         "past the end of the file"},
        {"segment size past the end", [=](auto& b) { put<uint32_t>(b, kPhoff + 16, size + 1); },
         "past the end of the file"},
        {"segment outside RAM", [](auto& b) { put<uint32_t>(b, kPhoff + 8, 0x87FFFF00); }, "outside RAM"},
        {"segment not in a segment", [](auto& b) { put<uint32_t>(b, kPhoff + 8, 0x00001000); },
         "not in the cached or uncached segment"},
        {"entry outside the segment", [](auto& b) { put<uint32_t>(b, 0x18, 0x80000000); }, "entry point"},
        {"missing", nullptr, "no such file", [](const std::string&) {}},
        {"empty", nullptr, "the file is empty", [](const std::string& p) { write_file(p, {}); }},
        {"a directory", nullptr, "is a directory",
         [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"unreadable", nullptr, "Permission denied",
         [&](const std::string& p) {
             // The content is a good image, so opening the file is the only step that can fail.
             write_file(p, good);
             std::filesystem::permissions(p, std::filesystem::perms::none);
         },
         true},
        // Sparse, so cheap to make; the header is read first, never the gigabyte.
        {"huge and not ELF", nullptr, "not an ELF file (bad magic)",
         [](const std::string& p) {
             // A file extended by resize_file reads as zeros, so the magic does not match.
             write_file(p, {});
             std::filesystem::resize_file(p, kHugeFile);
         }},
        // Symbols of 128 MiB claimed over a sparse tail: refused, not read.
        {"huge symbol table", nullptr, "more than the emulator reads",
         [&](const std::string& p) {
             auto b = good;
             // Rounds the length up to a multiple of 4 for the section headers, for example 0x1235
             // to 0x1238. e_shoff takes this length before the table is appended, so it points at
             // the table's first byte.
             b.resize((b.size() + 3) & ~size_t{3});
             put<uint32_t>(b, 0x20, uint32_t(b.size()));  // e_shoff
             put<uint16_t>(b, 0x2e, 40);                  // e_shentsize
             put<uint16_t>(b, 0x30, 2);                   // e_shnum: null, .symtab
             // A section header of type 2, a symbol table: file offset 0x1000, size 128 MiB,
             // alignment 4, entries of 16 bytes.
             const uint32_t symtab[10] = {0, 2, 0, 0, uint32_t(kSegOffset), 128u << 20, 0, 0, 4, 16};
             // Adds 80 zero bytes: the first 40 remain as the null section, the last 40 receive
             // the symbol table's header.
             b.resize(b.size() + 40 + sizeof symtab, 0);
             std::memcpy(b.data() + b.size() - sizeof symtab, symtab, sizeof symtab);
             write_file(p, b);
             // At 1 GiB the file really covers the claimed 128 MiB, so the refusal must come from
             // the table's size and not from a range past the end.
             std::filesystem::resize_file(p, kHugeFile);
         }},
    };
    const std::string path = file("malformed.img");
    const std::string dump = file("malformed.dump");
    const auto unprivileged = brisolt::test::Unprivileged::make(BOOTSIM_PATH);
    std::string skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !unprivileged) {
            // GTEST_SKIP returns from the test at once, so skipped cases are only collected here
            // and reported after the others have run.
            skipped += std::string(" '") + c.name + "'";
            continue;
        }
        // The case before may have left a file or a directory here, and the missing case needs the
        // path to be free. remove_all handles each of these.
        std::filesystem::remove_all(path);
        if (c.make) {
            c.make(path);
        } else {
            auto bytes = good;
            c.damage(bytes);
            write_file(path, bytes);
        }
        if (c.unprivileged) unprivileged->hand_over(dir_.path());
        // A dump is requested in every case so that the check below can show that a refusal comes
        // before any output file is made.
        const auto r = c.unprivileged ? unprivileged->run({path, "--dump-kernel", dump})
                                      : bootsim({path, "--dump-kernel", dump});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("bootsim: " + path + ": ", 0), 0u) << r.err;
        // Exactly one newline: the problem is reported once, without a usage text or a second
        // message after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dump)) << "no output for a refused image";
    }
    if (!skipped.empty()) GTEST_SKIP() << "no unprivileged user to run" << skipped << " as";
}

// Only the headers and the segment are read, wherever in the file they lie.
TEST_F(BootsimFiles, AValidImageInAHugeFileBoots) {
    const std::string path = file("huge.img");
    write_file(path, read_file(handoff_));
    // The headers keep their values, so the image is still valid although the file is now 1 GiB
    // long.
    fs::resize_file(path, kHugeFile);  // a sparse tail
    const auto r = bootsim({path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kernel entered at 0x80001000"), std::string::npos) << r.out;
}

// One run of a probe and how it must end. The strings in shown and absent are searched in stdout
// and stderr joined together, so a row does not tell which stream a message used.
struct Ending {
    std::vector<std::string> args;  // after the image
    bool handoff;                   // handoff probe (enters a kernel) or start-up probe (halts)
    int status;
    std::vector<const char*> shown;  // on stdout or stderr
    std::vector<const char*> absent;
};

TEST_F(BootsimFiles, EndingsAndTheirExitStatus) {
    // The halt address is looked up in the probe's ELF file, so it follows the probe when its code
    // changes. The return addresses in the table are fixed numbers and do not.
    const uint32_t probe_done = emu::ElfFile(STARTUP_PROBE_ELF).elf().symbol("startup_probe_done").value;
    char halted[64];
    // The rows below keep a pointer to this buffer, so it has to be filled before the table and
    // outlive it.
    std::snprintf(halted, sizeof halted, "loader halted at 0x%08x", probe_done);
    // The first row mixes notations: decimal 22 must show as 0x16. Without --raw-console no
    // carriage return may appear; with it the console's line end stays as newline and carriage
    // return. The start-up probe halts at the same address in both of its runs, but ra is 0x44
    // past 0x80001000 in one and 0x44 past 0x82000000 with --at-link.
    const std::vector<Ending> cases = {
        {{"--a0", "0x11", "--a1", "22", "--a2", "0xffffffff", "--a3", "0"}, true, 0,
         {"ok\nbootsim: kernel entered at 0x80001000", "a0 0x00000011  a1 0x00000016  a2 0xffffffff  a3 0x00000000",
          "sp 0x"},
         {"\r", "halted"}},
        {{"--raw-console"}, true, 0, {"ok\n\r", "kernel entered at 0x80001000"}, {}},
        // Numbers are decimal or 0x hex, never octal, and nothing but digits.
        {{"--a0", "010", "--a1", "08", "--a2", "0X1f"}, true, 0, {"a0 0x0000000a  a1 0x00000008  a2 0x0000001f"}, {}},
        {{"--a1", " 5"}, true, 2, {"--a1: ' 5' is not a number"}, {"kernel entered"}},
        {{"--lsr-busy", "5", "--stats"}, true, 0, {"ok\n", "kernel entered", "instructions executed: "}, {}},
        {{"--at-link"}, true, 0, {"kernel entered at 0x80001000"}, {}},
        {{"--follow-kernel"}, true, 0, {"kernel entered at 0x80001000", "kernel halted at 0x80001000"}, {}},
        {{}, false, 3, {halted, "ra 0x80001044"}, {"kernel entered"}},
        {{"--at-link"}, false, 3, {halted, "ra 0x82000044"}, {}},
        {{"--max-insns", "20"}, false, 4, {"loader ran out of its budget of 20 instructions"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The image comes first and the options after it, so these runs also need options to be
        // accepted behind the file name.
        std::vector<std::string> args = {c.handoff ? handoff_ : probe_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = bootsim(args);
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.status, c.status) << all;
        for (auto s : c.shown) EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
        for (auto s : c.absent) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
    }
}

// A processor exception in the loader is named as MIPS names it, with the
// instruction that raised it and, for an address error, the address.
TEST_F(BootsimFiles, ExceptionsAreNamedWithTheirPcAndAddress) {
    constexpr uint32_t nop = 0;
    // An odd address in the cached segment. The words load its upper half and then or in the lower
    // one, and the cases use them to make a half-word or word access misaligned.
    const uint32_t t0_is_80002001[] = {0x3c088000, 0x35082001};  // lui t0, 0x8000; ori t0, t0, 0x2001
    // The expected pc is 0x80001000 plus 4 times the index of the faulting word: break is word 1,
    // so 0x80001004. The jr case differs, as the fetch at the target 0x80001102 faults and not the
    // jump. The add case doubles 0x7fffffff, which does not fit in a signed 32-bit word.
    const struct {
        const char* name;
        std::vector<uint32_t> code;  // from 0x80001000, the entry
        uint32_t pc;
        const char* reason;
    } cases[] = {
        {"break", {nop, 0x0000000d, nop}, 0x80001004, "breakpoint exception"},
        {"syscall", {nop, 0x0000000c, nop}, 0x80001004, "system call exception"},
        {"teq $0, $0", {nop, nop, 0x00000034, nop}, 0x80001008, "trap exception"},
        {"reserved opcode 0x3f", {nop, nop, 0xfc000000, nop}, 0x80001008, "reserved instruction exception"},
        {"mfc1 with the FPU off", {nop, 0x44084800, nop}, 0x80001004,
         "coprocessor unusable exception (coprocessor 1)"},
        {"add overflowing", {0x3c087fff, 0x3508ffff, nop, 0x01084820, nop}, 0x8000100c,
         "integer overflow exception"},
        {"lw from an odd address", {t0_is_80002001[0], t0_is_80002001[1], 0x8d090000, nop, nop}, 0x80001008,
         "address error exception on load from 0x80002001"},
        {"sh to an odd address", {t0_is_80002001[0], t0_is_80002001[1], nop, 0xa5090000, nop}, 0x8000100c,
         "address error exception on store to 0x80002001"},
        {"jr to a half-word address", {0x3c088000, 0x35081102, 0x01000008, nop}, 0x80001102,
         "address error exception on instruction fetch from 0x80001102"},
        {"lw from the mapped segment", {nop, 0x8c091000, nop}, 0x80001004,
         "TLB miss exception on load from 0x00001000"},
        {"sw to the mapped segment", {nop, nop, 0xac091004, nop}, 0x80001008,
         "TLB miss exception on store to 0x00001004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0x200 extra bytes also keep the jr target inside the image: it lies at offset 0x102,
        // and that image is 16 + 0x200 = 0x210 bytes long. Its fetch thus fails for alignment
        // alone.
        std::vector<uint8_t> raw(c.code.size() * 4 + 0x200);  // zeros: nops after the code
        std::memcpy(raw.data(), c.code.data(), c.code.size() * 4);
        write_file(file("fault.img"), wrap(raw));
        const auto r = bootsim({file("fault.img")});
        // A fault shares status 4 with a run that uses up its instruction budget; the text tells
        // them apart.
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        char line[160];
        // The expected text ends in a newline, so a reason followed by anything more, such as an
        // unexpected address, does not match.
        std::snprintf(line, sizeof line, "bootsim: loader fault at pc 0x%08x: %s\n", c.pc, c.reason);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
}

// A dump into a folder the user may not write fails with the reason.
TEST_F(BootsimFiles, DumpIntoAFolderNotWritableIsNamed) {
    // Root may write in spite of the permission bits, so this needs another user.
    const auto unprivileged = brisolt::test::Unprivileged::make(BOOTSIM_PATH);
    if (!unprivileged) GTEST_SKIP() << "no unprivileged user";
    fs::create_directory(file("ro"));
    // Read and search without write: the folder can be entered, but no file can be created in it.
    fs::permissions(file("ro"), fs::perms(0555));
    unprivileged->hand_over(dir_.path());
    const fs::path dump = file("ro") / "kernel.dump";
    const auto r = unprivileged->run({handoff_, "--dump-kernel", dump});
    EXPECT_EQ(r.status, 2) << r.err;
    // Compares the whole of stderr, so a second message would fail the test too.
    EXPECT_EQ(r.err, "bootsim: " + dump.string() + ": cannot create a file in " + file("ro").string() +
                         ": Permission denied\n");
    EXPECT_TRUE(fs::is_empty(file("ro")));
}

// The probe's kernel region, as --dump-kernel writes it: the probe records
// kernel_size 8 in its data area and puts `b . ; nop` there.
const std::vector<uint8_t> kProbeKernel = {0xff, 0xff, 0x00, 0x10, 0, 0, 0, 0};

TEST_F(BootsimFiles, DumpKernelWritesKernelSizeBytesFromTheLoadAddress) {
    const std::string dump = file("kernel.dump");
    // The first pass takes the size from the 8 the probe records, the second from the option; both
    // must give the same eight bytes. The first word, 0x1000ffff in little-endian order, is the
    // branch to itself.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--kernel-size", "8"}}) {
        SCOPED_TRACE(::testing::PrintToString(extra));
        // Without this the second pass could succeed on the file left by the first.
        fs::remove(dump);
        std::vector<std::string> args = {handoff_, "--dump-kernel", dump};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = bootsim(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dump), kProbeKernel);
    }
    // The option wins over the recorded size: 4 bytes are written although the probe says 8.
    const auto r = bootsim({handoff_, "--kernel-size", "4", "--dump-kernel", dump});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dump).size(), 4u);

    // A dump that cannot be written is a failed run, named once.
    const std::string lost = file("no-such-dir") / "kernel.dump";
    const auto failed = bootsim({handoff_, "--dump-kernel", lost});
    EXPECT_EQ(failed.status, 2) << failed.err;
    EXPECT_NE(failed.err.find("bootsim: " + lost + ": cannot create a file in " + file("no-such-dir").string() +
                              ": No such file or directory"),
              std::string::npos)
        << failed.err;
    EXPECT_FALSE(fs::exists(lost));

    // A dump whose last step fails (here: the name is taken by a directory)
    // leaves no partial file beside it.
    const fs::path taken = file("taken");
    // The directory carries the dump's own name, so a finished file cannot be moved over it.
    fs::create_directories(taken / "kernel.dump");
    const auto refused = bootsim({handoff_, "--dump-kernel", (taken / "kernel.dump").string()});
    EXPECT_EQ(refused.status, 2) << refused.err;
    // The default-constructed iterator is the end, so this counts entries. A leftover temporary
    // would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(taken), {}), 1) << "only the directory";
}

TEST_F(BootsimFiles, DumpToASpecialFileIsWrittenDirectly) {
    {
        // The reader must exist before bootsim starts, since opening a FIFO for writing blocks
        // until someone opens it for reading.
        brisolt::test::FifoReader reader(file("fifo"));
        const auto r = bootsim({handoff_, "--dump-kernel", file("fifo")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(reader.bytes(), kProbeKernel);
        // Still a FIFO: writing a temporary and renaming it over the name would have left a
        // regular file here.
        EXPECT_EQ(fs::status(file("fifo")).type(), fs::file_type::fifo);
    }
    // Checked only now, so the FIFO part above runs for an ordinary user as well.
    if (!brisolt::test::can_make_devices()) GTEST_SKIP() << "mknod needs root";
    // On Linux, character device 1, 3 is the null device and 1, 7 the one whose writes fail with
    // no space left. Nodes made in the scratch folder keep the system's own out of danger if
    // bootsim replaces its target.
    brisolt::test::make_char_device(file("null"), 1, 3);
    const auto r = bootsim({handoff_, "--dump-kernel", file("null")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(brisolt::test::is_char_device(file("null"), 1, 3)) << "replaced by a file";
    // The complete listing also shows that no temporary was left next to the device.
    EXPECT_EQ(brisolt::test::listing(dir_.path()),
              (std::set<std::string>{"fifo", "handoff.img", "null", "probe.img"}));

    // A full disk, as the device that is always full stands for one.
    brisolt::test::make_char_device(file("full"), 1, 7);
    const auto full = bootsim({handoff_, "--dump-kernel", file("full")});
    EXPECT_EQ(full.status, 2) << full.err;
    EXPECT_EQ(full.err, "bootsim: " + file("full").string() + ": cannot write: No space left on device\n");
    EXPECT_TRUE(brisolt::test::is_char_device(file("full"), 1, 7));
}

// The image is never overwritten by its own dump, under any of its names.
TEST_F(BootsimFiles, DumpOnTheImageIsRefused) {
    // The target is relative and is resolved from the link's own folder, where the image lies.
    fs::create_symlink("handoff.img", file("symlink.img"));
    fs::create_hard_link(handoff_, file("hardlink.img"));
    const auto image = read_file(handoff_);
    // Only the first name equals the image's path as text. The second adds a dot component, the
    // third needs the link followed, and the hard link is a separate name that only the file's
    // identity can match.
    for (const fs::path& dump : {fs::path(handoff_), file(".") / "handoff.img", file("symlink.img"),
                                 file("hardlink.img")}) {
        SCOPED_TRACE(dump);
        const auto r = bootsim({handoff_, "--dump-kernel", dump});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "") << "refused before the run";
        EXPECT_NE(r.err.find("--dump-kernel"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the image"), std::string::npos) << r.err;
        // Read again after each attempt, so a truncated or overwritten image is reported under the
        // name that caused it.
        EXPECT_EQ(read_file(handoff_), image);
    }
    const auto empty = bootsim({handoff_, "--dump-kernel", ""});
    EXPECT_EQ(empty.status, 2) << empty.out;
    EXPECT_NE(empty.err.find("--dump-kernel needs a file name"), std::string::npos) << empty.err;
}

// The temporary has a name of its own: a file that happens to carry the
// name a fixed scheme would pick stays as it was.
TEST_F(BootsimFiles, DumpLeavesOtherFilesAlone) {
    const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
    // The names are close to that of the dump, in the same folder, where a fixed temporary or
    // backup name would collide with them.
    for (const char* name : {".kernel.dump.part", ".kernel.dump.tmp", "kernel.dump~"}) write_file(file(name), mine);
    const auto r = bootsim({handoff_, "--dump-kernel", file("kernel.dump")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(file("kernel.dump")), kProbeKernel);
    for (const char* name : {".kernel.dump.part", ".kernel.dump.tmp", "kernel.dump~"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(file(name)));
        EXPECT_EQ(read_file(file(name)), mine);
    }
    // A seventh entry would be a temporary left behind by a successful dump.
    EXPECT_EQ(brisolt::test::listing(dir_.path()).size(), 6u) << "the two images, the dump and the three";
}

}  // namespace
