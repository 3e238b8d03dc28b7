// Where the SDK's rules differ from the loader's, and how this adapter makes
// the loader's hold:
//  - The SDK refuses a first stream byte other than 0: the range coder is
//    started here from bytes 1..4, and the SDK is handed the stream after
//    its five start bytes with its start-up already done (needFlush 0).
//  - The SDK bounds distances by the header's dictionary size once that many
//    bytes exist: the dictionary size it sees is 0xFFFFFFFF, so checkDicSize
//    stays 0 and only the count produced bounds a distance. The output is the
//    dictionary (dic = output, no wrap: dicBufSize = expected size).
//  - After an end marker the SDK demands a zero code value: the marker is
//    recognised by remainLen == kMatchSpecLenStart and taken as decoded,
//    whatever the code. The SDK decodes the marker only when the byte of its
//    final normalisation exists, which is exactly the final check.
//  - Running out of input is "needs more input" to the SDK: a data error
//    here. Its look-ahead (LzmaDec_TryDummy) takes a symbol only when the
//    symbol and the normalisation after it fit in the input, so the outcome
//    of the input test and of the final check is the SDK's. But the rules
//    write a symbol whose own normalisations all find their byte, and make
//    none after its last bit: on that path the symbol the SDK held back is
//    looked at again, and written when only the normalisation after it is
//    missing (write_pending_symbol). The outcome stays a data error.
//  - An expected size of 0: the five start bytes must still exist; nothing
//    is decoded. The probabilities are set here, since the SDK would set them
//    only once it decodes a symbol.
//  - Finish mode "any": reaching the expected size ends decoding without
//    looking at the code value or for an end marker.
#include "decode.h"

#include "layout.h"

#include "LzmaDec.h"

static_assert(sizeof(CLzmaProb) == 4, "the workspace holds 32-bit probabilities (_LZMA_PROB32)");

namespace {

// LzmaDec.c's remainLen after an end marker (kMatchSpecLenStart there:
// kMatchMinLen + the low, mid and high length symbols).
constexpr unsigned sdk_remain_len_after_marker = 2 + 8 + 8 + 256;
constexpr unsigned range_coder_start_bytes = 5;
constexpr uint32_t prob_initial = 1024;

// LzmaDec.c's flat layout of the probability model: 12 states, 16 position
// states, 64 position slots of 4 length states, a length coder of two
// choices, 16 x 8 low and mid symbols and 256 high ones.
constexpr unsigned is_match = 0;
constexpr unsigned is_rep = is_match + 12 * 16;
constexpr unsigned is_rep_g0 = is_rep + 12;
constexpr unsigned is_rep_g1 = is_rep_g0 + 12;
constexpr unsigned is_rep_g2 = is_rep_g1 + 12;
constexpr unsigned is_rep0_long = is_rep_g2 + 12;
constexpr unsigned pos_slot = is_rep0_long + 12 * 16;
constexpr unsigned spec_pos = pos_slot + 4 * 64;
constexpr unsigned align = spec_pos + 128 - 14;
constexpr unsigned len_coder = align + 16;
constexpr unsigned len_choice2 = 1, len_low = 2, len_mid = len_low + 16 * 8;
constexpr unsigned len_high = len_mid + 16 * 8;
constexpr unsigned rep_len_coder = len_coder + len_high + 256;
constexpr unsigned literal = rep_len_coder + len_high + 256;
constexpr unsigned literal_size = 0x300;
static_assert(layout::workspace_entries(0) == literal + literal_size, "LzmaDec.c's layout");
constexpr uint32_t range_top = 1u << 24;

// The range decoder run dry over the input that is left: it decides bits as
// LzmaDec.c does but changes no probability, and notes a normalisation that
// finds no byte (then reads none and goes on to the symbol's end with
// whatever bits follow).
class dry_run {
public:
    dry_run(uint32_t range, uint32_t code, const uint8_t* in, const uint8_t* end)
        : range_(range), code_(code), in_(in), end_(end) {}

    unsigned bit(CLzmaProb prob) {
        normalize();
        const uint32_t bound = (range_ >> 11) * prob;
        if (code_ < bound) {
            range_ = bound;
            return 0;
        }
        range_ -= bound;
        code_ -= bound;
        return 1;
    }

    void direct_bit() {
        normalize();
        range_ >>= 1;
        code_ -= range_ & (((code_ - range_) >> 31) - 1);
    }

    // A tree of `bits` levels from probs[1]; a reversed one walks the same
    // entries.
    unsigned tree(const CLzmaProb* probs, unsigned bits) {
        unsigned i = 1;
        for (unsigned n = bits; n != 0; --n) i = 2 * i + bit(probs[i]);
        return i - (1u << bits);
    }

