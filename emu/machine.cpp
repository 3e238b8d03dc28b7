/*
 * Emulates the board on Unicorn: RAM shared with the host, a UART model and hooks that decide how
 * a run ends. Loaders and host writes place data in RAM, then run, resume or call sets the
 * registers and starts the engine. While the guest runs, the hooks count instructions, log
 * accesses and record an outcome through finish, where the first reason stands. Unicorn reports
 * little about the faulting instruction inside callbacks, so the code finds it by decoding the
 * current block. Symbols, logs and the instruction count carry over from run to run.
 */
#include "machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "elf_file.h"
#include "files.h"

// Unicorn keeps some translation-block memory past uc_close; not ours to free.
#if defined(__SANITIZE_ADDRESS__)
#define BRISOLT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRISOLT_ASAN 1
#endif
#endif
#ifdef BRISOLT_ASAN
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
#endif

namespace emu {
namespace {

constexpr uint32_t kUartPagePhys = kUartPhys & ~0xFFFu;
constexpr uint32_t kUartPageSize = 0x1000;
// Unicorn maps devices in whole 4 KiB pages, so the UART's page is mapped and this is where its
// registers begin in it. For a UART at 0xBE000C00, physical 0x1E000C00, the page is 0x1E000000 and
// this offset 0xC00.
constexpr uint32_t kUartInPage = kUartPhys - kUartPagePhys;
constexpr uint32_t kNeverPc = 0xFFFFFFFF;  // an odd until address that no PC can match

// Harness areas in the top 8 MiB of RAM, far above anything the loader uses.
constexpr uint32_t kScratchSpan = 8u << 20;
// Scratch therefore spans 7 MiB. With 16 MiB of RAM it runs from 0x800000 to 0xF00000, and the
// default call stack starts at 0xFF0000 and grows down, leaving almost 1 MiB before it would meet
// scratch.
constexpr uint32_t kScratchEnd = 1u << 20;   // scratch stops 1 MiB below the top
constexpr uint32_t kCallStackGap = 64u << 10;  // call stack top, below the top

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw Error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    try {
        return brisolt::host::read_file(path);
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

// A branch to itself: beq r,r,. or j .
bool is_self_branch(uint32_t pc, uint32_t w) {
    // Opcode 4 with equal registers is a branch that is always taken, and its offset of -1 word
    // counts from the delay slot: pc + 4 - 4 is pc. For J, the target takes its top four bits from
    // the delay slot's address: 0x08000400 at 0x80001000 gives index 0x400, shifted to 0x1000,
    // hence 0x80001000 again.
    if ((w & 0xFC00FFFF) == 0x1000FFFF && ((w >> 21) & 31) == ((w >> 16) & 31)) return true;
    return (w >> 26) == 2 && (((pc + 4) & 0xF0000000) | ((w & 0x03FFFFFF) << 2)) == pc;
}

// Indexed by the MIPS register number, so a register field decoded from an instruction can be used
// directly.
const int kGprIds[32] = {
    UC_MIPS_REG_0,  UC_MIPS_REG_1,  UC_MIPS_REG_2,  UC_MIPS_REG_3,  UC_MIPS_REG_4,  UC_MIPS_REG_5,
    UC_MIPS_REG_6,  UC_MIPS_REG_7,  UC_MIPS_REG_8,  UC_MIPS_REG_9,  UC_MIPS_REG_10, UC_MIPS_REG_11,
    UC_MIPS_REG_12, UC_MIPS_REG_13, UC_MIPS_REG_14, UC_MIPS_REG_15, UC_MIPS_REG_16, UC_MIPS_REG_17,
    UC_MIPS_REG_18, UC_MIPS_REG_19, UC_MIPS_REG_20, UC_MIPS_REG_21, UC_MIPS_REG_22, UC_MIPS_REG_23,
    UC_MIPS_REG_24, UC_MIPS_REG_25, UC_MIPS_REG_26, UC_MIPS_REG_27, UC_MIPS_REG_28, UC_MIPS_REG_29,
    UC_MIPS_REG_30, UC_MIPS_REG_31,
};

}  // namespace

// Both segments are windows on the same memory: 0x80001000 and 0xA0001000 give 0x1000. Addresses
// that need the TLB are refused.
uint32_t physical(uint32_t address) {
    if (address < kKseg0 || address >= 0xC0000000u)
        throw Error("address " + hex(address) + " is not in the cached or uncached segment");
    return address & kSegMask;
}

const char* to_string(Ending e) {
    switch (e) {
        case Ending::stopped: return "stopped";
        case Ending::halted: return "halted";
        case Ending::budget: return "budget exhausted";
        case Ending::fault: return "fault";
    }
    return "?";
}

// The register means something only if the callee came back to the return pad, so any other ending
// throws with its place and reason instead of yielding a stale value.
uint32_t CallResult::v0() const {
    if (!returned()) {
        std::string why = std::string("call did not return: ") + to_string(run.ending) + " at " + hex(run.pc);
        if (run.fault) why += " (" + run.fault->reason + ")";
        throw Error(why);
    }
    return run.regs[Reg::v0];
}

// Holds the whole state behind Machine. Unicorn is given this object's address as the user pointer
// of every hook, so it must stay at one place in memory while the engine is open.
struct Machine::Impl {
    uc_engine* uc = nullptr;
    uint32_t ram_size;
    // Mapped into the engine by pointer, so host and guest work on the same bytes without copying.
    // It must outlive the engine.
    std::unique_ptr<uint8_t[]> ram;
    std::map<std::string, uint32_t, std::less<>> symbols;
    // A physical address, unlike the segment addresses that alloc hands out.
    uint32_t scratch_next;

