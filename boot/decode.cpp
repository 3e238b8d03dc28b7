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
//    here. Its look-ahead (LzmaDec_TryDummy) takes each symbol only when the
//    symbol and the following normalisation fit in the input, so the final
//    check after the last symbol and the input test coincide with the SDK's.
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

// The decoding itself, on a state set up by hand: LzmaDec_Init and the
// allocation helpers would bring back the checks removed above. Leaves the
// SDK's state in `d` (d.dicPos counts the bytes produced).
decode_outcome run(const boot::decode_request& r, CLzmaDec& d) {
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

    SizeT in_len = r.input_size - range_coder_start_bytes;
    ELzmaStatus status;
    SRes res = LzmaDec_DecodeToDic(&d, r.expected_size, r.input + range_coder_start_bytes, &in_len,
                                   LZMA_FINISH_ANY, &status);

    // "Needs more input" is the input test failing: it leaves the output short.
    const bool decoded = d.remainLen == sdk_remain_len_after_marker ||
                         (res == SZ_OK && d.dicPos == r.expected_size);
    return decoded ? decode_outcome::decoded : decode_outcome::data_error;
}

}  // namespace

namespace boot {

decode_result lzma_decode(const decode_request& r) {
    CLzmaDec d;
    const decode_outcome outcome = run(r, d);
    return {outcome, static_cast<uint32_t>(d.dicPos)};
}

}  // namespace boot