    bool ran_out() const { return ran_out_; }

private:
    void normalize() {
        if (range_ >= range_top) return;
        if (in_ == end_) {
            ran_out_ = true;
            return;
        }
        range_ <<= 8;
        code_ = code_ << 8 | *in_++;
    }

    uint32_t range_, code_;
    const uint8_t* in_;
    const uint8_t* end_;
    bool ran_out_ = false;
};

// Whether the symbol at the SDK's state `d` decodes from the bytes from `in`
// to `end` with every normalisation inside it finding its byte: the SDK's
// look-ahead without the normalisation after the symbol's last bit. The
// output is its own dictionary, never wrapped: dicPos is processedPos.
[[gnu::cold, gnu::noinline]] bool pending_symbol_fits(const CLzmaDec& d, const uint8_t* in,
                                                      const uint8_t* end) {
    dry_run rc(d.range, d.code, in, end);
    const CLzmaProb* probs = d.probs;
    const unsigned state = d.state;
    const unsigned pos_state = d.processedPos & ((1u << d.prop.pb) - 1);

    if (rc.bit(probs[is_match + (state << 4) + pos_state]) == 0) {
        const CLzmaProb* lit = probs + literal;
        if (d.processedPos != 0)
            lit += literal_size * (((d.processedPos & ((1u << d.prop.lp) - 1)) << d.prop.lc) +
                                   (d.dic[d.dicPos - 1] >> (8 - d.prop.lc)));
        // After a match, the byte at the last distance leads the tree until
        // a bit differs (offs 0 from then on, and from the start otherwise).
        unsigned match_byte = 0, offs = 0;
        if (state >= 7) match_byte = d.dic[d.dicPos - d.reps[0]], offs = 0x100;
        for (unsigned symbol = 1; symbol < 0x100;) {
            match_byte <<= 1;
            const unsigned match_bit = match_byte & offs;
            const unsigned b = rc.bit(lit[offs + match_bit + symbol]);
            symbol = 2 * symbol + b;
            offs &= b ? match_bit : ~match_bit;
        }
        return !rc.ran_out();
    }

    const bool new_distance = rc.bit(probs[is_rep + state]) == 0;
    const CLzmaProb* lengths = probs + len_coder;
    if (!new_distance) {
        lengths = probs + rep_len_coder;
        if (rc.bit(probs[is_rep_g0 + state]) == 0) {
            if (rc.bit(probs[is_rep0_long + (state << 4) + pos_state]) == 0)
                return !rc.ran_out();  // a short repeat
        } else if (rc.bit(probs[is_rep_g1 + state]) != 0) {
            rc.bit(probs[is_rep_g2 + state]);
        }
    }
    // Length: 8 low or 8 mid symbols per position state, or 256 high ones.
    unsigned len = 0, len_bits = 3, len_tree = len_low + (pos_state << 3);
    if (rc.bit(lengths[0]) != 0) {
        len = 8, len_tree = len_mid + (pos_state << 3);
        if (rc.bit(lengths[len_choice2]) != 0) len = 16, len_bits = 8, len_tree = len_high;
    }
    len += rc.tree(lengths + len_tree, len_bits);

    if (new_distance) {
        const unsigned slot = rc.tree(probs + pos_slot + ((len < 4 ? len : 3) << 6), 6);
        if (slot >= 4) {
            // The distance's low bits: a reversed tree of their own, or
            // direct bits and then the four aligned ones.
            unsigned footer_bits = (slot >> 1) - 1;
            const CLzmaProb* footer = probs + align;
            if (slot < 14) {
                footer = probs + spec_pos + ((2 | (slot & 1)) << footer_bits) - slot - 1;
            } else {
                for (footer_bits -= 4; footer_bits != 0; --footer_bits) rc.direct_bit();
                footer_bits = 4;
            }
            rc.tree(footer, footer_bits);
        }
    }
    return !rc.ran_out();
}

// The input ran out at the symbol the SDK holds back, with the input left
// in its tempBuf. When only the normalisation after that symbol lacks its
// byte, the rules write the symbol: the SDK decodes it, one symbol and no
// more (dicLimit one byte on), from those bytes and one byte of padding
// that only that normalisation reads. Its own tests still decide: a
// distance beyond the count produced, a short repeat at 0 or an end marker
// writes nothing. The rest of a match is copied up to the expected size.
[[gnu::cold, gnu::noinline]] void write_pending_symbol(CLzmaDec& d, SizeT expected_size) {
    const unsigned left = d.tempBufSize;
    if (!pending_symbol_fits(d, d.tempBuf, d.tempBuf + left)) return;

    Byte input[LZMA_REQUIRED_INPUT_MAX + 1];
    for (unsigned i = 0; i < left; ++i) input[i] = d.tempBuf[i];
    input[left] = 0;
    d.tempBufSize = 0;
    SizeT input_size = left + 1;
    ELzmaStatus status;
    const SRes res = LzmaDec_DecodeToDic(&d, d.dicPos + 1, input, &input_size, LZMA_FINISH_ANY,
                                         &status);
    if (res != SZ_OK || d.remainLen >= sdk_remain_len_after_marker) return;
    for (; d.remainLen != 0 && d.dicPos < expected_size; --d.remainLen, ++d.dicPos)
        d.dic[d.dicPos] = d.dic[d.dicPos - d.reps[0]];
}

// The decoding itself, on a state set up by hand: LzmaDec_Init and the
// allocation helpers would bring back the checks removed above. Leaves the
// SDK's state in `d` (d.dicPos counts the bytes produced) and, when it
// decoded, the count of stream bytes after the five start bytes that it
// used in `used`. Inline in both entry points, so that the loader keeps one
// copy.
[[gnu::always_inline]] inline decode_outcome run(const boot::decode_request& r, CLzmaDec& d,
                                                 SizeT& used) {
    const uint32_t entries = layout::workspace_entries(r.lc + r.lp);
    for (uint32_t i = 0; i < entries; ++i) r.workspace[i] = prob_initial;

    d.dicPos = 0;
    if (r.input_size < range_coder_start_bytes) return decode_outcome::data_error;

    d.prop.lc = r.lc;
    d.prop.lp = r.lp;
    d.prop.pb = r.pb;
    d.prop.dicSize = 0xFFFFFFFF;
    d.probs = r.workspace;
    d.numProbs = entries;
    d.dic = r.output;
    d.dicBufSize = r.expected_size;
    d.processedPos = 0;
    d.checkDicSize = 0;
    d.state = 0;
    d.reps[0] = d.reps[1] = d.reps[2] = d.reps[3] = 1;
    d.remainLen = 0;
    d.needFlush = 0;
    d.needInitState = 0;
    d.tempBufSize = 0;
    d.buf = nullptr;
    // The first byte is shifted out of the 32-bit code value unseen. Read
    // byte by byte, as the payload always is: the compiler would otherwise
    // merge these four into one unaligned word load.
    const volatile uint8_t* start = r.input;
    d.code = uint32_t{start[1]} << 24 | uint32_t{start[2]} << 16 | uint32_t{start[3]} << 8 |
             uint32_t{start[4]};
    d.range = 0xFFFFFFFF;

    used = r.input_size - range_coder_start_bytes;
    ELzmaStatus status;
    SRes res = LzmaDec_DecodeToDic(&d, r.expected_size, r.input + range_coder_start_bytes, &used,
                                   LZMA_FINISH_ANY, &status);

    if (res == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT) {
        write_pending_symbol(d, r.expected_size);
        return decode_outcome::data_error;
    }
    const bool decoded = d.remainLen == sdk_remain_len_after_marker ||
                         (res == SZ_OK && d.dicPos == r.expected_size);
    return decoded ? decode_outcome::decoded : decode_outcome::data_error;
}

}  // namespace

