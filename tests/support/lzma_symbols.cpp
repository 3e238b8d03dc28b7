/*
 * Turns a chosen sequence of symbols into an LZMA stream and keeps the output a decoder would have
 * built from it. Each call codes its flags, length and distance with the probabilities for the
 * current state and position, then updates state, recent distances and output for the next call.
 * The bits must be coded in the order a decoder reads them, and before the output grows, since
 * position and contexts come from its size and last byte. Distances are not checked against the
 * output, so invalid streams can be made; finish() comes last.
 */
#include "lzma_symbols.h"

#include <array>
#include <bit>
#include <stdexcept>

namespace lzma_symbols {
namespace {

using Prob = std::uint16_t;
constexpr Prob prob_init = 1024;

class RangeEncoder {
public:
    // A 0 keeps the lower part of the range and a 1 the upper part, which raises low_. The
    // probability moves just as in a decoder, or the two would drift apart.
    void bit(Prob& p, unsigned b) {
        std::uint32_t bound = (range_ >> 11) * p;
        if (b == 0) {
            range_ = bound;
            p += (2048 - p) >> 5;
        } else {
            low_ += bound;
            range_ -= bound;
            p -= p >> 5;
        }
        normalize();
    }

    void direct_bit(unsigned b) {
        range_ >>= 1;
        if (b) low_ += range_;
        normalize();
    }

    template <std::size_t N>
    void tree(std::array<Prob, N>& probs, unsigned bits, unsigned sym, std::size_t base = 0) {
        unsigned m = 1;
        // Codes the highest bit first; m is the node index with a leading 1, as a decoder rebuilds
        // it.
        for (unsigned i = bits; i-- > 0;) {
            unsigned b = (sym >> i) & 1;
            bit(probs[base + m], b);
            m = (m << 1) | b;
        }
    }

    template <std::size_t N>
    void reverse_tree(std::array<Prob, N>& probs, unsigned bits, unsigned sym, std::size_t base = 0) {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; ++i) {
            unsigned b = (sym >> i) & 1;
            bit(probs[base + m], b);
            m = (m << 1) | b;
        }
    }

    // The first shift releases the held bytes and the other four write out low_ whole, so a
    // decoder's code ends at exactly 0. The buffer is moved out, so this is for one call at the
    // end.
    std::vector<std::uint8_t> flush() {
        for (int i = 0; i < 5; ++i) shift_low();
        return std::move(bytes_);
    }

private:
    void normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
    // Holds back 0xff bytes until it is known whether a carry reaches them.
    void shift_low() {
        // A top byte of 0xFF without a carry could still change, so it is only counted. Otherwise
        // the held bytes go out with the carry added: 12 FF FF with a carry becomes 13 00 00.
        if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            auto carry = static_cast<std::uint8_t>(low_ >> 32);
            std::uint8_t b = cache_;
            do {
                bytes_.push_back(static_cast<std::uint8_t>(b + carry));
                b = 0xFF;
            } while (--cache_size_ != 0);
            cache_ = static_cast<std::uint8_t>(low_ >> 24);
        }
        ++cache_size_;
        // Drops the top byte, now in cache_ or counted as a held 0xFF, and the carry bit already
        // used.
        low_ = (low_ & 0x00FFFFFF) << 8;
    }

    // Wider than the 32-bit range so that a carry shows up in bit 32.
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint8_t cache_ = 0;
    // Counts cache_ and the 0xFF bytes held after it. Starting at 1 with cache_ 0 makes the first
    // byte of a stream 0.
    std::uint64_t cache_size_ = 1;
    std::vector<std::uint8_t> bytes_;
};

struct LengthModel {
    Prob choice = prob_init, choice2 = prob_init;
    std::array<Prob, 16 * 8> low, mid;
    std::array<Prob, 256> high;
    LengthModel() { low.fill(prob_init), mid.fill(prob_init), high.fill(prob_init); }
};

}  // namespace

struct Encoder::Model {
    RangeEncoder rc;
    std::array<Prob, 12 * 16> is_match, is_rep0_long;
    std::array<Prob, 12> is_rep, is_rep_g0, is_rep_g1, is_rep_g2;
    std::array<Prob, 4 * 64> pos_slot;
    std::array<Prob, 1 + 114> spec_pos;
    std::array<Prob, 16> align;
    LengthModel len, rep_len;
    std::vector<std::array<Prob, 0x300>> literal;

