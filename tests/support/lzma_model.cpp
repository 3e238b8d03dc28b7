/*
 * Decodes a raw LZMA stream symbol by symbol and reports why it stopped and how far it got. A
 * range decoder turns input bytes into bits, using adaptive probabilities picked by state,
 * position and earlier output, and decode() turns those bits into literals and copies from its own
 * output. Each modelled bit changes its probability and the range, so the order of the reads is
 * part of the format. Input that runs out travels as an internal exception, which becomes a stop
 * reason. ends_at_size() decodes once or twice to judge where a stream ends.
 */
#include "lzma_model.h"

#include <array>
#include <optional>

namespace lzma_model {
namespace {

struct InputExhausted {};

using Prob = std::uint16_t;
constexpr Prob prob_init = 1024;

class RangeDecoder {
public:
    explicit RangeDecoder(std::span<const std::uint8_t> in) : in_(in) {
        // Five bytes go through a 32-bit value, so the first is shifted out and has no effect.
        for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | next();
    }

    // p is the chance of a 0 in 2048ths. From 1024, a 0 moves it to 1056 and a 1 to 992. The
    // shifts stop at 31 and 2017, so neither bit value ever has an empty share of the range.
    unsigned bit(Prob& p) {
        normalize();
        std::uint32_t bound = (range_ >> 11) * p;
        if (code_ < bound) {
            range_ = bound;
            p += (2048 - p) >> 5;
            return 0;
        }
        range_ -= bound;
        code_ -= bound;
        p -= p >> 5;
        return 1;
    }

    unsigned direct_bit() {
        normalize();
        range_ >>= 1;
        if (code_ >= range_) {
            code_ -= range_;
            return 1;
        }
        return 0;
    }

    template <std::size_t N>
    unsigned tree(std::array<Prob, N>& probs, unsigned bits, std::size_t base = 0) {
        unsigned m = 1;
        // m is the node index with a leading 1: bits 1, 0, 1 take it to 3, 6 and 13, and 13 - 8
        // gives 5.
        for (unsigned i = 0; i < bits; ++i) m = (m << 1) | bit(probs[base + m]);
        return m - (1u << bits);
    }

    template <std::size_t N>
    unsigned reverse_tree(std::array<Prob, N>& probs, unsigned bits, std::size_t base = 0) {
        // m walks the nodes as in tree(), but the first bit read is the lowest of the result: 0,
        // 1, 1 gives 6.
        unsigned m = 1, sym = 0;
        for (unsigned i = 0; i < bits; ++i) {
            unsigned b = bit(probs[base + m]);
            m = (m << 1) | b;
            sym |= b << i;
        }
        return sym;
    }

    // Normalising waits for the next bit, so the last symbol can leave a byte still to be taken;
    // this tells that there is none.
    bool final_check_fails() const { return range_ < (1u << 24) && pos_ == in_.size(); }
    std::size_t consumed() const { return pos_; }
    std::uint32_t range() const { return range_; }
    std::uint32_t code() const { return code_; }

private:
    std::uint8_t next() {
        if (pos_ == in_.size()) throw InputExhausted{};
        return in_[pos_++];
    }
    void normalize() {
        // One byte is enough: a bit leaves at least 31 * 2^13 of a normalised range, and a shift
        // by 8 lifts that above 2^24.
        if (range_ < (1u << 24)) {
            range_ <<= 8;
            code_ = (code_ << 8) | next();
        }
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
};

struct LengthModel {
    Prob choice = prob_init, choice2 = prob_init;
    std::array<Prob, 16 * 8> low, mid;
    std::array<Prob, 256> high;
    LengthModel() { low.fill(prob_init), mid.fill(prob_init), high.fill(prob_init); }

    // Returns the length less 2: 0..7 from low, 8..15 from mid, 16..271 from high. Callers add the
    // 2 back. Only low and mid have a tree for each position state.
    unsigned decode(RangeDecoder& rc, unsigned pos_state) {
        if (rc.bit(choice) == 0) return rc.tree(low, 3, pos_state * 8);
        if (rc.bit(choice2) == 0) return 8 + rc.tree(mid, 3, pos_state * 8);
        return 16 + rc.tree(high, 8);
    }
};

struct Model {
    std::array<Prob, 12 * 16> is_match, is_rep0_long;
    std::array<Prob, 12> is_rep, is_rep_g0, is_rep_g1, is_rep_g2;
    std::array<Prob, 4 * 64> pos_slot;
    std::array<Prob, 1 + 114> spec_pos;  // index 0 unused, like the trees' root
    std::array<Prob, 16> align;
    LengthModel len, rep_len;
    std::vector<Prob> literal;

