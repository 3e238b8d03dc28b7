/*
 * Parses ELF32 MIPS executables through a Source, keeping every request for bytes inside the file
 * size. Construction checks the ELF header and program headers, so later calls can rely on them.
 * Section headers, named sections and symbols are read on first use and cached in mutable members;
 * sections() and symbols() both start from section_headers(). A cache is filled only after its
 * whole table has parsed, so a failed call leaves it empty and the next one tries again.
 */
#include "elf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace brisolt::elf {
namespace {

// offset + size <= limit, without overflow.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // The subtraction cannot wrap because offset <= limit is tested first. With limit 100, offset
    // 90 and size 20, the test 20 <= 10 fails; offset 100 with size 0 passes, so an empty range
    // may sit at the very end.
    return offset <= limit && size <= limit - offset;
}

// Copies with memcpy because an offset need not be aligned for T. Nothing is bounds-checked here,
// so the caller must have made sure that offset + sizeof(T) bytes are present.
template <class T>
T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    T t;
    std::memcpy(&t, bytes.data() + offset, sizeof t);
    return t;
}

std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

Source memory_source(std::span<const std::uint8_t> bytes, std::string name) {
    // The lambda captures the span, not the bytes, and has no range check of its own; it relies on
    // the reader having checked the range first.
    return {std::move(name), bytes.size(), [bytes](std::uint64_t offset, std::uint64_t count) {
                const auto first = bytes.begin() + std::ptrdiff_t(offset);
                return std::vector<std::uint8_t>(first, first + std::ptrdiff_t(count));
            }};
}

Reader::Reader(std::span<const std::uint8_t> bytes, std::string name)
    : Reader(memory_source(bytes, std::move(name))) {}

Reader::Reader(Source source) : source_(std::move(source)) {
    const std::uint64_t n = source_.size;
    const auto head = source_.read(0, std::min<std::uint64_t>(n, sizeof(Ehdr)));
    // A file cut short inside the identification is truncated as long as
    // what is there agrees with the magic.
    if (!std::equal(head.begin(), head.begin() + std::ptrdiff_t(std::min<std::uint64_t>(n, magic.size())),
                    magic.begin()))
        fail("not an ELF file (bad magic)");
    // Must come before head[4] and head[5] are read, since head holds only n bytes of a short
    // file. An empty file also ends here, because comparing zero bytes above succeeds.
    if (n < 16) fail("truncated: too short for an ELF identification");
    if (head[4] != elfclass32) fail("wrong class: not ELF32 (EI_CLASS " + std::to_string(head[4]) + ")");
    if (head[5] != elfdata2lsb)
        fail("wrong data encoding: not little-endian (EI_DATA " + std::to_string(head[5]) + ")");
    if (n < sizeof(Ehdr)) fail("truncated: the file ends inside the ELF header");
    header_ = at<Ehdr>(head, 0);
    const Ehdr& eh = header_;
    if (eh.ident[6] != ev_current || eh.version.value() != ev_current) fail("unsupported ELF version");
    if (eh.machine.value() != em_mips)
        fail("wrong machine: not MIPS (e_machine " + std::to_string(eh.machine.value()) + ")");
    if (eh.type.value() != et_exec) fail("not an executable (e_type " + std::to_string(eh.type.value()) + ")");
    // Widened to 64 bits so that the product with sizeof(Phdr) cannot overflow. With no program
    // headers the entry size is ignored, but phoff must still not exceed the file size.
    const std::uint64_t phnum = eh.phnum.value();
    if (phnum != 0 && eh.phentsize.value() != sizeof(Phdr))
        fail("unexpected program header size " + std::to_string(eh.phentsize.value()));
    if (!inside(eh.phoff.value(), phnum * sizeof(Phdr), n)) fail("program header table past the end of the file");

    const auto table = source_.read(eh.phoff.value(), phnum * sizeof(Phdr));
    for (std::size_t i = 0; i < phnum; ++i) {
        const auto ph = at<Phdr>(table, i * sizeof(Phdr));
        const Segment s{std::uint32_t(ph.type.value()),   std::uint32_t(ph.offset.value()),
                        std::uint32_t(ph.vaddr.value()),  std::uint32_t(ph.paddr.value()),
                        std::uint32_t(ph.filesz.value()), std::uint32_t(ph.memsz.value()),
                        std::uint32_t(ph.flags.value()),  std::uint32_t(ph.align.value())};
        // Only loadable segments are checked; the others are kept as found, so their offset and
        // filesz may point outside the file.
        if (s.type == pt_load) {
            if (!inside(s.offset, s.filesz, n))
                fail("segment " + std::to_string(i) + ": file range past the end of the file");
            if (s.memsz < s.filesz) fail("segment " + std::to_string(i) + ": memory size below file size");
        }
        segments_.push_back(s);
    }
}

void Reader::fail(const std::string& problem) const { throw Error(source_.name + ": " + problem); }

std::vector<std::uint8_t> Reader::bytes(std::uint64_t offset, std::uint64_t count) const {
    if (!inside(offset, count, source_.size))
        fail(std::to_string(count) + " bytes at offset " + hex(offset) + " lie past the end of the file");
    return source_.read(offset, count);
}

// Makes the same tests as section_headers() but answers false where that would throw or return an
// empty list, and reads nothing from the source.
bool Reader::has_section_table() const {
    const std::uint64_t shnum = header_.shnum.value();
    return shnum != 0 && header_.shentsize.value() == sizeof(Shdr) &&
           inside(header_.shoff.value(), shnum * sizeof(Shdr), source_.size);
}