    explicit Model(unsigned lc_lp) : literal(std::size_t{1} << lc_lp) {
        for (auto* a : {&is_rep, &is_rep_g0, &is_rep_g1, &is_rep_g2}) a->fill(prob_init);
        is_match.fill(prob_init), is_rep0_long.fill(prob_init);
        pos_slot.fill(prob_init), spec_pos.fill(prob_init), align.fill(prob_init);
        for (auto& l : literal) l.fill(prob_init);
    }
};

Encoder::Encoder(unsigned lc, unsigned lp, unsigned pb)
    : lc_(lc), lp_(lp), pb_(pb), m_(std::make_unique<Model>(lc + lp)) {
    // pb up to 4 keeps position states within the 16 that the tables have, and lc up to 8 keeps
    // the shift of the previous byte from going negative.
    if (lc > 8 || lp > 4 || pb > 4) throw std::invalid_argument("lzma_symbols: lc/lp/pb out of range");
}

// Defined here because unique_ptr needs the complete Model to delete it.
Encoder::~Encoder() = default;

void Encoder::literal(std::uint8_t byte) {
    const std::uint32_t pos = static_cast<std::uint32_t>(out_.size());
    m_->rc.bit(m_->is_match[state_ * 16 + (pos & ((1u << pb_) - 1))], 0);
    unsigned prev = out_.empty() ? 0 : out_.back();
    auto& probs = m_->literal[((pos & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_))];
    unsigned sym = 1;
    // The second test also keeps the match byte's index from falling before the start of the
    // output.
    if (state_ < 7 || rep_[0] > out_.size()) {
        // (a matched literal after an invalid match never reaches a decoder)
        for (int i = 7; i >= 0; --i) {
            unsigned b = (byte >> i) & 1;
            m_->rc.bit(probs[sym], b);
            sym = (sym << 1) | b;
        }
    } else {
        unsigned match_byte = out_[out_.size() - rep_[0]];
        bool same = true;
        for (int i = 7; i >= 0; --i) {
            unsigned b = (byte >> i) & 1;
            // The match byte picks the table only while all bits so far agree with it; after the
            // first difference the plain table serves.
            if (same) {
                unsigned match_bit = (match_byte >> i) & 1;
                m_->rc.bit(probs[0x100 * (1 + match_bit) + sym], b);
                same = b == match_bit;
            } else {
                m_->rc.bit(probs[sym], b);
            }
            sym = (sym << 1) | b;
        }
    }
    out_.push_back(byte);
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
}

void Encoder::encode_length(bool rep_coder, unsigned len) {
    if (len < 2 || len > 273) throw std::invalid_argument("lzma_symbols: length out of 2..273");
    auto& lm = rep_coder ? m_->rep_len : m_->len;
    // Taken from the output before the copy, so callers must encode the length before they call
    // copy().
    unsigned pos_state = static_cast<std::uint32_t>(out_.size()) & ((1u << pb_) - 1);
    // Length 20 gives 18, which is 16 or more, so it is coded as 2 in the high tree after two 1
    // bits.
    unsigned l = len - 2;
    if (l < 8) {
        m_->rc.bit(lm.choice, 0);
        m_->rc.tree(lm.low, 3, l, pos_state * 8);
    } else if (l < 16) {
        m_->rc.bit(lm.choice, 1);
        m_->rc.bit(lm.choice2, 0);
        m_->rc.tree(lm.mid, 3, l - 8, pos_state * 8);
    } else {
        m_->rc.bit(lm.choice, 1);
        m_->rc.bit(lm.choice2, 1);
        m_->rc.tree(lm.high, 8, l - 16);
    }
}