    // UART model.
    unsigned lsr_busy = 0;
    // Polls still to be answered as busy. Each write to the transmit register reloads it from
    // lsr_busy.
    unsigned busy_left = 0;
    std::vector<UartAccess> uart_log;
    std::string console;

    // Instruction count: whole blocks are added on entry; a stop inside a
    // block corrects it from the block's start.
    uint64_t count = 0;
    // The block being executed, as last seen by on_block. The decoding helpers below all search
    // this range, and a size of 0 means no block has been entered yet.
    uint32_t block_start = 0, block_size = 0;
    uint64_t block_base = 0;

    // The current run.
    bool running = false;
    // The counter values at which this run began and at which it must end; count itself is not
    // reset between runs.
    uint64_t run_base = 0, budget_end = 0;
    uint32_t run_start_pc = 0;
    bool stop_on_halt = true;
    // Parallel to stops: entry i tells whether code at or above that stop's armed_above address
    // has run. Its size is the reason for the limit of 8 stops.
    bool ran_above[8] = {};
    std::vector<StopAt> stops;
    std::vector<uc_hook> stop_hooks;
    std::optional<RunResult> outcome;
    std::optional<Registers> resume_from;

    std::vector<Store> stores;
    std::vector<Cp0Op> cp0_ops;
    std::vector<uc_hook> watch_hooks;

    // Gives the host pointer for a guest range that lies wholly in RAM, or throws. Comparing size
    // with what is left after p avoids an overflow: in 16 MiB, p = 0xFFFFFC leaves 4, so 4 bytes
    // pass and 8 do not.
    uint8_t* host(uint32_t address, uint32_t size) const {
        const uint32_t p = physical(address);
        if (p >= ram_size || size > ram_size - p)
            throw Error("range " + hex(address) + "+" + std::to_string(size) + " is outside RAM");
        return ram.get() + p;
    }

    // Counts the instructions executed before pc: with a block starting at 0x80001000 and a base
    // of 100, 0x80001008 gives 102. A pc outside the block gives the base.
    uint64_t insn_at(uint32_t pc) const {
        if (pc >= block_start && pc - block_start < block_size) return block_base + (pc - block_start) / 4;
        return block_base;
    }

    uint32_t pc() const {
        uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_PC, &v);
        return v;
    }

    // Outside RAM it returns 0, the encoding of a nop, which none of the decoders below matches.
    uint32_t word_at(uint32_t pc) const {
        const uint32_t p = pc & kSegMask;
        uint32_t w = 0;
        if (p + 4 <= ram_size) std::memcpy(&w, ram.get() + p, 4);
        return w;
    }

    // A general register as it stands now.
    uint32_t gpr(uint32_t n) const {
        // The mask lets callers pass a field with the opcode still above it. For lw ra,28(sp),
        // 0x8FBF001C, shifting right by 21 gives 0x47D, and its low five bits are 29, the stack
        // pointer.
        uint32_t v = 0;
        uc_reg_read(uc, kGprIds[n & 31], &v);
        return v;
    }
    // The 16-bit offset is signed, so 0xFFFC means -4; the addition wraps at 32 bits as on the
    // processor.
    uint32_t effective_address(uint32_t w) const { return gpr(w >> 21) + uint32_t(int32_t(int16_t(w & 0xFFFF))); }

    // Bytes moved by a load (store = false) or store of the general
    // registers; 0 for other instructions. LWL/LWR/SWL/SWR take any address.
    static unsigned access_width(uint32_t w, bool store) {
        static constexpr unsigned loads[8] = {1, 2, 1, 4, 1, 2, 1, 0};   // lb lh lwl lw lbu lhu lwr
        static constexpr unsigned stores[8] = {1, 2, 1, 4, 0, 0, 1, 0};  // sb sh swl sw . . swr
        const uint32_t op = w >> 26;
        if (op == (store ? 0x38u : 0x30u)) return 4;  // sc, ll
        // Loads occupy opcodes 0x20 to 0x27 and stores 0x28 to 0x2F, so the upper bits pick the
        // group and the low three the table entry: lw, 0x23, gives group 4, entry 3, width 4.
        if (op >> 3 != (store ? 5u : 4u)) return 0;
        return (store ? stores : loads)[op & 7];
    }

    // Inside memory callbacks the emulator's PC is that of the block's first
    // instruction, but the general registers are current. So the accessing
    // instruction is the load or store of the current block whose effective
    // address, computed from the registers now, is the accessed one.
    uint32_t locate_access(uint32_t phys, bool write) const {
        for (uint32_t pc = block_start; pc - block_start < block_size; pc += 4) {
            const uint32_t w = word_at(pc);
            if (access_width(w, write) == 0) continue;
            // Compared by word, since a byte or unaligned-load instruction may touch any byte of
            // it, and by physical address, so either segment matches. If several instructions fit,
            // the first in the block is taken.
            if ((effective_address(w) & kSegMask & ~3u) == (phys & ~3u)) return pc;
        }
        return block_start;
    }

    // A processor exception as MIPS names it, with the instruction that
    // raised it. Unicorn passes QEMU's exception index (EXCP_*), not the
    // Cause code, and reads the PC as 0 in the hook, and BadVAddr not at
    // all: the instruction is the one of the current block that fits the
    // exception with the registers as they stand. An exception found while
    // translating (break, syscall, reserved instruction, coprocessor
    // unusable) ends its block; a failed fetch comes after the block that
    // jumped there.
    struct Raised {
        uint32_t pc, address;
        std::string reason;
    };