const std::vector<Shdr>& Reader::section_headers() const {
    if (headers_) return *headers_;
    const std::uint64_t shnum = header_.shnum.value();
    std::vector<Shdr> out;
    if (shnum != 0) {
        if (header_.shentsize.value() != sizeof(Shdr))
            fail("unexpected section header size " + std::to_string(header_.shentsize.value()));
        if (!inside(header_.shoff.value(), shnum * sizeof(Shdr), source_.size))
            fail("section header table past the end of the file");
        const auto table = source_.read(header_.shoff.value(), shnum * sizeof(Shdr));
        for (std::size_t i = 0; i < shnum; ++i) out.push_back(at<Shdr>(table, i * sizeof(Shdr)));
    }
    return *(headers_ = std::move(out));
}

std::vector<std::uint8_t> Reader::table(const Shdr& sh, const char* what) const {
    if (!inside(sh.offset.value(), sh.size.value(), source_.size))
        fail(std::string(what) + " past the end of the file");
    return source_.read(sh.offset.value(), sh.size.value());
}

namespace {

// The NUL-terminated name at `offset`, or nothing when it starts outside.
std::optional<std::string> name_at(const std::vector<std::uint8_t>& strings, std::uint64_t offset) {
    // An offset equal to the size is refused too. strnlen stops at the end of the table, so a last
    // name without a NUL is taken up to there.
    if (offset >= strings.size()) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(strings.data() + offset);
    return std::string(p, strnlen(p, strings.size() - offset));
}

}  // namespace

const std::vector<Section>& Reader::sections() const {
    if (sections_) return *sections_;
    const auto& headers = section_headers();
    const std::size_t names_index = header_.shstrndx.value();
    std::vector<std::uint8_t> names;
    // When the index is shn_undef or beyond the table, names stays empty and the sections get
    // empty names instead of an error.
    if (names_index != shn_undef && names_index < headers.size())
        names = table(headers[names_index], "section name table");
    std::vector<Section> out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const Shdr& sh = headers[i];
        Section s{"",
                  std::uint32_t(sh.type.value()),   std::uint32_t(sh.flags.value()),
                  std::uint32_t(sh.addr.value()),   std::uint32_t(sh.offset.value()),
                  std::uint32_t(sh.size.value()),   std::uint32_t(sh.link.value()),
                  std::uint32_t(sh.info.value()),   std::uint32_t(sh.entsize.value())};
        if (!names.empty()) {
            auto name = name_at(names, sh.name.value());
            if (!name) fail("section " + std::to_string(i) + ": name outside the section name table");
            s.name = std::move(*name);
        }
        out.push_back(std::move(s));
    }
    return *(sections_ = std::move(out));
}

// Returns the first match in table order, as a pointer into the cached list, or nullptr when there
// is none.
const Section* Reader::find_section(std::string_view name) const {
    const auto& all = sections();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Section& s) { return s.name == name; });
    return it == all.end() ? nullptr : &*it;
}

const Section& Reader::section(std::string_view name) const {
    if (const Section* s = find_section(name)) return *s;
    fail("no section " + std::string(name));
}

const Symbols& Reader::symbols() const {
    if (symbols_) return *symbols_;
    const auto& headers = section_headers();
    Symbols out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].type.value() != sht_symtab) continue;
        const std::uint64_t link = headers[i].link.value();
        // The link field picks the section that holds this table's names, so it must be in range
        // before headers[link] is used.
        if (link >= headers.size()) fail("symbol table " + std::to_string(i) + " without a string table");
        const auto entries = table(headers[i], "symbol table");
        const auto strings = table(headers[link], "symbol string table");
        // A trailing piece shorter than one entry is ignored: with 16-byte entries, a 40-byte
        // table gives two.
        for (std::size_t off = 0; off + sizeof(Sym) <= entries.size(); off += sizeof(Sym)) {
            const auto e = at<Sym>(entries, off);
            const Symbol sym{std::uint32_t(e.value.value()), std::uint32_t(e.size.value()), st_bind(e.info),
                             st_type(e.info), std::uint16_t(e.shndx.value())};
            // Filtered before the name lookup, so a bad name offset in a skipped entry raises no
            // error.
            if (e.name.value() == 0 || sym.section == shn_undef || sym.type == stt_file || sym.type == stt_section)
                continue;
            auto name = name_at(strings, e.name.value());
            if (!name) fail("symbol " + std::to_string(off / sizeof(Sym)) + ": name outside its string table");
            // try_emplace leaves an existing entry alone, and the next line replaces it only when
            // a local meets a non-local. For a local, global A and global B in that order, A
            // replaces the local and B is dropped.
            const auto [it, fresh] = out.try_emplace(std::move(*name), sym);
            if (!fresh && it->second.binding == stb_local && sym.binding != stb_local) it->second = sym;
        }
    }
    return *(symbols_ = std::move(out));
}

const Symbol* Reader::find_symbol(std::string_view name) const {
    const auto& all = symbols();
    // The map's std::less<> lets find take the string_view without building a std::string.
    const auto it = all.find(name);
    return it == all.end() ? nullptr : &it->second;
}

const Symbol& Reader::symbol(std::string_view name) const {
    if (const Symbol* s = find_symbol(name)) return *s;
    fail("no symbol " + std::string(name));
}

}  // namespace brisolt::elf