namespace boot {

decode_outcome lzma_decode(const decode_request& r, uint32_t* produced) {
    CLzmaDec d;
    SizeT used;
    const decode_outcome outcome = run(r, d, used);
    if (produced) *produced = static_cast<uint32_t>(d.dicPos);
    return outcome;
}

checked_decode lzma_decode_checking_end(const decode_request& r) {
    CLzmaDec d;
    SizeT used = 0;
    const decode_outcome outcome = run(r, d, used);
    checked_decode c{{outcome, static_cast<uint32_t>(d.dicPos)}, stream_end::beyond_size};
    if (outcome != decode_outcome::decoded || d.dicPos != r.expected_size) return c;

    // At the size the SDK has stopped between symbols, with no input held
    // back: its "end" mode there takes a code of 0 with nothing of a match
    // left, or else decodes the next symbol, which must be an end marker
    // that leaves the code 0.
    const Byte* rest = r.input + range_coder_start_bytes + used;
    SizeT rest_size = r.input_size - range_coder_start_bytes - used;
    ELzmaStatus status;
    const SRes res = LzmaDec_DecodeToDic(&d, r.expected_size, rest, &rest_size, LZMA_FINISH_END,
                                         &status);
    if (res != SZ_OK) return c;
    if (status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) c.end = stream_end::at_size;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) c.end = stream_end::marker_at_size;
    return c;
}

}  // namespace boot
