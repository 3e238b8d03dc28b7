// The ELF reader on crafted files: its one symbol rule, what it reads of a
// file, and the tables it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "elf.h"

namespace brisolt::elf {

// Tests the ELF reader on 32-bit little-endian MIPS files built in memory. Crafted fills in
// consistent headers and tables, which a case may then damage before they are turned into bytes.
// The tests check which symbol wins for a repeated name, which byte ranges the reader fetches and
// when, and what it says on refusing a file. For the fetches, PatchyFile poses as a huge file
// through a Source callback and logs the reads. This printer lets a failed comparison show a
// symbol's fields.
void PrintTo(const Symbol& s, std::ostream* os) {
    *os << std::hex << "{value 0x" << s.value << std::dec << ", size " << s.size << ", binding " << int(s.binding) << ", type "
        << int(s.type) << ", section " << s.section << "}";
}

namespace {

// Input for one symbol. The entry at position i of the list becomes symbol i + 1, after the null
// symbol.
struct Entry {
    std::string name;  // "" gives name offset 0
    std::uint32_t value, size;
    std::uint8_t binding, type;
    std::uint16_t section;
};

// An executable with one 16-byte loadable segment at 0x100, and its tables
// (symbols, their names, section names, then the five section headers
// null, .text, .symtab, .strtab, .shstrtab) from `tables_at` on, which may
// lie far beyond the segment. Cases damage the structures before bytes().
struct Crafted {
    // The segment's file offset equals its virtual address, so this one constant serves as both.
    static constexpr std::uint32_t segment_at = 0x100, segment_size = 16;

    Ehdr eh;
    Phdr ph;
    std::vector<Sym> syms;
    // Each string table starts with a NUL, which makes offset 0 the empty name.
    std::string strtab{'\0'}, shstrtab{'\0'};
    Shdr sh[5];
    std::uint32_t tables_at;

    // Lays the tables out back to back. With the single symbol "entry" and tables at 0x110, two
    // 16-byte symbols put .strtab at 0x130, its 7 bytes put .shstrtab at 0x137, and that table's
    // 33 bytes end at 0x158, where the section headers start.
    Crafted(const std::vector<Entry>& entries, std::uint32_t tables) : tables_at(tables) {
        // ELF reserves symbol 0 as a null entry, so the first crafted symbol is number 1, as the
        // message "symbol 1: ..." below expects.
        syms.push_back(Sym{});
        for (const Entry& e : entries) {
            // The name's offset is the table's size before the name is appended. Repeated names
            // get separate copies, so duplicates differ in offset but not in text.
            const std::uint32_t name = e.name.empty() ? 0 : std::uint32_t(strtab.size());
            if (!e.name.empty()) strtab += e.name + '\0';
            syms.push_back(Sym{name, e.value, e.size, st_info(e.binding, e.type), 0, e.section});
        }
        auto section_name = [&](const char* n) {
            const auto at = std::uint32_t(shstrtab.size());
            shstrtab += std::string(n) + '\0';
            return at;
        };
        // These offsets come from the table sizes, so all symbols and their names must have been
        // added by now.
        const std::uint32_t symtab_at = tables, symtab_size = std::uint32_t(syms.size() * sizeof(Sym));
        const std::uint32_t strtab_at = symtab_at + symtab_size;
        const std::uint32_t text = section_name(".text"), symtab = section_name(".symtab"),
                            strings = section_name(".strtab"), names = section_name(".shstrtab");
        const std::uint32_t shstrtab_at = strtab_at + std::uint32_t(strtab.size());
        // Rounds up to a multiple of 4 for the section headers; tail() has to pad by the same
        // amount.
        const std::uint32_t shoff = (shstrtab_at + std::uint32_t(shstrtab.size()) + 3) & ~3u;

        // The closing numbers are the counts and the name table's index: one program header, five
        // section headers, names in section 4.
        eh = Ehdr{{0x7f, 'E', 'L', 'F', elfclass32, elfdata2lsb, ev_current}, et_exec, em_mips, ev_current,
                  segment_at, sizeof(Ehdr), shoff, 0, sizeof(Ehdr), sizeof(Phdr), 1, sizeof(Shdr), 5, 4};
        ph = Phdr{pt_load, segment_at, segment_at, segment_at, segment_size, segment_size, pf_r | pf_x, 4};
        sh[1] = Shdr{text, sht_progbits, shf_alloc | shf_execinstr, segment_at, segment_at, segment_size, 0, 0, 4, 0};
        // Link 3 is the index of .strtab, where the reader must look for this table's names.
        sh[2] = Shdr{symtab, sht_symtab, 0, 0, symtab_at, symtab_size, 3, 1, 4, sizeof(Sym)};
        sh[3] = Shdr{strings, sht_strtab, 0, 0, strtab_at, std::uint32_t(strtab.size()), 0, 0, 1, 0};
        sh[4] = Shdr{names, sht_strtab, 0, 0, shstrtab_at, std::uint32_t(shstrtab.size()), 0, 0, 1, 0};
    }

