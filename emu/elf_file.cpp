#include "elf_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "elf32.h"
#include "machine.h"

namespace emu::elf {
namespace {

// The file's own little-endian layout, shared with the packer that writes it.
using brisolt::elf::Ehdr;
using brisolt::elf::Phdr;
using brisolt::elf::Shdr;
using brisolt::elf::Sym;
using brisolt::elf::sht_symtab;

// Inclusive-exclusive range check without 32-bit overflow.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

template <class T>
T at(const std::vector<uint8_t>& b, uint64_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

}  // namespace

File parse(std::vector<uint8_t> bytes, const std::string& name) {
    auto fail = [&](const std::string& why) -> Error { return Error(name + ": " + why); };
    const uint64_t n = bytes.size();
    // A file cut short inside the identification is truncated as long as
    // what is there agrees with the magic.
    static constexpr uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
    if (!std::equal(bytes.begin(), bytes.begin() + std::ptrdiff_t(std::min<uint64_t>(n, 4)), magic))
        throw fail("not an ELF file (bad magic)");
    if (n < 16) throw fail("truncated: too short for an ELF identification");
    if (bytes[4] != 1) throw fail("wrong class: not ELF32 (EI_CLASS " + std::to_string(bytes[4]) + ")");
    if (bytes[5] != 1) throw fail("wrong data encoding: not little-endian (EI_DATA " + std::to_string(bytes[5]) + ")");
    if (n < sizeof(Ehdr)) throw fail("truncated: the file ends inside the ELF header");
    const auto eh = at<Ehdr>(bytes, 0);
    if (eh.ident[6] != 1 || eh.version.value() != 1) throw fail("unsupported ELF version");
    if (eh.machine.value() != em_mips) throw fail("wrong machine: not MIPS (e_machine " + std::to_string(eh.machine.value()) + ")");
    if (eh.type.value() != et_exec) throw fail("not an executable (e_type " + std::to_string(eh.type.value()) + ")");
    if (eh.phnum.value() != 0 && eh.phentsize.value() != sizeof(Phdr))
        throw fail("unexpected program header size " + std::to_string(eh.phentsize.value()));
    if (!inside(eh.phoff.value(), eh.phnum.value() * sizeof(Phdr), n))
        throw fail("program header table past the end of the file");

    File f;
    f.type = uint16_t(eh.type.value());
    f.machine = uint16_t(eh.machine.value());
    f.entry = uint32_t(eh.entry.value());
    for (unsigned i = 0; i < eh.phnum.value(); ++i) {
        const auto ph = at<Phdr>(bytes, eh.phoff.value() + uint64_t(i) * sizeof(Phdr));
        const Segment seg{uint32_t(ph.type.value()),  uint32_t(ph.offset.value()), uint32_t(ph.vaddr.value()),
                          uint32_t(ph.paddr.value()), uint32_t(ph.filesz.value()), uint32_t(ph.memsz.value()),
                          uint32_t(ph.flags.value()), uint32_t(ph.align.value())};
        if (seg.type == pt_load) {
            if (!inside(seg.offset, seg.filesz, n))
                throw fail("segment " + std::to_string(i) + ": file range past the end of the file");
            if (seg.memsz < seg.filesz) throw fail("segment " + std::to_string(i) + ": memory size below file size");
        }
        f.segments.push_back(seg);
    }

    // Symbols are optional: only an unstripped link has them, and a bad
    // section table makes the file unusable for symbol lookup, not for loading.
    const uint64_t shoff = eh.shoff.value(), shnum = eh.shnum.value();
    if (shnum != 0 && eh.shentsize.value() == sizeof(Shdr) && inside(shoff, shnum * sizeof(Shdr), n)) {
        for (uint64_t i = 0; i < shnum; ++i) {
            const auto sh = at<Shdr>(bytes, shoff + i * sizeof(Shdr));
            if (sh.type.value() != sht_symtab || sh.link.value() >= shnum) continue;
            const auto str = at<Shdr>(bytes, shoff + sh.link.value() * sizeof(Shdr));
            const uint64_t sym_off = sh.offset.value(), sym_size = sh.size.value();
            const uint64_t str_off = str.offset.value(), str_size = str.size.value();
            if (!inside(sym_off, sym_size, n) || !inside(str_off, str_size, n))
                throw fail("symbol table past the end of the file");
            for (uint64_t off = sym_off; off + sizeof(Sym) <= sym_off + sym_size; off += sizeof(Sym)) {
                const auto s = at<Sym>(bytes, off);
                const uint64_t name_off = s.name.value();
                if (name_off == 0 || name_off >= str_size || s.shndx.value() == 0) continue;
                const char* p = reinterpret_cast<const char*>(bytes.data() + str_off + name_off);
                const size_t len = strnlen(p, str_size - name_off);
                f.symbols.emplace(std::string(p, len), uint32_t(s.value.value()));  // first definition wins
            }
        }
    }
    f.bytes = std::move(bytes);
    return f;
}

File read(const std::filesystem::path& path) {
    // Refused before reading: a directory would fail inside the stream
    // library, and a huge (say sparse) file would be read whole into memory.
    const std::string name = path.string();
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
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
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(name + ": read error");
    return parse(std::move(bytes), name);
}

}  // namespace emu::elf
