// bootsim as a command: its endings, exit statuses and refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "elf_file.h"
#include "machine.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "bootsim_test_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) throw std::runtime_error(path + ": write error");
}

template <class T>
void put(std::vector<uint8_t>& b, size_t offset, T v) {
    std::memcpy(b.data() + offset, &v, sizeof v);
}

// A boot image as the firmware expects it: ELF header, one PT_LOAD program
// header, the raw image at file offset 0x1000 loaded at 0x80001000.
constexpr size_t kPhoff = 0x34, kSegOffset = 0x1000;
std::vector<uint8_t> wrap(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> b(kSegOffset + raw.size(), 0);
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, 16);
    put<uint16_t>(b, 0x10, 2);   // ET_EXEC
    put<uint16_t>(b, 0x12, 8);   // EM_MIPS
    put<uint32_t>(b, 0x14, 1);
    put<uint32_t>(b, 0x18, emu::kLoadAddr);
    put<uint32_t>(b, 0x1c, kPhoff);
    put<uint16_t>(b, 0x28, 52);
    put<uint16_t>(b, 0x2a, 32);
    put<uint16_t>(b, 0x2c, 1);
    const uint32_t ph[8] = {1, kSegOffset, emu::kLoadAddr, emu::kLoadAddr, uint32_t(raw.size()),
                            uint32_t(raw.size()), 5, 0x1000};
    std::memcpy(b.data() + kPhoff, ph, sizeof ph);
    std::copy(raw.begin(), raw.end(), b.begin() + kSegOffset);
    return b;
}

struct Outcome {
    int status;
    std::string output;  // stdout and stderr together
};

Outcome bootsim(const std::string& args) {
    const std::string cmd = std::string(BOOTSIM_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class BootsimFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        handoff_ = new std::string(temp_path("handoff.img"));
        probe_ = new std::string(temp_path("probe.img"));
        write_file(*handoff_, wrap(read_file(HANDOFF_PROBE_BIN)));
        write_file(*probe_, wrap(read_file(STARTUP_PROBE_BIN)));
    }
    static void TearDownTestSuite() {
        std::remove(handoff_->c_str());
        std::remove(probe_->c_str());
        delete handoff_;
        delete probe_;
    }
    static std::string* handoff_;
    static std::string* probe_;
};
std::string* BootsimFiles::handoff_ = nullptr;
std::string* BootsimFiles::probe_ = nullptr;

TEST(Bootsim, HelpDocumentsEveryOptionAndExitStatus) {
    const auto r = bootsim("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--a0", "--a1", "--a2", "--a3", "--at-link", "--lsr-busy", "--ram", "--max-insns",
                             "--follow-kernel", "--dump-kernel", "--stats", "--raw-console", "kernel_size",
                             "Exit status", "  0 ", "  2 ", "  3 ", "  4 "})
        EXPECT_NE(r.output.find(word), std::string::npos) << word;
}

TEST(Bootsim, BadUsageIsStatusTwo) {
    for (const char* args : {"", "--bogus x.img", "--a0 12z x.img", "--a4 1 x.img", "--ram 8 x.img",
                             "--lsr-busy", "a.img b.img"}) {
        SCOPED_TRACE(args);
        const auto r = bootsim(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.output.find("bootsim: "), std::string::npos);
    }
}

// Larger than the emulated RAM, and than anything bootsim could read whole.
constexpr uintmax_t kHugeFile = uintmax_t(1) << 30;

struct Malformed {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
    // Instead of damaged bytes: makes whatever stands at the path.
    std::function<void(const std::string& path)> make = nullptr;
    bool needs_non_root = false;
};

TEST_F(BootsimFiles, MalformedImagesAreRefusedWithTheirProblem) {
    const auto good = read_file(*handoff_);
    const uint32_t size = uint32_t(good.size() - kSegOffset);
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
        {"empty", nullptr, "empty file", [](const std::string& p) { write_file(p, {}); }},
        {"a directory", nullptr, "is a directory",
         [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"unreadable", nullptr, "Permission denied",
         [&](const std::string& p) {
             write_file(p, good);
             std::filesystem::permissions(p, std::filesystem::perms::none);
         },
         true},
        // Sparse, so cheap to make; the header is read first, never the gigabyte.
        {"huge and not ELF", nullptr, "not an ELF file (bad magic)",
         [](const std::string& p) {
             write_file(p, {});
             std::filesystem::resize_file(p, kHugeFile);
         }},
        // Symbols of 128 MiB claimed over a sparse tail: refused, not read.
        {"huge symbol table", nullptr, "more than the emulator reads",
         [&](const std::string& p) {
             auto b = good;
             b.resize((b.size() + 3) & ~size_t{3});
             put<uint32_t>(b, 0x20, uint32_t(b.size()));  // e_shoff
             put<uint16_t>(b, 0x2e, 40);                  // e_shentsize
             put<uint16_t>(b, 0x30, 2);                   // e_shnum: null, .symtab
             const uint32_t symtab[10] = {0, 2, 0, 0, uint32_t(kSegOffset), 128u << 20, 0, 0, 4, 16};
             b.resize(b.size() + 40 + sizeof symtab, 0);
             std::memcpy(b.data() + b.size() - sizeof symtab, symtab, sizeof symtab);
             write_file(p, b);
             std::filesystem::resize_file(p, kHugeFile);
         }},
    };
    const std::string path = temp_path("malformed.img");
    const std::string dump = temp_path("malformed.dump");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads any file
        std::filesystem::remove_all(path);
        if (c.make) {
            c.make(path);
        } else {
            auto bytes = good;
            c.damage(bytes);
            write_file(path, bytes);
        }
        const auto r = bootsim(path + " --dump-kernel " + dump);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_EQ(r.output.rfind("bootsim: " + path + ": ", 0), 0u) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one line: " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dump)) << "no output for a refused image";
    }
    std::filesystem::remove_all(path);
}

