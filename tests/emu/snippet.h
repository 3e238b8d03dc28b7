// Hand-assembled MIPS32 instructions for small test programs.
#ifndef BRISOLT_TESTS_EMU_SNIPPET_H
#define BRISOLT_TESTS_EMU_SNIPPET_H

#include <cstdint>
#include <span>
#include <vector>

#include "machine.h"

namespace snippet {
using emu::Reg;

// Encodes single MIPS32 instructions as 32-bit words and puts sequences of them into the emulated
// machine's memory. Most encoders go through i_type or r_type, which shift register numbers and
// fields into place; the rest set their bits directly. li and seq return vectors of such words,
// and place loads a vector at an address. i_type cuts immediates to their low 16 bits, so -4
// becomes 0xFFFC, and callers must keep values within that range.
constexpr uint32_t i_type(uint32_t op, Reg rs, Reg rt, uint32_t imm) {
    return op << 26 | uint32_t(rs) << 21 | uint32_t(rt) << 16 | (imm & 0xFFFF);
}
// Fields are not masked here: a shift amount of 32 or more would run into rd.
constexpr uint32_t r_type(Reg rs, Reg rt, Reg rd, uint32_t sa, uint32_t funct) {
    return uint32_t(rs) << 21 | uint32_t(rt) << 16 | uint32_t(rd) << 11 | sa << 6 | funct;
}
constexpr uint32_t nop() { return 0; }
constexpr uint32_t lui(Reg rt, uint32_t imm) { return i_type(0x0F, Reg::zero, rt, imm); }
constexpr uint32_t ori(Reg rt, Reg rs, uint32_t imm) { return i_type(0x0D, rs, rt, imm); }
constexpr uint32_t andi(Reg rt, Reg rs, uint32_t imm) { return i_type(0x0C, rs, rt, imm); }
constexpr uint32_t addiu(Reg rt, Reg rs, int32_t imm) { return i_type(0x09, rs, rt, uint32_t(imm)); }
constexpr uint32_t lw(Reg rt, int32_t off, Reg base) { return i_type(0x23, base, rt, uint32_t(off)); }
constexpr uint32_t sw(Reg rt, int32_t off, Reg base) { return i_type(0x2B, base, rt, uint32_t(off)); }
constexpr uint32_t sb(Reg rt, int32_t off, Reg base) { return i_type(0x28, base, rt, uint32_t(off)); }
// Branch offsets in instructions, relative to the delay slot.
constexpr uint32_t beq(Reg rs, Reg rt, int32_t off) { return i_type(0x04, rs, rt, uint32_t(off)); }
// The offset counts from the delay slot, so b(-1) branches to itself and b(-2) to the instruction
// before it.
constexpr uint32_t b(int32_t off) { return beq(Reg::zero, Reg::zero, off); }
// Only 26 bits of the word address fit, so 0x80002000 encodes as 0x08000800. The CPU takes the top
// four bits from the delay slot's address, so the jump and its target must share a 256 MiB region.
constexpr uint32_t j(uint32_t target) { return 0x08000000 | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jr(Reg rs) { return r_type(rs, Reg::zero, Reg::zero, 0, 0x08); }
constexpr uint32_t addu(Reg rd, Reg rs, Reg rt) { return r_type(rs, rt, rd, 0, 0x21); }
constexpr uint32_t sll(Reg rd, Reg rt, uint32_t sa) { return r_type(Reg::zero, rt, rd, sa, 0x00); }
constexpr uint32_t sync_barrier() { return 0x0000000F; }
constexpr uint32_t brk() { return 0x0000000D; }
// The cache operation sits in the rt field, hence the cast to Reg.
constexpr uint32_t cache(uint32_t op, int32_t off, Reg base) { return i_type(0x2F, base, Reg(op), uint32_t(off)); }
constexpr uint32_t mtc0(Reg rt, uint32_t rd) { return 0x40800000 | uint32_t(rt) << 16 | rd << 11; }
constexpr uint32_t mfc0(Reg rt, uint32_t rd) { return 0x40000000 | uint32_t(rt) << 16 | rd << 11; }
// EHB is encoded as sll zero, zero, 3.
constexpr uint32_t ehb() { return 0x000000C0; }

// Loads 32 bits into a register (two instructions).
inline std::vector<uint32_t> li(Reg rt, uint32_t v) { return {lui(rt, v >> 16), ori(rt, rt, v & 0xFFFF)}; }

// The words are passed as raw bytes in host order, so they decode as intended only when host and
// machine agree on byte order.
inline void place(emu::Machine& m, uint32_t address, const std::vector<uint32_t>& code) {
    m.load_bytes(address, {reinterpret_cast<const uint8_t*>(code.data()), code.size() * 4});
}

// Concatenates pieces of code.
inline std::vector<uint32_t> seq(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace snippet

#endif
