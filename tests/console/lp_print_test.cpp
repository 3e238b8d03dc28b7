// console_print and lp_Print of the MIPS build: for a format and its argument
// words, the exact calls of console_write, what reaches the wire, and the
// fatal path.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "console_image.h"
#include "wire.h"

namespace {

using namespace console_test;
using namespace std::string_literals;

const std::string kEnd = "\0"s;  // the end-of-format write: one NUL
const std::string kFatal = "fatal error in lp_Print!";

// A word, or the address of a string the test places in memory.
using Arg = std::variant<uint32_t, std::string>;

struct PrintCase {
    const char* name;
    std::string format;
    std::vector<Arg> args;
    std::vector<std::string> calls;  // bytes of each console_write call; a fatal case ends in kFatal
};

std::string x(size_t n, char c) { return std::string(n, c); }

const PrintCase kCases[] = {
    {"start_message", "Starting kernel at %08x...\n\n", {0x80001000u},
     {"Starting kernel at ", "80001000", "...\n\n", kEnd}},
    {"plain_text", "done!\n", {}, {"done!\n", kEnd}},
    {"empty_format", "", {}, {"", kEnd}},
    {"decimal", "%d", {123u}, {"", "123", "", kEnd}},
    {"decimal_negative", "%d", {uint32_t(-123)}, {"", "-123", "", kEnd}},
    {"decimal_width", "[%5d]", {uint32_t(-123)}, {"[", " -123", "]", kEnd}},
    {"decimal_left", "[%-5d]", {uint32_t(-123)}, {"[", "-123 ", "]", kEnd}},
    {"decimal_zero_fill", "[%05d]", {uint32_t(-123)}, {"[", "-0123", "]", kEnd}},
    {"decimal_left_beats_zero", "[%-05d]", {uint32_t(-123)}, {"[", "-123 ", "]", kEnd}},
    {"decimal_most_negative", "%D", {0x80000000u}, {"", "-2147483648", "", kEnd}},
    {"unsigned_most_negative", "%u", {0x80000000u}, {"", "2147483648", "", kEnd}},
    {"unsigned_both_letters", "%u %U", {0xFFFFFFFFu, 0xFFFFFFFFu},
     {"", "4294967295", " ", "4294967295", "", kEnd}},
    {"hex", "%x %X %08X", {0x7bu, 0x7bu, 0x7bu}, {"", "7b", " ", "7B", " ", "0000007B", "", kEnd}},
    {"hex_left", "[%-8x]", {0x7bu}, {"[", "7b      ", "]", kEnd}},
    {"binary_octal", "%b %o %O", {5u, 8u, 8u}, {"", "101", " ", "10", " ", "10", "", kEnd}},
    {"char_low_byte", "%c", {0x141u}, {"", "A", "", kEnd}},
    {"char_widths", "[%3c][%-3c][%03c]", {0x41u, 0x41u, 0x41u},
     {"[", "  A", "][", "A  ", "][", "  A", "]", kEnd}},
    {"char_nul", "%c", {0u}, {"", "\0"s, "", kEnd}},
    {"char_nul_width", "%3c", {0u}, {"", "  \0"s, "", kEnd}},
    {"string", "%s", {"abc"s}, {"", "abc", "", kEnd}},
    {"string_widths", "[%5s][%-5s][%05s]", {"abc"s, "abc"s, "abc"s},
     {"[", "  abc", "][", "abc  ", "][", "  abc", "]", kEnd}},
    {"string_not_cut", "[%2s]", {"abcdef"s}, {"[", "abcdef", "]", kEnd}},
    {"string_empty", "[%s]", {""s}, {"[", "", "]", kEnd}},
    {"string_null", "[%s][%8s]", {0u, 0u}, {"[", "(null)", "][", "  (null)", "]", kEnd}},
    {"percent", "%%", {}, {"", "%", "", kEnd}},
    {"percent_with_flags", "[%-05%]", {}, {"[", "%", "]", kEnd}},
    {"unknown_takes_no_argument", "%q%d", {7u}, {"", "q", "", "7", "", kEnd}},
    {"high_byte_conversion", "%\xE9%d", {7u}, {"", "\xE9", "", "7", "", kEnd}},
    {"length_letter", "%ld", {5u}, {"", "5", "", kEnd}},
    {"second_length_letter", "%lld", {5u}, {"", "l", "d", kEnd}},
    {"length_letter_out_of_order", "%-l5d", {5u}, {"", "l", "5d", kEnd}},
    {"precision_ignored", "%.3d [%5.2x]", {5u, 0xabu}, {"", "5", " [", "   ab", "]", kEnd}},
    {"precision_of_several_digits", "[%.10d][%8.12x]", {5u, 0xabu}, {"[", "5", "][", "      ab", "]", kEnd}},
    {"second_dot", "%..x", {0xabu}, {"", ".", "x", kEnd}},
    {"zero_then_minus", "%0-5d", {3u}, {"", "-", "5d", kEnd}},
    {"minus_after_width", "%5-d", {3u}, {"", "-", "d", kEnd}},
    {"zero_flag_then_width_zero", "%00d|%007d", {5u, 5u}, {"", "5", "|", "0000005", "", kEnd}},
    {"cut_short_percent", "abc%", {}, {"abc", "", kEnd}},
    {"cut_short_flags", "abc%-0", {}, {"abc", "", kEnd}},
    {"cut_short_width", "abc%5", {}, {"abc", "", kEnd}},
    {"cut_short_dot", "abc%.", {}, {"abc", "", kEnd}},
    // Words past a0..a3 come from the caller's stack: all must read as one run.
    {"arguments_past_the_registers", "%d %d %d %d %d %d", {1u, 2u, 3u, 4u, 5u, 6u},
     {"", "1", " ", "2", " ", "3", " ", "4", " ", "5", " ", "6", "", kEnd}},
    {"field_256", "%256d", {1u}, {"", x(255, ' ') + "1", "", kEnd}},
    {"char_256", "%-256c", {0x41u}, {"", "A" + x(255, ' '), "", kEnd}},
    {"string_256", "%s", {x(256, 's')}, {"", x(256, 's'), "", kEnd}},
    {"run_256", x(256, 'x'), {}, {x(256, 'x'), kEnd}},
    {"limit_per_run", x(200, 'a') + "%%" + x(200, 'b'), {}, {x(200, 'a'), "%", x(200, 'b'), kEnd}},
    // A width past the limit stays past it however many digits follow; an
    // unknown conversion still ignores it.
    {"huge_width_ignored_when_unknown", "%99999999999%", {}, {"", "%", "", kEnd}},

    {"fatal_field_257", "%257d", {1u}, {"", kFatal}},
    {"fatal_char_257", "%-257c", {0x41u}, {"", kFatal}},
    {"fatal_string_257", "%s", {x(257, 's')}, {"", kFatal}},
    {"fatal_string_width_257", "%257s", {"abc"s}, {"", kFatal}},
    {"fatal_run_257", x(257, 'x'), {}, {kFatal}},
    {"fatal_later_run", "%d" + x(257, 'y'), {1u}, {"", "1", kFatal}},
    // 2^32 + 1 would wrap to a width of 1 in 32 bits.
    {"fatal_width_wrapping", "%4294967297d", {1u}, {"", kFatal}},
    {"fatal_width_past_int32", "%2147483648c", {0x41u}, {"", kFatal}},
};

// What console_write puts on the wire for these calls.
std::string wire(const std::vector<std::string>& calls) {
    std::string text;
    for (const auto& c : calls)
        if (c != kEnd) text += c;
    return brisolt::test::on_the_wire(text);
}

std::vector<uint32_t> place(emu::Machine& m, const std::vector<Arg>& args) {
    std::vector<uint32_t> words;
    for (const auto& a : args)
        words.push_back(std::holds_alternative<uint32_t>(a) ? std::get<uint32_t>(a)
                                                            : m.put_string(std::get<std::string>(a)));
    return words;
}

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kFieldSize = 256;

// Where lp_Print's field buffer lies, as an offset from the stack pointer
// console_print is entered with. Frames have a fixed size, and every field
// goes to the sink from the buffer's first byte, so a returning call with one
// field shows it for any compilation of the console.
uint32_t field_buffer_offset() {
    static const uint32_t offset = [] {
        auto m = load_image();
        const Traced t = call(*m, "console_print", {m->put_string("%d"), 7u}, true);
        if (!t.returned() || t.calls.size() != 4 || t.calls[1].bytes != "7")
            throw std::runtime_error("console_print(\"%d\", 7): " + std::to_string(t.calls.size()) +
                                     " sink calls, " + emu::to_string(t.end.ending));
        return t.calls[1].address - t.entry_sp;
    }();
    return offset;
}

class ConsolePrint : public testing::TestWithParam<PrintCase> {};

TEST_P(ConsolePrint, CallsTheSinkOncePerPiece) {
    const PrintCase& c = GetParam();
    auto m = load_image();
    std::vector<uint32_t> args{m->put_string(c.format)};
    for (uint32_t w : place(*m, c.args)) args.push_back(w);
    m->watch_stores(0x80000000u, 0x80000000u + m->ram_size());

    const Traced t = call(*m, "console_print", args, true);

    std::vector<std::string> calls;
    for (const auto& call : t.calls) {
        EXPECT_EQ(call.context, 0u);
        ASSERT_GE(call.length, 0);
        calls.push_back(call.bytes);
    }
    EXPECT_EQ(calls, c.calls);

    const bool fatal = !c.calls.empty() && c.calls.back() == kFatal;
    if (fatal) {
        EXPECT_EQ(t.end.ending, emu::Ending::halted) << emu::to_string(t.end.ending);
        // The over-long piece is refused before any byte of it is built:
        // nothing stored into the field buffer since the sink's previous call
        // (the run before it). The parser's own locals lie elsewhere in the
        // frame and may be stored at will.
        const uint64_t since = t.calls.size() >= 2 ? t.calls[t.calls.size() - 2].insn : 0;
        const uint32_t field = t.entry_sp + field_buffer_offset();
        for (const auto& s : m->stores()) {
            if (s.insn > since && s.address + s.width > field && s.address < field + kFieldSize) {
                ADD_FAILURE() << s.width << "-byte store at field buffer + " << int32_t(s.address - field);
            }
        }
        // Nothing reaches the wire after the message.
        EXPECT_EQ(m->console_text(), wire(c.calls));
    } else {
        EXPECT_TRUE(t.returned()) << emu::to_string(t.end.ending);
        EXPECT_EQ(m->console_text(), wire(c.calls));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsolePrint, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs and unknown conversion characters go out straight from the format,
// fields from a buffer in lp_Print's own frame, the end write and the fatal
// message from the string area.
TEST(LpPrint, PassesRunsFromTheFormatAndFieldsFromItsFrame) {
    auto m = load_image();
    const std::string format = "ab%5dcd%q";
    const uint32_t f = m->put_string(format);
    const uint32_t words = m->put_bytes(std::vector<uint8_t>{42, 0, 0, 0});
    const Traced t = call(*m, "lp_Print", {f, words}, true);
    ASSERT_TRUE(t.returned());
    ASSERT_EQ(t.calls.size(), 6u);
    EXPECT_EQ(t.calls[0].address, f);
    EXPECT_EQ(t.calls[1].bytes, "   42");
    EXPECT_EQ(t.calls[2].address, f + 5);
    EXPECT_EQ(t.calls[3].address, f + 8);
    EXPECT_EQ(t.calls[4].address, f + 9);
    EXPECT_EQ(t.calls[5].address, m->symbol("msg_empty"));

    // The field lies below the stack pointer the call was entered with.
    const uint32_t sp = t.end.regs[emu::sp];
    EXPECT_LT(t.calls[1].address, sp);
    EXPECT_GE(t.calls[1].address, sp - 1024);

    const uint32_t long_run = m->put_string(x(257, 'x'));
    const Traced fatal = call(*m, "lp_Print", {long_run, words}, true);
    ASSERT_EQ(fatal.calls.size(), 1u);
    EXPECT_EQ(fatal.calls[0].address, m->symbol("msg_lp_print_fatal"));
    EXPECT_EQ(fatal.calls[0].length, 24);
}

// The image's stand-in boot_main prints every text through console_print as
// compiled C++ calls it, the load address as the one argument word.
TEST(ConsolePrint, BootPrintsEveryTextOnTheWire) {
    auto m = load_image();
    const auto r = m->run(emu::Machine::entry_registers(m->symbol("startup")), {.stop_at = {}, .max_insns = kBudget});
    ASSERT_EQ(r.ending, emu::Ending::halted) << emu::to_string(r.ending);
    EXPECT_EQ(m->console_text(), wire({"\n\nBrisolt kernel loader for MIPS based SoC\n",
                                       "Boot loader for MT7621 boards: decompresses an LZMA kernel to "
                                       "0x80001000 and starts it\n",
                                       "Decompressing kernel... ", "done!\n",
                                       "Starting kernel at 80001000...\n\n", "Decompressing kernel... ",
                                       "failed, ", "data error!\n", "Incorrect LZMA stream properties!\n",
                                       "Incorrect kernel size!\n", "\nSystem halted!\n"}));
}

}  // namespace