    template <class Fits>
    std::optional<uint32_t> first_in_block(Fits fits) const {
        for (uint32_t pc = block_start; pc - block_start < block_size; pc += 4)
            if (fits(word_at(pc))) return pc;
        return std::nullopt;
    }

    // Where the block's jump went: a J, JAL, JR or JALR just before the
    // delay slot that ends the block (branches cannot leave the segment).
    std::optional<uint32_t> jump_target() const {
        // A jump and its delay slot take 8 bytes, so a shorter block cannot end in one.
        if (block_size < 8) return std::nullopt;
        const uint32_t slot = block_start + block_size - 4, w = word_at(slot - 4);
        if ((w >> 26) == 2 || (w >> 26) == 3) return (slot & 0xF0000000) | ((w & 0x03FFFFFF) << 2);
        if ((w >> 26) == 0 && ((w & 0x3F) == 0x08 || (w & 0x3F) == 0x09)) return gpr(w >> 21);
        return std::nullopt;
    }

    // The coprocessor an instruction uses (COPz, LWCz, SWCz, LDCz, SDCz), or -1.
    static int coprocessor_of(uint32_t w) {
        const uint32_t op = w >> 26;
        if (op >= 0x10 && op <= 0x13) return op == 0x13 ? 1 : int(op & 3);  // COP1X is the FPU's
        // In these load and store opcodes the low two bits are the coprocessor number: 0x31 (LWC1)
        // and 0x3D (SDC1) give 1. Values 0 and 3 are left out because those encodings are other
        // instructions, such as LL at 0x30.
        if (op >= 0x30 && ((op & 3) == 1 || (op & 3) == 2)) return int(op & 3);
        return -1;
    }

    // A data access that fits `bad`, else the instruction fetch that does.
    Raised bad_access(const char* what, bool store, bool (*bad)(uint32_t address, unsigned width)) const {
        // Looks first for a load or store in the block whose address meets the condition. Only for
        // the load kind is a jump to a bad address considered next, because the processor reports
        // a failed fetch and a failed load with the same exception.
        const auto pc = first_in_block([&](uint32_t w) {
            const unsigned width = access_width(w, store);
            return width && bad(effective_address(w), width);
        });
        if (pc) {
            const uint32_t a = effective_address(word_at(*pc));
            return {*pc, a, std::string(what) + (store ? " on store to " : " on load from ") + hex(a)};
        }
        if (const auto target = jump_target(); !store && target && bad(*target, 4))
            return {*target, *target, std::string(what) + " on instruction fetch from " + hex(*target)};
        // Nothing in the block fits, so the block's start stands in for the instruction and no
        // address is named in the text.
        return {block_start, 0, std::string(what) + (store ? " on a store" : " on a load or instruction fetch")};
    }

    Raised describe_exception(uint32_t intno) const {
        // The exceptions found while translating end their block, so their instruction is the last
        // one. An empty block falls back to its start.
        const uint32_t last = block_size >= 4 ? block_start + block_size - 4 : block_start;
        auto at = [&](std::optional<uint32_t> pc, const std::string& reason) {
            return Raised{pc.value_or(block_start), 0, reason};
        };
        auto special = [](uint32_t funct_lo, uint32_t funct_hi) {
            return [=](uint32_t w) { return (w >> 26) == 0 && (w & 0x3F) >= funct_lo && (w & 0x3F) <= funct_hi; };
        };
        // The unaligned instructions LWL, LWR, SWL and SWR have width 1 in the tables, so this
        // test never picks them.
        auto misaligned = [](uint32_t a, unsigned width) { return a % width != 0; };
        // True for addresses that go through the TLB, which are those outside the two directly
        // mapped segments.
        auto mapped = [](uint32_t a, unsigned) { return a < kKseg0 || a >= 0xC0000000u; };
        switch (intno) {
            case 12: return bad_access("address error exception", false, misaligned);  // EXCP_AdEL
            case 13: return bad_access("address error exception", true, misaligned);   // EXCP_AdES
            case 26: return bad_access("TLB miss exception", false, mapped);           // EXCP_TLBL
            case 27: return bad_access("TLB miss exception", true, mapped);            // EXCP_TLBS
            case 17: return at(first_in_block(special(0x0C, 0x0C)), "system call exception");
            case 18: return at(first_in_block(special(0x0D, 0x0D)), "breakpoint exception");
            case 22: {
                auto trap = special(0x30, 0x36);  // tge .. tne; then tgei .. tnei
                auto trap_immediate = [](uint32_t w) { return (w >> 26) == 1 && ((w >> 16) & 31) >= 8 && ((w >> 16) & 31) <= 14; };
                return at(first_in_block([&](uint32_t w) { return trap(w) || trap_immediate(w); }), "trap exception");
            }
            case 19: {
                const int z = coprocessor_of(word_at(last));
                return {last, 0, "coprocessor unusable exception" +
                                     (z >= 0 ? " (coprocessor " + std::to_string(z) + ")" : std::string())};
            }
            case 20: return {last, 0, "reserved instruction exception"};
            case 21: {
                // Repeats the sum in 64 bits and sees whether it survives narrowing: 0x7FFFFFFF +
                // 1 is 2147483648, which as a 32-bit value becomes -2147483648, so that
                // instruction is the one that trapped.
                auto overflows = [&](uint32_t w) {
                    const int64_t a = int32_t(gpr(w >> 21)), b = int32_t(gpr(w >> 16));
                    int64_t r;
                    if ((w >> 26) == 0x08) r = a + int16_t(w & 0xFFFF);  // addi
                    else if ((w >> 26) == 0 && (w & 0x3F) == 0x20) r = a + b;  // add
                    else if ((w >> 26) == 0 && (w & 0x3F) == 0x22) r = a - b;  // sub
                    else return false;
                    return r != int32_t(r);
                };
                return at(first_in_block(overflows), "integer overflow exception");
            }
            case 23: return {block_start, 0, "floating-point exception"};
            case 15: return {block_start, 0, "bus error exception on instruction fetch"};
            case 28: return {block_start, 0, "bus error exception on a load or store"};
            case 7: return {block_start, 0, "machine check exception"};
            case 11: case 24: return {block_start, 0, "watch exception"};
            case 32: return {block_start, 0, "cache error exception"};
            default:
                return {block_start, 0, "exception " + std::to_string(intno) + " of the emulator (none MIPS names)"};
        }
    }

