// The emulated board: an MT7621-like MIPS32r2 little-endian core with RAM
// from physical 0 and the console UART, standing in for the board and its
// firmware in tests and in bootsim.
//
// Addresses in this API are processor addresses in the cached (0x80000000+)
// or uncached (0xA0000000+) segment; both reach the same RAM. Errors of the
// host side (bad file, address outside RAM, misuse) throw emu::Error; what
// the guest does wrong (unmapped access, bad UART register, exception) is a
// fault that ends the run and is reported in the RunResult.
//
// Typical use, a routine of a linked loader ELF:
//     emu::Machine m;
//     m.load_elf(path);                       // PT_LOAD segments at their addresses
//     uint32_t s = m.put_string("hello");     // scratch memory for arguments
//     m.call("console_write", {0, s, 5}).v0();
//     m.console_text();                       // "hello"
//
// A boot image, the way the firmware loads and enters it:
//     emu::Machine m;
//     auto img = m.load_boot_image(path);     // checked like the firmware does
//     emu::Registers r = emu::Machine::entry_registers(img.entry, a0, a1, a2, a3);
//     auto res = m.run(r, {.stop_at = {{0x80001000, emu::kLinkAddr}}});
#ifndef BRISOLT_EMU_MACHINE_H
#define BRISOLT_EMU_MACHINE_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "elf.h"
#include "layout.h"

namespace emu {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The board model's own: its address segments and where its UART sits
// (the harness tests check them against the loader's layout).
inline constexpr uint32_t kKseg0 = 0x80000000;       // cached segment
inline constexpr uint32_t kKseg1 = 0xA0000000;       // uncached segment
inline constexpr uint32_t kSegMask = 0x1FFFFFFF;      // segment address -> physical
inline constexpr uint32_t kUartPhys = 0x1E000C00;
inline constexpr uint32_t kUartBase = kKseg1 + kUartPhys;

// The loader's addresses, from its layout.
inline constexpr uint32_t kLoadAddr = KERNEL_LOAD_ADDR;   // where the firmware puts the image
inline constexpr uint32_t kLinkAddr = LOADER_LINK_ADDR;   // the loader's link address

// 16550 registers at a 4-byte stride, as offsets from the UART's base.
inline constexpr uint32_t kUartThr = 0x00;  // transmit holding register
inline constexpr uint32_t kUartLsr = 0x14;  // line status register
inline constexpr uint32_t kLsrThre = 0x20;  // holding register empty
inline constexpr uint32_t kLsrTemt = 0x40;  // transmitter (holding + shift) empty

inline constexpr uint32_t kHaltInsn = 0x1000ffff;  // b . (beq $zero, $zero, .)

// RAM not written by a load holds this word pattern (per physical address,
// so that a copy of untouched memory can be told from the original).
constexpr uint32_t fill_word(uint32_t phys) { return 0xA5A5A5A5u ^ (phys & ~3u); }

// General register numbers of o32.
enum Reg : unsigned {
    zero, at, v0, v1, a0, a1, a2, a3,
    t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7,
    t8, t9, k0, k1, gp, sp, fp, ra,
};

struct Registers {
    std::array<uint32_t, 32> gpr{};
    uint32_t hi = 0, lo = 0;
    uint32_t pc = 0;
    uint32_t status = 0;

    uint32_t& operator[](Reg r) { return gpr[r]; }
    uint32_t operator[](Reg r) const { return gpr[r]; }
    bool operator==(const Registers&) const = default;
};

// Status written before each run unless the caller sets another: kernel mode,
// interrupts off, BEV set, ERL/EXL clear. (The emulator's reset value has ERL.)
inline constexpr uint32_t kDefaultStatus = 0x00400000;

struct UartAccess {
    uint32_t offset;   // from the UART's base: 0x00 THR, 0x14 LSR
    unsigned width;    // bytes
    bool write;
    uint32_t value;    // stored value, or the value the read returned
    uint64_t insn;     // index of the accessing instruction in the machine's count
};

struct Fault {
    uint32_t pc;
    uint32_t address;  // the faulting data address, or 0
    std::string reason;
};

struct Store {
    uint32_t address;
    unsigned width;
    uint32_t value;
    uint64_t insn;     // instruction index (block-exact, see Machine::insns)
};

// A coprocessor 0 operation executed inside a watched code range: a CACHE,
// an MTC0, or one of the barriers that order them (SYNC, EHB). The emulator
// runs CACHE, SYNC and EHB as no-ops and reads some CP0 registers back as 0
// whatever was written (Count, Compare), so the record is all that shows them.
struct Cp0Op {
    enum Kind { cache, sync, ehb, mtc0 } kind;
    uint32_t pc;
    uint32_t op;       // CACHE: the op field (0x15, 0x10...); SYNC: stype; MTC0: register * 8 + select; EHB: 0
    uint32_t address;  // CACHE: effective address; MTC0: the value written; otherwise 0
    uint64_t insn;
};

// Stop when the PC reaches `address`, but only once code at or above
// `armed_above` has run (0: always). {0x80001000, kLinkAddr} is "the kernel
// was entered from the loader at its link address".
struct StopAt {
    uint32_t address;
    uint32_t armed_above = 0;
};

struct RunOptions {
    std::vector<StopAt> stop_at;
    uint64_t max_insns = 4'000'000'000;  // budget for this run
    bool stop_on_halt = true;            // a `b .` with a nop delay slot
};

enum class Ending { stopped, halted, budget, fault };
const char* to_string(Ending);

struct RunResult {
    Ending ending;
    uint32_t pc;            // stop address, halt loop, fault PC, or the block where the budget ran out
    std::optional<Fault> fault;
    Registers regs;         // at the stop (exact for stopped and halted)
    uint64_t insns;         // instructions executed in this run
};

struct CallResult {
    RunResult run;
    bool returned() const { return run.ending == Ending::stopped; }
    // v0 of a call that returned; throws emu::Error naming how it ended otherwise.
    uint32_t v0() const;
    uint32_t v1() const { return run.regs[Reg::v1]; }
};

struct CallOptions {
    uint64_t max_insns = 400'000'000;
    std::optional<uint32_t> stack_top;  // default: the harness's call stack near the top of RAM
    std::optional<Registers> base;      // other registers (s0..s7, gp...) to start with
};

// What load_boot_image found in the file (after the checks).
struct BootImage {
    uint32_t entry;      // e_entry, or the same offset into the segment at the link address
    uint32_t address;    // where the segment was placed
    uint32_t file_size;  // p_filesz
    uint32_t mem_size;   // p_memsz
    brisolt::elf::Symbols symbols;  // .symtab, if present
};

class Machine {
public:
    explicit Machine(uint32_t ram_mib = 128);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    uint32_t ram_size() const;