void Encoder::match(std::uint32_t distance, unsigned len) {
    const std::uint32_t pos = static_cast<std::uint32_t>(out_.size());
    m_->rc.bit(m_->is_match[state_ * 16 + (pos & ((1u << pb_) - 1))], 1);
    m_->rc.bit(m_->is_rep[state_], 0);
    encode_length(false, len);

    const std::uint32_t dist0 = distance - 1;  // the marker's 2^32 wraps to all ones
    const unsigned len_state = len - 2 < 3 ? len - 2 : 3;
    unsigned slot;
    if (dist0 < 4) {
        slot = dist0;
    } else {
        // The slot is made of the top bit's place and the bit below it. For dist0 100 the top bit
        // is 6 and the next is 1, so slot is 13, base 96 and reduced 4.
        unsigned top = 31 - std::countl_zero(dist0);
        slot = 2 * top + ((dist0 >> (top - 1)) & 1);
    }
    m_->rc.tree(m_->pos_slot, 6, slot, len_state * 64);
    if (slot >= 4) {
        unsigned footer = (slot >> 1) - 1;
        std::uint32_t base = (2 | (slot & 1)) << footer;
        std::uint32_t reduced = dist0 - base;
        if (slot < 14) {
            m_->rc.reverse_tree(m_->spec_pos, footer, reduced, base - slot);
        } else {
            // Sends the bits above the lowest four, highest first. For dist0 1000, base is 768 and
            // reduced 232: 14 goes out directly and 8 through align.
            for (unsigned i = footer - 4; i-- > 0;) m_->rc.direct_bit((reduced >> (i + 4)) & 1);
            m_->rc.reverse_tree(m_->align, 4, reduced & 15);
        }
    }
    // Leaves state, distances and output alone, so symbols added after a marker are coded as if it
    // were not there.
    if (dist0 == 0xFFFFFFFF) return;  // end marker: a decoder stops here
    rep_[3] = rep_[2], rep_[2] = rep_[1], rep_[1] = rep_[0], rep_[0] = distance;
    state_ = state_ < 7 ? 7 : 10;
    copy(distance, len);
}

void Encoder::rep(unsigned index, unsigned len) {
    if (index > 3) throw std::invalid_argument("lzma_symbols: repeat index out of 0..3");
    const std::uint32_t pos = static_cast<std::uint32_t>(out_.size());
    const unsigned pos_state = pos & ((1u << pb_) - 1);
    m_->rc.bit(m_->is_match[state_ * 16 + pos_state], 1);
    m_->rc.bit(m_->is_rep[state_], 1);
    if (index == 0) {
        m_->rc.bit(m_->is_rep_g0[state_], 0);
        m_->rc.bit(m_->is_rep0_long[state_ * 16 + pos_state], 1);
    } else {
        m_->rc.bit(m_->is_rep_g0[state_], 1);
        if (index == 1) {
            m_->rc.bit(m_->is_rep_g1[state_], 0);
        } else {
            m_->rc.bit(m_->is_rep_g1[state_], 1);
            m_->rc.bit(m_->is_rep_g2[state_], index == 3);
        }
        std::uint32_t d = rep_[index];
        // Shifts the more recent distances down one place, closing the gap: 10, 20, 30, 40 with
        // index 2 becomes 30, 10, 20, 40.
        for (unsigned i = index; i > 0; --i) rep_[i] = rep_[i - 1];
        rep_[0] = d;
    }
    encode_length(true, len);
    state_ = state_ < 7 ? 8 : 11;
    copy(rep_[0], len);
}

void Encoder::short_rep() {
    const std::uint32_t pos = static_cast<std::uint32_t>(out_.size());
    const unsigned pos_state = pos & ((1u << pb_) - 1);
    m_->rc.bit(m_->is_match[state_ * 16 + pos_state], 1);
    m_->rc.bit(m_->is_rep[state_], 1);
    m_->rc.bit(m_->is_rep_g0[state_], 0);
    // This 0 marks a single byte, so no length follows and the recent distances stay in place.
    m_->rc.bit(m_->is_rep0_long[state_ * 16 + pos_state], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(rep_[0], 1);
}

// Distance 0 wraps to the all-ones value in match(). The length is coded but adds no output.
void Encoder::end_marker(unsigned len) { match(0, len); }

void Encoder::copy(std::uint32_t distance, unsigned len) {
    // Tested anew for each byte because the output grows: after a lone A, distance 3 and length 4
    // give 0, 0, A, 0.
    for (unsigned i = 0; i < len; ++i)
        out_.push_back(distance <= out_.size() ? out_[out_.size() - distance] : 0);
}

// Adds no end marker; a stream that needs one must have had end_marker() called before.
std::vector<std::uint8_t> Encoder::finish() { return m_->rc.flush(); }

}  // namespace lzma_symbols