    Registers read_regs(uint32_t at_pc) const {
        Registers r;
        int ids[34];
        void* ptrs[34];
        for (int i = 0; i < 32; ++i) ids[i] = kGprIds[i], ptrs[i] = &r.gpr[i];
        ids[32] = UC_MIPS_REG_HI, ptrs[32] = &r.hi;
        ids[33] = UC_MIPS_REG_LO, ptrs[33] = &r.lo;
        uc_reg_read_batch(uc, ids, ptrs, 34);
        uc_reg_read(uc, UC_MIPS_REG_CP0_STATUS, &r.status);
        // The caller supplies the PC, since the engine's own value inside a hook may be that of
        // the block's start or 0.
        r.pc = at_pc;
        return r;
    }

    void write_regs(const Registers& r) {
        // Starts at 1, as register 0 is fixed at zero.
        for (int i = 1; i < 32; ++i) check(uc_reg_write(uc, kGprIds[i], &r.gpr[i]), "register write");
        check(uc_reg_write(uc, UC_MIPS_REG_HI, &r.hi), "register write");
        check(uc_reg_write(uc, UC_MIPS_REG_LO, &r.lo), "register write");
        check(uc_reg_write(uc, UC_MIPS_REG_CP0_STATUS, &r.status), "Status write");
    }

    // The single way for a hook to end a run. It replaces the count, to which the whole block was
    // added on entry, by the number really executed, and saves the registers at that moment. The
    // engine may still deliver callbacks after the stop request; block, stop and UART hooks then
    // see the outcome and leave.
    void finish(Ending e, uint32_t at_pc, uint64_t executed_before, std::optional<Fault> fault = {}) {
        if (outcome) return;  // the first reason wins
        count = executed_before;
        outcome = RunResult{e, at_pc, std::move(fault), read_regs(at_pc), executed_before - run_base};
        uc_emu_stop(uc);
    }

    void fault(uint32_t p, uint32_t address, std::string reason) {
        finish(Ending::fault, p, insn_at(p), Fault{p, address, std::move(reason)});
    }

    bool is_stop_address(uint32_t pc) const {
        for (auto& s : stops)
            if (s.address == pc) return true;
        return false;
    }

    // --- hooks ------------------------------------------------------------
    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
        auto* m = static_cast<Impl*>(user);
        if (m->outcome) return;
        const uint32_t pc = uint32_t(address);
        const uint32_t n = size / 4;
        // Tested for the whole block before any of it runs, so the budget is never exceeded but
        // may not be used up: with 8 of 10 spent, a block of 4 ends the run at 8.
        if (m->count + n > m->budget_end) return m->finish(Ending::budget, pc, m->count);
        // A halt is a block of exactly two instructions, the branch and its delay slot. Stop
        // addresses are excepted because this hook comes before the stop hook: the return pad used
        // by call holds just such a loop, and reaching it must count as stopped, not halted.
        if (m->stop_on_halt && size == 8 && !m->is_stop_address(pc)) {
            const uint32_t p = pc & kSegMask;
            if (p + 8 <= m->ram_size) {
                uint32_t w[2];
                std::memcpy(w, m->ram.get() + p, 8);
                if (w[1] == 0 && is_self_branch(pc, w[0])) return m->finish(Ending::halted, pc, m->count);
            }
        }
        for (size_t i = 0; i < m->stops.size() && i < 8; ++i)
            if (m->stops[i].armed_above && pc >= m->stops[i].armed_above) m->ran_above[i] = true;
        // Set only once the block is certain to run, since insn_at and the access search rely on
        // these values. The count is added in advance and corrected by finish if the run ends
        // inside the block.
        m->block_start = pc;
        m->block_size = size;
        m->block_base = m->count;
        m->count += n;
    }

    static void on_stop_address(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* m = static_cast<Impl*>(user);
        if (m->outcome) return;
        const uint32_t pc = uint32_t(address);
        const uint64_t before = m->insn_at(pc);
        // Without this, resuming at the address where the last run stopped would stop again at
        // once. Later passes through the same address have a higher count and do stop.
        if (before == m->run_base && pc == m->run_start_pc) return;  // the run starts here
        for (size_t i = 0; i < m->stops.size(); ++i) {
            const auto& s = m->stops[i];
            if (s.address != pc) continue;
            if (s.armed_above && !(i < 8 && m->ran_above[i])) continue;
            return m->finish(Ending::stopped, pc, before);
        }
    }