    // --- loading; RAM starts filled with fill_word() ---------------------
    // A boot image file, checked as the firmware would: ELF32, little-endian,
    // MIPS, executable, one PT_LOAD, every offset and size inside the file,
    // the segment inside RAM; of the file it reads only the headers, the
    // segment and the symbol table. at_link places the segment at kLinkAddr instead.
    // Throws emu::Error "FILE: reason" on a malformed file.
    BootImage load_boot_image(const std::filesystem::path& file, bool at_link = false);
    // Every PT_LOAD segment of a linked ELF at its own address (p_vaddr); the
    // symbols of its .symtab become available through symbol().
    BootImage load_elf(const std::filesystem::path& file);
    void load_raw(const std::filesystem::path& file, uint32_t address);
    void load_bytes(uint32_t address, std::span<const uint8_t> bytes);

    // Symbols of the ELFs loaded so far.
    uint32_t symbol(std::string_view name) const;  // throws if absent
    std::optional<uint32_t> find_symbol(std::string_view name) const;

    // --- memory -----------------------------------------------------------
    void write(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> read(uint32_t address, uint32_t size) const;
    void write32(uint32_t address, uint32_t value);
    uint32_t read32(uint32_t address) const;
    void write_string(uint32_t address, std::string_view text);  // adds the NUL
    std::string read_string(uint32_t address, uint32_t max = 4096) const;
    void fill(uint32_t address, uint32_t size, uint8_t byte);
    // Scratch memory for call arguments (strings, buffers), 8-byte aligned,
    // in the top 8 MiB of RAM, away from every loader address.
    uint32_t alloc(uint32_t size);
    uint32_t put_bytes(std::span<const uint8_t> bytes);
    uint32_t put_string(std::string_view text);  // NUL added
    void reset_scratch();

    // --- running ------------------------------------------------------------
    // Registers as the firmware leaves them: pc = entry, a0..a3 given, the rest 0,
    // Status = kDefaultStatus.
    static Registers entry_registers(uint32_t entry, uint32_t a0 = 0, uint32_t a1 = 0,
                                     uint32_t a2 = 0, uint32_t a3 = 0);
    RunResult run(const Registers& start, const RunOptions& options);
    // Goes on from where the last run stopped (Ending::stopped only), with the
    // registers recorded at the stop.
    RunResult resume(const RunOptions& options);

    // Calls a function with the o32 convention: a0..a3, then the stack above
    // the 16-byte save area; ra = a return pad, stop when it is reached.
    CallResult call(uint32_t function, std::initializer_list<uint32_t> args,
                    const CallOptions& options = {});
    CallResult call(uint32_t function, std::span<const uint32_t> args,
                    const CallOptions& options = {});
    CallResult call(std::string_view function, std::initializer_list<uint32_t> args,
                    const CallOptions& options = {});
    uint32_t return_pad() const;

    // --- the console UART -------------------------------------------------
    // Polls of LSR that show THRE without TEMT after each byte written to THR.
    void set_lsr_busy(unsigned polls);
    // Polls that show busy before the first byte (a transmitter still sending).
    void set_lsr_initial_busy(unsigned polls);
    const std::vector<UartAccess>& uart_log() const;
    std::string console_text() const;  // bytes written to THR, as sent (CRs kept)
    void clear_uart();

    // --- observations (install before running) ------------------------------
    void watch_stores(uint32_t begin, uint32_t end);       // [begin, end)
    void watch_cp0_ops(uint32_t begin, uint32_t end);      // code range [begin, end)
    const std::vector<Store>& stores() const;
    const std::vector<Cp0Op>& cp0_ops() const;
    void clear_observations();
    // Instructions executed since construction (counted per translated block,
    // corrected at stops, so exact for stopped and halted runs).
    uint64_t insns() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Physical address of a cached or uncached segment address; throws otherwise.
uint32_t physical(uint32_t address);

}  // namespace emu

#endif