    template <class T>
    static void append(std::vector<std::uint8_t>& out, const T& t) {
        const auto b = bytes_of(t);
        out.insert(out.end(), b.begin(), b.end());
    }

    // The headers and the segment, whose bytes are 0xee.
    std::vector<std::uint8_t> head() const {
        std::vector<std::uint8_t> out;
        append(out, eh);
        append(out, ph);
        // The two headers end at 84 bytes; zeros fill the gap up to the segment.
        out.resize(segment_at, 0);
        out.resize(segment_at + segment_size, 0xee);
        return out;
    }

    // Everything from tables_at on.
    std::vector<std::uint8_t> tail() const {
        std::vector<std::uint8_t> out;
        for (const Sym& s : syms) append(out, s);
        out.insert(out.end(), strtab.begin(), strtab.end());
        out.insert(out.end(), shstrtab.begin(), shstrtab.end());
        // This pads relative to the start of the tail, while shoff was rounded as an absolute file
        // offset. The two agree only if tables_at is a multiple of 4, which holds for both 0x110
        // and 0xc0000000.
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
        for (const Shdr& s : sh) append(out, s);
        return out;
    }

    std::vector<std::uint8_t> file() const {
        auto out = head();
        // tables_at must be at least 0x110, or this would cut off part of the segment. The gap is
        // really allocated, so a file with tables at 3 GiB is better served from head() and tail()
        // alone.
        out.resize(tables_at, 0);
        const auto t = tail();
        out.insert(out.end(), t.begin(), t.end());
        return out;
    }
};

// The first offset behind the segment: 0x100 + 16.
constexpr std::uint32_t tables_right_after = 0x110;

TEST(ElfSymbols, OneRuleForUndefinedAndDuplicateNames) {
    // In table order, with what the rule makes of each.
    const std::vector<Entry> table = {
        {"counter", 0x100, 4, stb_local, stt_object, 1},   // a static in one object
        {"counter", 0x104, 8, stb_local, stt_object, 1},   // and in another: the first stays
        {"tick", 0x108, 12, stb_local, stt_func, 1},       // a local
        {"tick", 0x10c, 16, stb_global, stt_func, 1},      // loses to the global definition
        {"main", 0x100, 20, stb_global, stt_func, 1},      // a global
        {"main", 0x104, 4, stb_local, stt_func, 1},        // is kept over a later local
        {"alias", 0x108, 0, stb_local, stt_notype, 1},
        {"alias", 0x10c, 0, stb_weak, stt_notype, 1},      // weak counts as global
        {"banner", 0x100, 44, stb_local, stt_object, 1},
        {"banner", 0x104, 44, stb_gnu_unique, stt_object, 1},  // so does unique
        {"twice", 0x108, 0, stb_global, stt_notype, 1},    // of two globals the first
        {"twice", 0x10c, 0, stb_global, stt_notype, 1},
        {"image_size", 0x1234, 0, stb_global, stt_notype, shn_abs},  // an absolute value
        {"printf", 0, 0, stb_global, stt_func, shn_undef},           // undefined: left out
        {"unit.c", 0, 0, stb_local, stt_file, shn_abs},              // a source file: left out
        {".text", 0x100, 0, stb_local, stt_section, 1},              // a section: left out
        {"", 0x108, 0, stb_global, stt_notype, 1},                   // unnamed: left out
    };
    // Seven names remain of the 17 rows. The two rows of a repeated name differ in value, so the
    // comparison shows which of them was kept.
    const Symbols expected = {
        {"counter", {0x100, 4, stb_local, stt_object, 1}},
        {"tick", {0x10c, 16, stb_global, stt_func, 1}},
        {"main", {0x100, 20, stb_global, stt_func, 1}},
        {"alias", {0x10c, 0, stb_weak, stt_notype, 1}},
        {"banner", {0x104, 44, stb_gnu_unique, stt_object, 1}},
        {"twice", {0x108, 0, stb_global, stt_notype, 1}},
        {"image_size", {0x1234, 0, stb_global, stt_notype, shn_abs}},
    };
    const auto bytes = Crafted(table, tables_right_after).file();
    const Reader elf(bytes, "crafted");
    EXPECT_EQ(elf.symbols(), expected);
    // Size 16 belongs to the global row; the local one has 12.
    EXPECT_EQ(elf.symbol("tick").size, 16u);
    // find_symbol gives null for a name that was left out, whereas symbol() throws, as the refusal
    // cases show.
    EXPECT_EQ(elf.find_symbol("printf"), nullptr);
}

// A file of `size` bytes of which only `head` (at 0) and `tail` (at
// `tail_at`) can be read; every read is recorded.
struct PatchyFile {
    std::vector<std::uint8_t> head, tail;
    std::uint64_t tail_at, size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