    // The hook runs before the instruction does, so the registers read here are its inputs. Only
    // the listed kinds are recorded; other instructions in the range leave no entry.
    static void on_watched_code(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* m = static_cast<Impl*>(user);
        const uint32_t pc = uint32_t(address);
        const uint32_t p = pc & kSegMask;
        if (p + 4 > m->ram_size) return;
        uint32_t w;
        std::memcpy(&w, m->ram.get() + p, 4);
        if ((w >> 26) == 0x2F) {  // CACHE op, offset(base)
            m->cp0_ops.push_back({Cp0Op::cache, pc, (w >> 16) & 31, m->effective_address(w), m->insn_at(pc)});
        } else if ((w & 0xFFFFF83F) == 0x0000000F) {
            m->cp0_ops.push_back({Cp0Op::sync, pc, (w >> 6) & 31, 0, m->insn_at(pc)});
        } else if ((w & 0xFFE007F8) == 0x40800000) {  // MTC0 rt, rd, sel
            // Register and select are packed as rd * 8 + sel: Status, register 12 select 0, is
            // recorded as 96, and register 15 select 1 as 121.
            m->cp0_ops.push_back({Cp0Op::mtc0, pc, ((w >> 11) & 31) * 8 + (w & 7), m->gpr(w >> 16), m->insn_at(pc)});
        } else if (w == 0x000000C0) {
            m->cp0_ops.push_back({Cp0Op::ehb, pc, 0, 0, m->insn_at(pc)});
        }
    }

    static void on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
        auto* m = static_cast<Impl*>(user);
        // Keeps only the bytes stored: a size of 1 gives the mask 0xFF. Words take the other
        // branch, as shifting a 32-bit one by 32 is undefined.
        const uint32_t v = size >= 4 ? uint32_t(value) : uint32_t(value) & ((1u << (8 * size)) - 1);
        const uint32_t a = uint32_t(address);
        m->stores.push_back({a, unsigned(size), v, m->insn_at(m->locate_access(a & kSegMask, true))});
    }

    static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        auto* m = static_cast<Impl*>(user);
        const uint32_t a = uint32_t(address);
        uint32_t pc = a;  // a fetch faults at its own address
        const char* what = "access";
        if (type == UC_MEM_READ_UNMAPPED || type == UC_MEM_READ_PROT) pc = m->locate_access(a & kSegMask, false);
        if (type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT) pc = m->locate_access(a & kSegMask, true);
        switch (type) {
            case UC_MEM_READ_UNMAPPED: what = "read of unmapped address"; break;
            case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped address"; break;
            case UC_MEM_FETCH_UNMAPPED: what = "fetch from unmapped address"; break;
            default: what = "invalid access to"; break;
        }
        m->fault(pc, a, std::string(what) + " " + hex(uint32_t(address)) + " (" +
                                        std::to_string(size) + " bytes)");
        // Returning false tells Unicorn that the access was not repaired, so it does not retry it.
        return false;
    }

    static void on_interrupt(uc_engine*, uint32_t intno, void* user) {
        auto* m = static_cast<Impl*>(user);
        Raised r = m->describe_exception(intno);
        m->fault(r.pc, r.address, std::move(r.reason));
    }

    static uint64_t on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* m = static_cast<Impl*>(user);
        // Unicorn passes the offset within the page, so 0xC14 becomes register 0x14, the line
        // status. An offset below the UART wraps to a large number, matches no register and ends
        // in the fault below.
        const uint32_t reg = uint32_t(offset) - kUartInPage;
        if (m->outcome) return 0;
        const uint32_t pc = m->locate_access(kUartPagePhys + uint32_t(offset), false);
        if (reg != kUartLsr) {
            m->fault(pc, kUartPagePhys + uint32_t(offset), "read of UART register +" + hex(reg) + " (not LSR)");
            return 0;
        }
        // An idle transmitter shows both bits. While busy polls remain, only the holding-register
        // bit is shown: with lsr_busy at 2, the polls after a byte read 0x20, 0x20, then 0x60.
        uint32_t v = kLsrThre | kLsrTemt;
        if (m->busy_left) {
            --m->busy_left;
            v = kLsrThre;
        }
        m->uart_log.push_back({reg, size, false, v, m->insn_at(pc)});
        return v;
    }

    static void on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* m = static_cast<Impl*>(user);
        const uint32_t reg = uint32_t(offset) - kUartInPage;
        if (m->outcome) return;
        const uint32_t pc = m->locate_access(kUartPagePhys + uint32_t(offset), true);
        if (reg != kUartThr) {
            m->fault(pc, kUartPagePhys + uint32_t(offset), "write to UART register +" + hex(reg) + " (not THR)");
            return;
        }
        m->uart_log.push_back({reg, size, true, uint32_t(value), m->insn_at(pc)});
        m->console.push_back(char(value & 0xFF));
        m->busy_left = m->lsr_busy;
    }

    // Code hooks are compiled into translated blocks, and loaded code must
    // not run from stale translations: drop the blocks over a range. Before
    // the first run nothing is translated (and a flush then is costly).
    bool translated = false;
    void drop_translations(uint32_t begin, uint32_t end) {
        if (!translated || end <= begin) return;
        for (uint32_t seg : {kKseg0, kKseg1}) {
            // Blocks are cached by the address they ran at, so both segments' views of the range
            // are dropped. The end is computed from the last byte and then moved up by one,
            // because masking `end` itself would wrap to 0 at the top of a segment.
            const uint64_t b = seg | (begin & kSegMask), e = uint64_t(seg | ((end - 1) & kSegMask)) + 1;
            uc_ctl_remove_cache(uc, b, e);
        }
    }

    // Runs from `start` until a hook records an outcome. State of the previous run is cleared
    // first, then the stop hooks are set, and the counters are taken just before the engine
    // starts.
    RunResult run(const Registers& start, const RunOptions& o) {
        outcome.reset();
        resume_from.reset();
        stops = o.stop_at;
        stop_on_halt = o.stop_on_halt;
        std::fill(std::begin(ran_above), std::end(ran_above), false);
        if (stops.size() > 8) throw Error("at most 8 stop addresses per run");
        for (auto& s : stops) {
            uc_hook h;
            check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_stop_address), this, s.address,
                              s.address),
                  "stop hook");
            stop_hooks.push_back(h);
            // A block translated earlier has no call to the new hook in it, so it must be
            // translated again or the stop would be missed.
            drop_translations(s.address, s.address + 4);
        }

        write_regs(start);
        run_base = count;
        run_start_pc = start.pc;
        // A size of 0 makes insn_at return the starting count until the first block is entered.
        block_start = start.pc, block_size = 0, block_base = count;
        budget_end = count + o.max_insns;
        translated = true;
        // The until address cannot be reached and both limits are 0, which means none, so in
        // practice the hooks end the run.
        const uc_err err = uc_emu_start(uc, start.pc, kNeverPc, 0, 0);

        for (auto h : stop_hooks) uc_hook_del(uc, h);
        stop_hooks.clear();
        if (!outcome) {
            const uint32_t p = pc();
            if (err != UC_ERR_OK)
                outcome = RunResult{Ending::fault, p, Fault{p, 0, uc_strerror(err)}, read_regs(p), count - run_base};
            else  // the emulator returned on its own: treat as an exhausted run
                outcome = RunResult{Ending::budget, p, {}, read_regs(p), count - run_base};
        }
        // Only a run that stopped at an address can be resumed; run cleared this at its start, so
        // other endings leave it empty.
        if (outcome->ending == Ending::stopped) resume_from = outcome->regs;
        return *outcome;
    }
};

