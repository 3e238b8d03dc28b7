// ELF32 little-endian structures as byte arrays, so that their layout is the
// file's and never the host compiler's: no padding, no host byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brisolt::elf {

// Stores integers as little-endian byte fields, builds the ELF32 records from those fields and
// exposes a filled record as bytes for a file. Assigning a number to a field splits it into bytes,
// and value() joins them again. Fields start at zero, so a writer sets just the ones it needs. The
// size and alignment asserts are what let bytes_of pass an object's memory off as file contents.
template <std::size_t N>
struct Le {
    std::array<std::uint8_t, N> bytes{};

    Le() = default;
    Le(std::uint64_t v) { *this = v; }  // NOLINT: fields are set from plain numbers
    Le& operator=(std::uint64_t v) {
        // Lowest byte first; bits above N bytes are dropped without an error, so a Half given
        // 0x12345 holds 45 23.
        for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    std::uint64_t value() const {
        std::uint64_t v = 0;
        // Runs from the last byte down, testing i before the decrement so that the unsigned index
        // stops at zero: 45 23 gives 0x2345.
        for (std::size_t i = N; i-- > 0;) v = (v << 8) | bytes[i];
        return v;
    }
};
using Half = Le<2>;
using Word = Le<4>;

struct Ehdr {
    std::array<std::uint8_t, 16> ident{};
    Half type, machine;
    Word version, entry, phoff, shoff, flags;
    Half ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};

struct Phdr {
    Word type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

struct Shdr {
    Word name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

struct Sym {
    Word name, value, size;
    std::uint8_t info = 0, other = 0;
    Half shndx;
};

static_assert(sizeof(Ehdr) == 52 && alignof(Ehdr) == 1);
static_assert(sizeof(Phdr) == 32 && alignof(Phdr) == 1);
static_assert(sizeof(Shdr) == 40 && alignof(Shdr) == 1);
static_assert(sizeof(Sym) == 16 && alignof(Sym) == 1);

inline constexpr std::array<std::uint8_t, 4> magic = {0x7f, 'E', 'L', 'F'};  // the identification's first bytes
inline constexpr std::uint8_t elfclass32 = 1, elfdata2lsb = 1, ev_current = 1;
inline constexpr std::uint16_t et_exec = 2, em_mips = 8;
inline constexpr std::uint32_t pt_load = 1, pf_x = 1, pf_r = 4;
inline constexpr std::uint32_t sht_null = 0, sht_progbits = 1, sht_symtab = 2, sht_strtab = 3,
                               sht_nobits = 8;
inline constexpr std::uint32_t shf_alloc = 2, shf_execinstr = 4;
inline constexpr std::uint16_t shn_undef = 0, shn_abs = 0xfff1;
inline constexpr std::uint8_t stb_local = 0, stb_global = 1, stb_weak = 2, stb_gnu_unique = 10;
inline constexpr std::uint8_t stt_notype = 0, stt_object = 1, stt_func = 2, stt_section = 3,
                              stt_file = 4;

// Binding goes in the high four bits and type in the low four: global (1) with func (2) gives
// 0x12.
constexpr std::uint8_t st_info(std::uint8_t bind, std::uint8_t type) {
    return static_cast<std::uint8_t>(bind << 4 | type);
}
constexpr std::uint8_t st_bind(std::uint8_t info) { return info >> 4; }
constexpr std::uint8_t st_type(std::uint8_t info) { return info & 0xf; }

// Views a structure as the bytes it occupies in the file.
template <typename T>
std::span<const std::uint8_t, sizeof(T)> bytes_of(const T& t) {
    // The span borrows t's memory and copies nothing, so t must outlive it.
    return std::span<const std::uint8_t, sizeof(T)>(reinterpret_cast<const std::uint8_t*>(&t),
                                                    sizeof(T));
}

}  // namespace brisolt::elf
