// console_write and uart_put_char of the MIPS build against the UART model:
// which words reach THR, and how every store is fenced by LSR polls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_image.h"

namespace {

using namespace console_test;

std::vector<uint32_t> stored_words(const emu::Machine& m) {
    std::vector<uint32_t> words;
    for (const auto& a : m.uart_log())
        if (a.write) words.push_back(a.value);
    return words;
}

// Every access is one 32-bit load of LSR or one 32-bit store to THR.
void expect_only_word_accesses(const emu::Machine& m) {
    for (const auto& a : m.uart_log()) {
        EXPECT_EQ(a.width, 4u) << "at instruction " << a.insn;
        EXPECT_EQ(a.offset, a.write ? emu::kUartThr : emu::kUartLsr) << "at instruction " << a.insn;
    }
}

struct WriteCase {
    const char* name;
    std::string bytes;
    int32_t length;
    uint32_t context;
    std::vector<uint32_t> stores;  // words stored to THR, in order
};

const WriteCase kWrites[] = {
    {"length_zero", "A", 0, 0, {}},
    {"length_negative", "A", -1, 0, {}},
    {"lone_nul", std::string(1, '\0'), 1, 0, {}},
    {"line_feed_then_carriage_return", "\n", 1, 0, {0x0A, 0x0D}},
    {"line_feed_inside", "a\nb", 3, 0, {0x61, 0x0A, 0x0D, 0x62}},
    {"carriage_return_unchanged", "\r\n", 2, 0, {0x0D, 0x0A, 0x0D}},
    {"two_line_feeds", "\n\n", 2, 0, {0x0A, 0x0D, 0x0A, 0x0D}},
    {"nul_then_byte", std::string("\0A", 2), 2, 0, {0x00, 0x41}},
    {"byte_then_nul", std::string("A\0", 2), 2, 0, {0x41, 0x00}},
    {"high_byte_sign_extended", "\xE9" "A", 2, 0, {0xFFFFFFE9, 0x41}},
    {"length_shorter_than_text", "abc", 2, 0, {0x61, 0x62}},
    {"context_ignored", "a\n", 2, 0x12345678, {0x61, 0x0A, 0x0D}},
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ConsoleWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ConsoleWrite, StoresTheseWords) {
    const WriteCase& c = GetParam();
    auto m = load_image();
    const uint32_t bytes = m->put_bytes(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    ASSERT_TRUE(call(*m, "console_write", {c.context, bytes, uint32_t(c.length)}).returned());

    EXPECT_EQ(stored_words(*m), c.stores);
    if (c.stores.empty()) {
        EXPECT_TRUE(m->uart_log().empty()) << "the UART was touched";
    } else {
        expect_only_word_accesses(*m);
        // The write returns only once the last byte has left the UART.
        ASSERT_FALSE(m->uart_log().empty());
        ASSERT_FALSE(m->uart_log().back().write);
        EXPECT_NE(m->uart_log().back().value & emu::kLsrTemt, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleWrite, testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// The holding register frees up (0x20) before the shift register has sent
// the byte (0x40): only the latter may let a byte through or end a call.
TEST(UartPutChar, WaitsForTransmitterEmptyAroundTheStore) {
    auto m = load_image();
    m->set_lsr_initial_busy(3);  // the firmware's last bytes still going out
    m->set_lsr_busy(5);
    ASSERT_TRUE(call(*m, "uart_put_char", {0x41}).returned());

    expect_only_word_accesses(*m);
    const auto& log = m->uart_log();
    std::string shape;
    for (const auto& a : log) shape += a.write ? 'W' : (a.value & emu::kLsrTemt) ? 'E' : 'b';
    EXPECT_EQ(shape, "bbbEWbbbbbE");
    for (const auto& a : log) {
        if (!a.write && !(a.value & emu::kLsrTemt)) {
            EXPECT_EQ(a.value, emu::kLsrThre);
        }
    }
    EXPECT_EQ(stored_words(*m), std::vector<uint32_t>{0x41});
}

TEST(ConsoleWrite, EveryStoreFollowsATransmitterEmptyPoll) {
    auto m = load_image();
    m->set_lsr_initial_busy(2);
    m->set_lsr_busy(4);
    const uint32_t text = m->put_string("ab\n");
    ASSERT_TRUE(call(*m, "console_write", {0, text, 3}).returned());

    expect_only_word_accesses(*m);
    const auto& log = m->uart_log();
    ASSERT_EQ(stored_words(*m), (std::vector<uint32_t>{0x61, 0x62, 0x0A, 0x0D}));
    for (size_t i = 0; i < log.size(); ++i) {
        if (!log[i].write) continue;
        ASSERT_GT(i, 0u);
        EXPECT_FALSE(log[i - 1].write) << "store " << i << " without a poll before it";
        EXPECT_NE(log[i - 1].value & emu::kLsrTemt, 0u) << "store " << i << " while the transmitter was busy";
        // All the busy polls after the store were waited out.
        size_t busy = 0;
        for (size_t j = i + 1; j < log.size() && !log[j].write && !(log[j].value & emu::kLsrTemt); ++j) ++busy;
        EXPECT_EQ(busy, 4u) << "after store " << i;
    }
    EXPECT_FALSE(log.back().write);
    EXPECT_NE(log.back().value & emu::kLsrTemt, 0u);
}

}  // namespace