Machine::Machine(uint32_t ram_mib) : impl_(std::make_unique<Impl>()) {
    // The upper limit of 448 MiB ends at physical 0x1C000000, below the UART page, so the two
    // mappings cannot overlap.
    if (ram_mib < 16 || ram_mib > 448) throw Error("RAM size must be 16 to 448 MiB");
    auto& m = *impl_;
    m.ram_size = ram_mib << 20;
    m.ram.reset(new uint8_t[m.ram_size]);
    for (uint32_t p = 0; p < m.ram_size; p += 4) {
        // The buffer is allocated uninitialised, so this pattern is what the guest finds in memory
        // that nothing has written.
        const uint32_t w = fill_word(p);
        std::memcpy(m.ram.get() + p, &w, 4);
    }
    m.scratch_next = m.ram_size - kScratchSpan;

    check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &m.uc), "open");
    // Has to come right after uc_open, because Unicorn accepts a CPU model only before the engine
    // is initialised by other calls.
    check(uc_ctl_set_cpu_model(m.uc, UC_CPU_MIPS32_24KF), "CPU model");
    check(uc_mem_map_ptr(m.uc, 0, m.ram_size, UC_PROT_ALL, m.ram.get()), "RAM map");
    check(uc_mmio_map(m.uc, kUartPagePhys, kUartPageSize, &Impl::on_uart_read, &m, &Impl::on_uart_write, &m),
          "UART map");
    uc_hook h;
    // For Unicorn, a begin above the end, here 1 and 0, makes the hook apply to all addresses.
    check(uc_hook_add(m.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::on_block), &m, 1, 0), "block hook");
    check(uc_hook_add(m.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::on_invalid), &m, 1, 0),
          "fault hook");
    check(uc_hook_add(m.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_interrupt), &m, 1, 0),
          "exception hook");
}

Machine::~Machine() {
    // The engine is closed here, before impl_ frees the RAM that is mapped into it.
    if (impl_ && impl_->uc) uc_close(impl_->uc);
}

uint32_t Machine::ram_size() const { return impl_->ram_size; }

namespace {

// The segment's file bytes go from the file straight into RAM at `address`,
// the rest of its memory is zeroed.
void place_segment(Machine::Impl& m, const ElfFile& f, const brisolt::elf::Segment& s, uint32_t address) {
    // Checks the full memory size first, so a segment that does not fit throws before a byte is
    // read into RAM. The segment's memory size must be no smaller than its file size, or the
    // length of the zeroed part would wrap.
    uint8_t* at = m.host(address, s.memsz);
    f.read_segment(s, {at, s.filesz});
    std::memset(at + s.filesz, 0, s.memsz - s.filesz);
    m.drop_translations(address, address + s.memsz);
}

void add_symbols(std::map<std::string, uint32_t, std::less<>>& to, const brisolt::elf::Symbols& symbols) {
    // When several files are loaded, the latest definition of a name replaces earlier ones.
    for (auto& [name, s] : symbols) to.insert_or_assign(name, s.value);
}

}  // namespace