// Only the headers and the segment are read, wherever in the file they lie.
TEST_F(BootsimFiles, AValidImageInAHugeFileBoots) {
    const std::string path = temp_path("huge.img");
    write_file(path, read_file(*handoff_));
    std::filesystem::resize_file(path, kHugeFile);  // a sparse tail
    const auto r = bootsim(path);
    std::filesystem::remove(path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("kernel entered at 0x80001000"), std::string::npos) << r.output;
}

struct Ending {
    const char* args;  // after the image
    bool handoff;      // handoff probe (enters a kernel) or start-up probe (halts)
    int status;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
};

TEST_F(BootsimFiles, EndingsAndTheirExitStatus) {
    const uint32_t probe_done = emu::ElfFile(STARTUP_PROBE_ELF).elf().symbol("startup_probe_done").value;
    char halted[64];
    std::snprintf(halted, sizeof halted, "loader halted at 0x%08x", probe_done);
    const std::vector<Ending> cases = {
        {"--a0 0x11 --a1 22 --a2 0xffffffff --a3 0", true, 0,
         {"ok\nbootsim: kernel entered at 0x80001000", "a0 0x00000011  a1 0x00000016  a2 0xffffffff  a3 0x00000000",
          "sp 0x"},
         {"\r", "halted"}},
        {"--raw-console", true, 0, {"ok\n\r", "kernel entered at 0x80001000"}, {}},
        // Numbers are decimal or 0x hex, never octal, and nothing but digits.
        {"--a0 010 --a1 08 --a2 0X1f", true, 0, {"a0 0x0000000a  a1 0x00000008  a2 0x0000001f"}, {}},
        {"--a1 ' 5'", true, 2, {"--a1: not a number"}, {"kernel entered"}},
        {"--lsr-busy 5 --stats", true, 0, {"ok\n", "kernel entered", "instructions executed: "}, {}},
        {"--at-link", true, 0, {"kernel entered at 0x80001000"}, {}},
        {"--follow-kernel", true, 0, {"kernel entered at 0x80001000", "kernel halted at 0x80001000"}, {}},
        {"", false, 3, {halted, "ra 0x80001044"}, {"kernel entered"}},
        {"--at-link", false, 3, {halted, "ra 0x82000044"}, {}},
        {"--max-insns 20", false, 4, {"loader ran out of its budget of 20 instructions"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = bootsim((c.handoff ? *handoff_ : *probe_) + " " + c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        for (auto s : c.shown) EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
        for (auto s : c.absent) EXPECT_EQ(r.output.find(s), std::string::npos) << s << "\n" << r.output;
    }
}

TEST_F(BootsimFiles, DumpKernelWritesKernelSizeBytesFromTheLoadAddress) {
    const std::string dump = temp_path("kernel.dump");
    // The probe records kernel_size 8 in its data area and puts `b . ; nop` there.
    for (const char* extra : {"", "--kernel-size 8"}) {
        SCOPED_TRACE(extra);
        std::remove(dump.c_str());
        const auto r = bootsim(*handoff_ + " --dump-kernel " + dump + " " + extra);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_file(dump), (std::vector<uint8_t>{0xff, 0xff, 0x00, 0x10, 0, 0, 0, 0}));
    }
    const auto r = bootsim(*handoff_ + " --kernel-size 4 --dump-kernel " + dump);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(dump).size(), 4u);
    std::remove(dump.c_str());

    // A dump that cannot be written is a failed run, named once.
    const std::string lost = temp_path("no-such-dir") + "/kernel.dump";
    const auto failed = bootsim(*handoff_ + " --dump-kernel " + lost);
    EXPECT_EQ(failed.status, 2) << failed.output;
    EXPECT_NE(failed.output.find("bootsim: " + lost + ": cannot create"), std::string::npos) << failed.output;
    EXPECT_FALSE(std::filesystem::exists(lost));

    // A dump whose last step fails (here: the name is taken by a directory)
    // leaves no partial file beside it.
    const std::filesystem::path taken = temp_path("taken");
    std::filesystem::create_directories(taken / "kernel.dump");
    const auto refused = bootsim(*handoff_ + " --dump-kernel " + (taken / "kernel.dump").string());
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(taken), {}), 1) << "only the directory";
    std::filesystem::remove_all(taken);
}

}  // namespace