    // The callback holds a pointer to this object, so the PatchyFile must stay in place for as
    // long as a reader uses the source.
    Source source() {
        return {"patchy", size, [this](std::uint64_t offset, std::uint64_t count) {
                    // Recorded before the range checks, so a read that ends in the exception is
                    // logged too.
                    reads.emplace_back(offset, count);
                    auto from = [&](const std::vector<std::uint8_t>& part, std::uint64_t at) {
                        // Turns a file offset into an index within the part: offset 0xc0000020 in
                        // a tail at 0xc0000000 is index 0x20.
                        const auto first = part.begin() + std::ptrdiff_t(offset - at);
                        return std::vector<std::uint8_t>(first, first + std::ptrdiff_t(count));
                    };
                    // A read must lie wholly inside one part; one that touches the gap or
                    // straddles an edge throws and so fails the test.
                    if (offset + count <= head.size()) return from(head, 0);
                    if (offset >= tail_at && offset + count <= tail_at + tail.size()) return from(tail, tail_at);
                    throw std::runtime_error("read outside the written parts");
                }};
    }
};

TEST(ElfReader, ReadsOnlyTheHeadersAndTheTablesAskedFor) {
    // The tables 3 GiB into a 5 GiB file: reaching them reads nothing between.
    const Crafted c({{"entry", 0x100, 16, stb_global, stt_func, 1}}, 0xc0000000);
    // The table offsets still fit ELF's 32-bit fields, but the file size does not, hence the
    // widening before the shift.
    PatchyFile f{c.head(), c.tail(), c.tables_at, std::uint64_t(5) << 30, {}};
    using Reads = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

    const Reader elf(f.source());
    EXPECT_EQ(f.reads, (Reads{{0, 52}, {0x34, 32}})) << "the ELF header, then the program headers";
    ASSERT_EQ(elf.segments().size(), 1u);
    EXPECT_EQ(elf.segments()[0].offset, Crafted::segment_at);
    // Cleared after each step, so that the next comparison sees only the reads that step caused.
    f.reads.clear();

    // The section names are not among the reads below: the symbol table has to be found without
    // them.
    EXPECT_EQ(elf.symbol("entry").value, 0x100u);
    const auto shoff = c.eh.shoff.value();
    EXPECT_EQ(f.reads, (Reads{{shoff, 5 * 40},
                              {c.sh[2].offset.value(), c.sh[2].size.value()},
                              {c.sh[3].offset.value(), c.sh[3].size.value()}}))
        << "the section headers, the symbols and their names";
    f.reads.clear();

    // Only the names are fetched now, which shows that the section headers were kept from the
    // symbol lookup.
    EXPECT_EQ(elf.section(".text").addr, Crafted::segment_at);
    EXPECT_EQ(f.reads, (Reads{{c.sh[4].offset.value(), c.sh[4].size.value()}})) << "the section names";
}

// One way to spoil a valid file, or to ask a valid one for something absent, with the text the
// error must contain.
struct Refusal {
    const char* name;
    std::function<void(Crafted&)> damage;
    std::function<void(const Reader&)> use;  // null: the constructor refuses
    const char* message;
    // False where the damage hits the section header table itself. Damage inside a table it
    // describes shows only when that table is read.
    bool section_table_usable = true;
};

TEST(ElfReader, RefusesWhatDoesNotFitTheFile) {
    // The results are dropped; these calls matter only for what they throw.
    auto symbols = [](const Reader& r) { r.symbols(); };
    auto sections = [](const Reader& r) { r.sections(); };
    auto none = [](Crafted&) {};
    // Some damage is as small as it can usefully be: the section headers end exactly at the end of
    // the file, so moving them by 8 bytes is enough to push them out. The name offset 0x400 lies
    // far beyond string tables of 7 and 33 bytes.
    const std::vector<Refusal> cases = {
        {"segment memory below its file size", [](Crafted& c) { c.ph.memsz = 8; }, nullptr,
         "segment 0: memory size below file size"},
        {"section header size", [](Crafted& c) { c.eh.shentsize = 32; }, symbols,
         "unexpected section header size 32", false},
        {"section headers past the end", [](Crafted& c) { c.eh.shoff = c.eh.shoff.value() + 8; }, sections,
         "section header table past the end of the file", false},
        {"symbols past the end", [](Crafted& c) { c.sh[2].size = c.sh[2].size.value() + 0x1000; }, symbols,
         "symbol table past the end of the file"},
        {"symbols without names", [](Crafted& c) { c.sh[2].link = 5; }, symbols,
         "symbol table 2 without a string table"},
        {"symbol names past the end", [](Crafted& c) { c.sh[3].offset = 0xfffffff0; }, symbols,
         "symbol string table past the end of the file"},
        {"symbol name outside its table", [](Crafted& c) { c.syms[1].name = 0x400; }, symbols,
         "symbol 1: name outside its string table"},
        {"section name outside its table", [](Crafted& c) { c.sh[1].name = 0x400; }, sections,
         "section 1: name outside the section name table"},
        {"absent symbol", none, [](const Reader& r) { r.symbol("absent"); }, "no symbol absent"},
        {"absent section", none, [](const Reader& r) { r.section(".absent"); }, "no section .absent"},
        {"bytes past the end", none, [](const Reader& r) { r.bytes(0x110, 0x1000); }, "past the end of the file"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file for each case, so damage never adds up.
        Crafted crafted({{"entry", 0x100, 16, stb_global, stt_func, 1}}, tables_right_after);
        c.damage(crafted);
        // Serialised after the damage, since file() copies the structures as they are at that
        // moment.
        const auto bytes = crafted.file();
        try {
            const Reader elf(bytes, "crafted");
            // An unusable section table does not stop construction; the reader reports it here and
            // refuses only when sections or symbols are asked for.
            EXPECT_EQ(elf.has_section_table(), c.section_table_usable);
            // With no use given, the constructor should have thrown already. Getting here ends the
            // whole test instead of calling an empty function.
            ASSERT_TRUE(c.use) << "the headers were accepted";
            c.use(elf);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            const std::string what = e.what();
            // rfind with position 0 matches only at the start, so each message must open with the
            // file's name; the case's own text may stand anywhere after it.
            EXPECT_EQ(what.rfind("crafted: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace brisolt::elf