    // Each literal context has 0x300 probabilities: 0x100 for plain bits, then 0x100 for each
    // value of the match bit.
    explicit Model(unsigned lc_lp) : literal(std::size_t{0x300} << lc_lp, prob_init) {
        for (auto* a : {&is_rep, &is_rep_g0, &is_rep_g1, &is_rep_g2}) a->fill(prob_init);
        is_match.fill(prob_init), is_rep0_long.fill(prob_init);
        pos_slot.fill(prob_init), spec_pos.fill(prob_init), align.fill(prob_init);
    }
};

// The match distance, zero-based (1 less than the distance counted from the
// byte just before the current one).
std::uint32_t decode_distance(RangeDecoder& rc, Model& m, unsigned len) {
    // len is already less 2, so lengths 2, 3 and 4 have their own slot trees and all longer ones
    // share the last.
    unsigned len_state = len < 3 ? len : 3;
    unsigned slot = rc.tree(m.pos_slot, 6, len_state * 64);
    if (slot < 4) return slot;
    unsigned footer = (slot >> 1) - 1;
    // The slot gives the top two bits and the count of bits below them: slot 13 has footer 5 and
    // starts at 3 << 5 = 96.
    std::uint32_t dist = (2 | (slot & 1)) << footer;
    if (slot < 14) {
        // Reverse tree over spec_pos from dist - slot (root at +1).
        unsigned mi = 1, sym = 0;
        for (unsigned i = 0; i < footer; ++i) {
            unsigned b = rc.bit(m.spec_pos[dist - slot + mi]);
            mi = (mi << 1) | b;
            sym |= b << i;
        }
        return dist + sym;
    }
    // Slots from 14 up read their middle bits at even odds and only the lowest four through a
    // model. Slot 63 with all bits set gives 0xFFFFFFFF, the end marker.
    std::uint32_t direct = 0;
    for (unsigned i = 0; i < footer - 4; ++i) direct = (direct << 1) | rc.direct_bit();
    return dist + (direct << 4) + rc.reverse_tree(m.align, 4);
}

}  // namespace

Result decode(unsigned lc, unsigned lp, unsigned pb, std::span<const std::uint8_t> input,
              std::uint32_t expected_size) {
    Result r{};
    Model m(lc + lp);
    auto& out = r.output;
    // Held outside the try block because the constructor itself can throw, and the position, range
    // and code are still read after a later throw.
    std::optional<RangeDecoder> rc_holder;
    try {
        rc_holder.emplace(input);
    } catch (InputExhausted) {
        r.stop = Stop::input;
        r.consumed = input.size();
        return r;
    }
    RangeDecoder& rc = *rc_holder;

    const std::uint32_t pb_mask = (1u << pb) - 1, lp_mask = (1u << lp) - 1;
    unsigned state = 0;
    std::uint32_t rep[4] = {1, 1, 1, 1};
    auto produced = [&] { return static_cast<std::uint32_t>(out.size()); };
    auto copy = [&](std::uint32_t distance, unsigned len) {
        // Copies byte by byte, as a match may overlap its own output: distance 1 repeats the last
        // byte. Callers must have checked the distance against the count produced. What the size
        // limit cuts off stays in match_left.
        for (; len != 0 && produced() < expected_size; --len) out.push_back(out[out.size() - distance]);
        r.match_left = len;
    };

    try {
        // Stands unless a branch below replaces it; an expected size of 0 skips the loop and keeps
        // it.
        r.stop = Stop::size_reached;
        while (produced() < expected_size) {
            unsigned pos_state = produced() & pb_mask;
            if (rc.bit(m.is_match[state * 16 + pos_state]) == 0) {
                unsigned prev = out.empty() ? 0 : out.back();
                // The context joins the low lp bits of the position with the top lc bits of the
                // previous byte: with lc 3, lp 0 and previous byte 0x61 it is 3, so base is 0x900.
                std::size_t base = std::size_t{0x300} *
                                   (((produced() & lp_mask) << lc) + (prev >> (8 - lc)));
                unsigned sym = 1;
                if (state < 7) {
                    while (sym < 0x100) sym = (sym << 1) | rc.bit(m.literal[base + sym]);
                } else {
                    // A state of 7 or more means the last symbol was a copy, so rep[0] is within
                    // the output.
                    unsigned match_byte = out[out.size() - rep[0]];
                    while (sym < 0x100) {
                        unsigned match_bit = (match_byte >> 7) & 1;
                        match_byte <<= 1;
                        unsigned b = rc.bit(m.literal[base + 0x100 * (1 + match_bit) + sym]);
                        sym = (sym << 1) | b;
                        // After the first bit that differs, the match byte no longer helps and the
                        // remaining bits use the plain table.
                        if (b != match_bit) {
                            while (sym < 0x100) sym = (sym << 1) | rc.bit(m.literal[base + sym]);
                        }
                    }
                }
                out.push_back(static_cast<std::uint8_t>(sym));
                // States below 7 follow a literal. Repeated literals lead back to 0: 7 goes to 4,
                // 1, 0, and 10 to 4.
                state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
                continue;
            }
            if (rc.bit(m.is_rep[state]) == 0) {
                unsigned len = m.len.decode(rc, pos_state);
                std::uint32_t dist0 = decode_distance(rc, m, len);
                // Tested before the distance check, which would otherwise report the marker as a
                // bad distance.
                if (dist0 == 0xFFFFFFFF) {
                    r.stop = Stop::end_marker;
                    break;
                }
                if (std::uint64_t{dist0} + 1 > produced()) {
                    r.stop = Stop::distance;
                    break;
                }
                rep[3] = rep[2], rep[2] = rep[1], rep[1] = rep[0], rep[0] = dist0 + 1;
                state = state < 7 ? 7 : 10;
                copy(rep[0], len + 2);
                continue;
            }
            if (rc.bit(m.is_rep_g0[state]) == 0) {
                if (rc.bit(m.is_rep0_long[state * 16 + pos_state]) == 0) {
                    // Only an empty output can fail here: rep[0] is either the initial 1 or a
                    // distance that passed its check.
                    if (produced() == 0) {
                        r.stop = Stop::short_repeat;
                        break;
                    }
                    state = state < 7 ? 9 : 11;
                    copy(rep[0], 1);
                    continue;
                }
            } else {
                // Moves the chosen distance to the front and keeps the order of the rest: 10, 20,
                // 30, 40 with the third chosen becomes 30, 10, 20, 40.
                std::uint32_t d;
                if (rc.bit(m.is_rep_g1[state]) == 0) {
                    d = rep[1];
                } else {
                    if (rc.bit(m.is_rep_g2[state]) == 0) {
                        d = rep[2];
                    } else {
                        d = rep[3];
                        rep[3] = rep[2];
                    }
                    rep[2] = rep[1];
                }
                rep[1] = rep[0];
                rep[0] = d;
            }
            unsigned len = m.rep_len.decode(rc, pos_state);
            state = state < 7 ? 8 : 11;
            // Comes after the length is read, so input that ends inside the length is reported as
            // input, not distance.
            if (rep[0] > produced()) {
                r.stop = Stop::distance;
                break;
            }
            copy(rep[0], len + 2);
        }
        // Applies to decoded outcomes only, so a data error keeps its own reason.
        if (r.decoded() && rc.final_check_fails()) r.stop = Stop::final_check;
    } catch (InputExhausted) {
        r.stop = Stop::input;
    }
    r.consumed = rc.consumed();
    r.range = rc.range();
    r.code = rc.code();
    return r;
}

bool ends_at_size(unsigned lc, unsigned lp, unsigned pb, std::span<const std::uint8_t> input,
                  std::uint32_t expected_size) {
    // Its byte is there: the final check passed.
    auto normalised_code = [&](const Result& r) {
        // Does the pending normalisation on a copy of the code, leaving the result as it was.
        return r.range < (1u << 24) ? r.code << 8 | input[r.consumed] : r.code;
    };
    const Result at = decode(lc, lp, pb, input, expected_size);
    if (at.stop != Stop::size_reached || at.match_left != 0) return false;
    if (normalised_code(at) == 0) return true;
    // One byte more of room makes the loop read one more symbol, which must be the marker; any
    // other valid symbol would add output.
    const Result next = decode(lc, lp, pb, input, expected_size + 1);
    return next.stop == Stop::end_marker && next.output.size() == expected_size &&
           normalised_code(next) == 0;
}

const char* name(Stop s) {
    switch (s) {
    case Stop::size_reached: return "size reached";
    case Stop::end_marker: return "end marker";
    case Stop::input: return "input used up";
    case Stop::final_check: return "final check";
    case Stop::distance: return "distance";
    case Stop::short_repeat: return "short repeat at 0";
    }
    return "?";
}

}  // namespace lzma_model