BootImage Machine::load_boot_image(const std::filesystem::path& file, bool at_link) {
    // Everything the firmware looks at is checked before a byte of the
    // segment is read.
    const ElfFile f(file);
    const std::string& name = f.name();
    std::vector<const brisolt::elf::Segment*> loads;
    for (auto& s : f.elf().segments())
        if (s.type == brisolt::elf::pt_load) loads.push_back(&s);
    if (loads.empty()) throw Error(name + ": no loadable segment");
    if (loads.size() > 1) throw Error(name + ": " + std::to_string(loads.size()) + " loadable segments, expected one");
    const auto& s = *loads[0];
    if (s.vaddr < kKseg0 || s.vaddr >= 0xC0000000u)
        throw Error(name + ": segment address " + hex(s.vaddr) + " is not in the cached or uncached segment");
    const uint32_t address = at_link ? kLinkAddr : s.vaddr;
    const uint32_t p = address & kSegMask;
    if (p >= impl_->ram_size || s.memsz > impl_->ram_size - p)
        throw Error(name + ": segment " + hex(address) + "+" + hex(s.memsz) + " lies outside RAM");
    const uint32_t entry = f.elf().entry();
    // The entry must lie in the part that comes from the file, not in the zeroed rest. With a file
    // size of 0, the maximum of 1 still admits an entry equal to the segment's address.
    if (entry < s.vaddr || entry - s.vaddr >= std::max(s.filesz, 1u))
        throw Error(name + ": entry point " + hex(entry) + " is outside the loaded segment");
    // Read before the segment is placed, so a broken symbol table leaves RAM as it was.
    auto symbols = f.symbols();
    place_segment(*impl_, f, s, address);
    add_symbols(impl_->symbols, symbols);
    // The entry keeps its distance from the segment's start: linked at 0x80001000 with entry
    // 0x80001010 and placed at 0x82000000, it becomes 0x82000010. The symbol values are not moved.
    return {address + (entry - s.vaddr), address, s.filesz, s.memsz, std::move(symbols)};
}

BootImage Machine::load_elf(const std::filesystem::path& file) {
    const ElfFile f(file);
    BootImage info{f.elf().entry(), 0, 0, 0, f.symbols()};
    bool first = true;
    for (auto& s : f.elf().segments()) {
        if (s.type != brisolt::elf::pt_load || s.memsz == 0) continue;
        try {
            // Called only for its check, so that a range error can name the file and segment.
            // Segments placed before a failing one stay in RAM.
            impl_->host(s.vaddr, s.memsz);
        } catch (const Error& e) {
            throw Error(f.name() + ": segment at " + hex(s.vaddr) + ": " + e.what());
        }
        place_segment(*impl_, f, s, s.vaddr);
        if (first) info.address = s.vaddr, info.file_size = s.filesz, info.mem_size = s.memsz, first = false;
    }
    if (first) throw Error(f.name() + ": no loadable segment");
    add_symbols(impl_->symbols, info.symbols);
    return info;
}

void Machine::load_raw(const std::filesystem::path& file, uint32_t address) {
    const auto bytes = read_file(file);
    try {
        load_bytes(address, bytes);
    } catch (const Error& e) {
        throw Error(file.string() + ": " + e.what());
    }
}

void Machine::load_bytes(uint32_t address, std::span<const uint8_t> bytes) { write(address, bytes); }

uint32_t Machine::symbol(std::string_view name) const {
    if (auto v = find_symbol(name)) return *v;
    throw Error("no symbol " + std::string(name) + " in the loaded ELF files");
}

std::optional<uint32_t> Machine::find_symbol(std::string_view name) const {
    auto it = impl_->symbols.find(name);
    if (it == impl_->symbols.end()) return std::nullopt;
    return it->second;
}

// Every host write may replace code that already ran, so each one drops the
// translations over its range: the guest then runs what memory holds.
void Machine::write(uint32_t address, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(impl_->host(address, uint32_t(bytes.size())), bytes.data(), bytes.size());
    impl_->drop_translations(address, address + uint32_t(bytes.size()));
}

std::vector<uint8_t> Machine::read(uint32_t address, uint32_t size) const {
    const uint8_t* p = impl_->host(address, size);
    return {p, p + size};
}

void Machine::write32(uint32_t address, uint32_t value) {
    // Copies in the host's byte order, which matches the little-endian guest only on a
    // little-endian host. No alignment is needed.
    std::memcpy(impl_->host(address, 4), &value, 4);
    impl_->drop_translations(address, address + 4);
}

uint32_t Machine::read32(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, impl_->host(address, 4), 4);
    return v;
}

