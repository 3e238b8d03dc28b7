/*
 * Turns the bytes of an ELF32 little-endian MIPS executable into a File holding its entry point,
 * program headers, symbols and the bytes themselves. read checks the path and size before taking
 * the file into memory, then hands the bytes to parse, which also works on bytes from elsewhere.
 * Parsing goes from the identification to the header, the segments and last the optional symbols,
 * each range being checked before it is read. Failures are thrown as Error with the file's name in
 * front.
 */
#include "elf.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "machine.h"

namespace emu::elf {
namespace {

// The four structures mirror the on-disk ELF32 records field by field, so order and widths must
// not change. The size assertions below would catch padding added by the compiler.
struct Ehdr {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Phdr {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Shdr {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct Sym {
    uint32_t name, value, size;
    uint8_t info, other;
    uint16_t shndx;
};
static_assert(sizeof(Ehdr) == 52 && sizeof(Phdr) == 32 && sizeof(Shdr) == 40 && sizeof(Sym) == 16);
static_assert(std::endian::native == std::endian::little, "the reader maps little-endian structures directly");

constexpr uint32_t sht_symtab = 2;

// Inclusive-exclusive range check without 32-bit overflow.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

// Copies the record because a file offset need not be aligned for T. It checks nothing: the caller
// must have shown that offset + sizeof(T) lies within b.
template <class T>
T at(const std::vector<uint8_t>& b, uint64_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

}  // namespace

File parse(std::vector<uint8_t> bytes, const std::string& name) {
    // Builds the error without throwing it, so each site reads as a throw and the compiler sees
    // that control ends there.
    auto fail = [&](const std::string& why) -> Error { return Error(name + ": " + why); };
    const uint64_t n = bytes.size();
    if (n < 16 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0)
        throw fail(n < 4 ? "truncated: too short for an ELF identification" : "not an ELF file (bad magic)");
    // Class and byte order are tested before the header is read as an Ehdr, since they decide
    // whether that layout applies. The 16-byte minimum above covers both of these reads.
    if (bytes[4] != 1) throw fail("wrong class: not ELF32 (EI_CLASS " + std::to_string(bytes[4]) + ")");
    if (bytes[5] != 1) throw fail("wrong data encoding: not little-endian (EI_DATA " + std::to_string(bytes[5]) + ")");
    if (n < sizeof(Ehdr)) throw fail("truncated: the file ends inside the ELF header");
    const auto eh = at<Ehdr>(bytes, 0);
    if (eh.ident[6] != 1 || eh.version != 1) throw fail("unsupported ELF version");
    if (eh.machine != em_mips) throw fail("wrong machine: not MIPS (e_machine " + std::to_string(eh.machine) + ")");
    if (eh.type != et_exec) throw fail("not an executable (e_type " + std::to_string(eh.type) + ")");
    if (eh.phnum != 0 && eh.phentsize != sizeof(Phdr))
        throw fail("unexpected program header size " + std::to_string(eh.phentsize));
    if (!inside(eh.phoff, uint64_t(eh.phnum) * sizeof(Phdr), n))
        throw fail("program header table past the end of the file");

    File f;
    f.type = eh.type;
    f.machine = eh.machine;
    f.entry = eh.entry;
    for (unsigned i = 0; i < eh.phnum; ++i) {
        const auto ph = at<Phdr>(bytes, eh.phoff + uint64_t(i) * sizeof(Phdr));
        if (ph.type == pt_load) {
            // Only loadable segments have their file range checked. Other kinds are passed on as
            // found, so their offset and size must be checked before use.
            if (!inside(ph.offset, ph.filesz, n))
                throw fail("segment " + std::to_string(i) + ": file range past the end of the file");
            if (ph.memsz < ph.filesz) throw fail("segment " + std::to_string(i) + ": memory size below file size");
        }
        f.segments.push_back({ph.type, ph.offset, ph.vaddr, ph.paddr, ph.filesz, ph.memsz, ph.flags, ph.align});
    }

    // Symbols are optional: only an unstripped link has them, and a bad
    // section table makes the file unusable for symbol lookup, not for loading.
    if (eh.shnum != 0 && eh.shentsize == sizeof(Shdr) && inside(eh.shoff, uint64_t(eh.shnum) * sizeof(Shdr), n)) {
        for (unsigned i = 0; i < eh.shnum; ++i) {
            const auto sh = at<Shdr>(bytes, eh.shoff + uint64_t(i) * sizeof(Shdr));
            // The link field is the index of the string table's section header and must be below
            // shnum before that header is read.
            if (sh.type != sht_symtab || sh.link >= eh.shnum) continue;
            const auto str = at<Shdr>(bytes, eh.shoff + uint64_t(sh.link) * sizeof(Shdr));
            if (!inside(sh.offset, sh.size, n) || !inside(str.offset, str.size, n))
                throw fail("symbol table past the end of the file");
            // A partial entry at the end is left out: for a table of 40 bytes the entries at 0 and
            // 16 are read, and the next would need 48.
            for (uint64_t off = sh.offset; off + sizeof(Sym) <= uint64_t(sh.offset) + sh.size; off += sizeof(Sym)) {
                const auto s = at<Sym>(bytes, off);
                // Skips symbols without a name, with a name outside the string table, and
                // undefined ones (section index 0). The range test also keeps the length limit
                // below greater than zero.
                if (s.name == 0 || s.name >= str.size || s.shndx == 0) continue;
                const char* p = reinterpret_cast<const char*>(bytes.data() + str.offset + s.name);
                // The length is bounded by the string table, so a last name without a NUL does not
                // run on into other bytes.
                const size_t len = strnlen(p, str.size - s.name);
                f.symbols.emplace(std::string(p, len), s.value);  // first definition wins
            }
        }
    }
    // The bytes move last, because the records above are read from them; the symbol names are
    // copies and do not depend on them.
    f.bytes = std::move(bytes);
    return f;
}

File read(const std::filesystem::path& path) {
    // Refused before reading: a directory would fail inside the stream
    // library, and a huge (say sparse) file would be read whole into memory.
    const std::string name = path.string();
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // Tested before ec, because a missing file may set both and this message is the plainer one.
    if (st.type() == std::filesystem::file_type::not_found) throw Error(name + ": no such file");
    if (ec) throw Error(name + ": " + ec.message());
    if (st.type() == std::filesystem::file_type::directory) throw Error(name + ": is a directory");
    if (st.type() != std::filesystem::file_type::regular) throw Error(name + ": not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(name + ": cannot open: " + std::strerror(errno));
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) throw Error(name + ": " + ec.message());
    if (size == 0) throw Error(name + ": empty file");
    if (size > max_file_size)
        throw Error(name + ": " + std::to_string(size) + " bytes, larger than any image the emulated RAM holds");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(name + ": read error");
    return parse(std::move(bytes), name);
}

}  // namespace emu::elf