void Machine::write_string(uint32_t address, std::string_view text) {
    uint8_t* p = impl_->host(address, uint32_t(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
    impl_->drop_translations(address, address + uint32_t(text.size() + 1));
}

std::string Machine::read_string(uint32_t address, uint32_t max) const {
    std::string s;
    for (uint32_t i = 0; i < max; ++i) {
        // Each byte is checked on its own, so a text near the end of RAM is read up to its NUL,
        // and an error arises only if the text really runs out of RAM.
        const char c = char(*impl_->host(address + i, 1));
        if (c == 0) break;
        s.push_back(c);
    }
    return s;
}

void Machine::fill(uint32_t address, uint32_t size, uint8_t byte) {
    if (!size) return;
    std::memset(impl_->host(address, size), byte, size);
    impl_->drop_translations(address, address + size);
}

uint32_t Machine::alloc(uint32_t size) {
    auto& m = *impl_;
    const uint32_t at = m.scratch_next;
    // Rounds up so that each block starts on a multiple of 8: at 0x7800000, a size of 5 moves the
    // next start to 0x7800008. The caller gets the cached-segment address, here 0x87800000.
    const uint32_t next = (at + size + 7) & ~7u;
    if (next > m.ram_size - kScratchEnd || next < at) throw Error("scratch memory exhausted");
    m.scratch_next = next;
    return kKseg0 + at;
}

uint32_t Machine::put_bytes(std::span<const uint8_t> bytes) {
    const uint32_t a = alloc(uint32_t(bytes.size()));
    write(a, bytes);
    return a;
}

uint32_t Machine::put_string(std::string_view text) {
    const uint32_t a = alloc(uint32_t(text.size() + 1));
    write_string(a, text);
    return a;
}

// Makes the whole area available again without clearing it; addresses handed out earlier may then
// be given out a second time.
void Machine::reset_scratch() { impl_->scratch_next = impl_->ram_size - kScratchSpan; }

Registers Machine::entry_registers(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    Registers r;
    r.pc = entry;
    r[Reg::a0] = a0, r[Reg::a1] = a1, r[Reg::a2] = a2, r[Reg::a3] = a3;
    r.status = kDefaultStatus;
    return r;
}

RunResult Machine::run(const Registers& start, const RunOptions& options) { return impl_->run(start, options); }

RunResult Machine::resume(const RunOptions& options) {
    if (!impl_->resume_from) throw Error("resume: the last run did not stop at an address");
    // A copy is needed, because run clears resume_from before it uses the start registers.
    const Registers r = *impl_->resume_from;
    return impl_->run(r, options);
}

uint32_t Machine::return_pad() const { return kKseg0 + impl_->ram_size - 16; }

// Calls a guest function by the o32 convention: four arguments in registers, the rest on the
// stack, and a return address at which the run stops.
CallResult Machine::call(uint32_t function, std::span<const uint32_t> args, const CallOptions& o) {
    const uint32_t pad = return_pad();
    write32(pad, kHaltInsn);  // a stray return that misses the stop still halts
    write32(pad + 4, 0);
    Registers r = o.base.value_or(Registers{});
    if (!o.base) r.status = kDefaultStatus;
    const uint32_t top = o.stack_top.value_or(kKseg0 + impl_->ram_size - kCallStackGap);
    const uint32_t extra = args.size() > 4 ? uint32_t(args.size() - 4) * 4 : 0;
    // With 128 MiB of RAM the top is 0x87FF0000. Six arguments need 8 extra bytes, so sp is
    // 0x87FEFFE8, and arguments five and six go to sp + 16 and sp + 20, above the callee's save
    // area.
    const uint32_t sp = (top - 16 - extra) & ~7u;  // o32: 8-byte aligned, 16-byte save area
    for (size_t i = 4; i < args.size(); ++i) write32(sp + 16 + uint32_t(i - 4) * 4, args[i]);
    for (size_t i = 0; i < args.size() && i < 4; ++i) r.gpr[Reg::a0 + i] = args[i];
    r[Reg::sp] = sp;
    r[Reg::ra] = pad;
    r[Reg::t9] = function;  // what a PIC callee would expect; harmless otherwise
    r.pc = function;
    return {run(r, {.stop_at = {{pad}}, .max_insns = o.max_insns})};
}

CallResult Machine::call(uint32_t function, std::initializer_list<uint32_t> args, const CallOptions& o) {
    return call(function, std::span<const uint32_t>(args.begin(), args.size()), o);
}

CallResult Machine::call(std::string_view function, std::initializer_list<uint32_t> args, const CallOptions& o) {
    return call(symbol(function), args, o);
}

// Applies from the next byte written on. The setter below instead changes the polls pending now,
// before any byte has been sent.
void Machine::set_lsr_busy(unsigned polls) { impl_->lsr_busy = polls; }
void Machine::set_lsr_initial_busy(unsigned polls) { impl_->busy_left = polls; }
const std::vector<UartAccess>& Machine::uart_log() const { return impl_->uart_log; }
std::string Machine::console_text() const { return impl_->console; }
void Machine::clear_uart() {
    impl_->uart_log.clear();
    impl_->console.clear();
}

void Machine::watch_stores(uint32_t begin, uint32_t end) {
    // Refused because Unicorn would take a reversed range as all addresses. Its end is inclusive,
    // hence the end - 1 below.
    if (end <= begin) throw Error("watch_stores: empty range");
    uc_hook h;
    check(uc_hook_add(impl_->uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_store), impl_.get(),
                      begin, end - 1),
          "store hook");
    impl_->watch_hooks.push_back(h);
}

void Machine::watch_cp0_ops(uint32_t begin, uint32_t end) {
    if (end <= begin) throw Error("watch_cp0_ops: empty range");
    uc_hook h;
    check(uc_hook_add(impl_->uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_watched_code), impl_.get(),
                      begin, end - 1),
          "code hook");
    impl_->watch_hooks.push_back(h);
    // Code in the range may already be translated without this hook, so it must be translated anew
    // to be seen.
    impl_->drop_translations(begin, end);
}

const std::vector<Store>& Machine::stores() const { return impl_->stores; }
const std::vector<Cp0Op>& Machine::cp0_ops() const { return impl_->cp0_ops; }
// Empties the records only; the watches stay in place and go on recording.
void Machine::clear_observations() {
    impl_->stores.clear();
    impl_->cp0_ops.clear();
}
uint64_t Machine::insns() const { return impl_->count; }

}  // namespace emu
