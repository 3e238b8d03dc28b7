/*
 * Builds a payload as a 13-byte header plus a raw LZMA stream, and tests a finished one.
 * encode_payload checks the settings, writes the header, then appends the stream through one of
 * two encoders chosen by lc + lp. check_payload judges the length and header alone; verify_payload
 * calls it first, then decodes the stream into memory and, given a kernel, compares the bytes.
 * encode_payload does not verify its own output, so a caller who wants that passes the result to
 * verify_payload. Refusals go through fail() as std::runtime_error.
 */
#include "payload.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "LzmaEnc.h"
#include "decode.h"
#include "header.h"
#include "layout.h"

namespace brisolt {
namespace {

// Serves as the floor for an explicit dictionary and as the default for a smaller kernel;
// dict_field starts at the same value, 2^12.
constexpr std::uint32_t dict_min = 4096;
// liblzma's LZMA1 encoder allows lc + lp up to this; the format allows 12.
constexpr unsigned liblzma_lclp_max = 4;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("payload: " + what); }

// The match finder takes several times the dictionary in memory.
const std::string out_of_memory =
    "the encoder ran out of memory for its dictionary; a smaller --dict needs less";

// Reversible only with lc below 9 and lp below 5, which check_settings has ensured. lc 1, lp 2, pb
// 2 give (2 * 5 + 2) * 9 + 1 = 109; the largest, 8, 4, 4, give 224, so the cast loses nothing.
std::uint8_t properties_byte(const PayloadSettings& s) {
    return static_cast<std::uint8_t>((s.pb * 5 + s.lp) * 9 + s.lc);
}

// The dictionary field as LZMA-alone files carry it: rounded up to 2^n or
// 2^n + 2^(n-1). The loader ignores it; other decoders size a window by it.
std::uint32_t dict_field(std::uint32_t d) {
    // Tries 4096, 6144, 8192, 12288 and so on until one is at least d: 5000 gives 6144, 7000 gives
    // 8192. Above 2^31 + 2^30 no step fits in 32 bits, so the field becomes all ones.
    for (unsigned n = 12; n < 32; ++n) {
        if (d <= (1u << n)) return 1u << n;
        if (d <= (1u << n) + (1u << (n - 1))) return (1u << n) + (1u << (n - 1));
    }
    return 0xFFFFFFFFu;
}

// Lowest byte first; v is 64 bits wide so that shifts up to 56, for the 8-byte size field, stay
// defined.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void encode_liblzma(std::span<const std::uint8_t> kernel, const PayloadSettings& s,
                    std::uint32_t dict, std::vector<std::uint8_t>& out) {
    lzma_options_lzma opt;
    // The preset goes in first because it would overwrite the assignments below; a zero nice_len
    // or depth leaves its value standing.
    if (lzma_lzma_preset(&opt, s.preset | (s.extreme ? LZMA_PRESET_EXTREME : 0)))
        fail("preset " + std::to_string(s.preset) + " not supported by liblzma");
    opt.lc = s.lc;
    opt.lp = s.lp;
    opt.pb = s.pb;
    opt.dict_size = dict;
    if (s.nice_len) opt.nice_len = s.nice_len;
    if (s.depth) opt.depth = s.depth;
    opt.ext_flags = 0;  // no end marker: the header carries the size
    opt.ext_size_low = static_cast<std::uint32_t>(kernel.size());
    opt.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_ret r = lzma_raw_encoder(&strm, filters); r != LZMA_OK)
        fail(r == LZMA_MEM_ERROR ? out_of_memory
                                 : "liblzma refused the encoder settings (code " + std::to_string(r) + ")");
    // Once the encoder exists, a fail() or a throwing resize below still frees its memory.
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&strm, &lzma_end);

    const std::size_t start = out.size();
    // The stream goes after the header already in out. The room has slack for data that does not
    // compress: an 8000-byte kernel gets 8000 + 1000 + 4096 = 13096 bytes, and the loop grows it
    // if needed.
    out.resize(start + kernel.size() + kernel.size() / 8 + 4096);
    strm.next_in = kernel.data();
    strm.avail_in = kernel.size();
    strm.next_out = out.data() + start;
    strm.avail_out = out.size() - start;
    for (;;) {
        lzma_ret r = lzma_code(&strm, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK)
            fail(r == LZMA_MEM_ERROR ? out_of_memory
                                     : "liblzma failed while encoding (code " + std::to_string(r) + ")");
        if (strm.avail_out == 0) {
            // With no free byte left, the whole buffer counts as used. resize may move it, so
            // next_out has to be computed afresh.
            std::size_t used = out.size();
            out.resize(used * 2);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    }
    out.resize(out.size() - strm.avail_out);
}

// lc + lp above 4: the LZMA SDK's encoder, which takes lc up to 8 and lp up
// to 4 together.
void encode_sdk(std::span<const std::uint8_t> kernel, const PayloadSettings& s, std::uint32_t dict,
                std::vector<std::uint8_t>& out) {
    ISzAlloc alloc{[](void*, std::size_t n) { return std::malloc(n); },
                   [](void*, void* p) { std::free(p); }};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = static_cast<int>(s.preset);
    props.dictSize = dict;
    props.reduceSize = static_cast<UInt32>(kernel.size());
    props.lc = static_cast<int>(s.lc);
    props.lp = static_cast<int>(s.lp);
    props.pb = static_cast<int>(s.pb);
    // An explicit nice length wins; otherwise extreme asks for 273, the longest LZMA match, and -1
    // leaves the choice to the level.
    props.fb = s.nice_len ? static_cast<int>(s.nice_len) : (s.extreme ? 273 : -1);
    if (s.depth) props.mc = s.depth;
    props.writeEndMark = 0;
    props.numThreads = 1;

    const std::size_t start = out.size();
    // Goes in as the room available and comes back as the bytes written, which the final resize
    // uses. This buffer is not grown: a stream that does not fit makes LzmaEncode return an error.
    SizeT dest_len = kernel.size() + kernel.size() / 8 + 4096;
    out.resize(start + dest_len);
    // The SDK returns its own property bytes here, apart from the stream; they are dropped, as
    // encode_payload has already written the header.
    Byte props_encoded[LZMA_PROPS_SIZE];
    SizeT props_size = LZMA_PROPS_SIZE;
    SRes r = LzmaEncode(out.data() + start, &dest_len, kernel.data(), kernel.size(), &props,
                        props_encoded, &props_size, 0, nullptr, &alloc, &alloc);
    if (r != SZ_OK)
        fail(r == SZ_ERROR_MEM ? out_of_memory : "the LZMA SDK encoder failed (code " + std::to_string(r) + ")");
    out.resize(start + dest_len);
}

}  // namespace

// Zero passes for dict_size and nice_len, where it selects a default. The single limits come
// before the sum, so lc + lp cannot wrap around.
void check_settings(const PayloadSettings& s) {
    if (s.lc > 8) fail("lc " + std::to_string(s.lc) + " out of range 0..8");
    if (s.lp > 4) fail("lp " + std::to_string(s.lp) + " out of range 0..4");
    if (s.pb > 4) fail("pb " + std::to_string(s.pb) + " out of range 0..4");
    if (s.lc + s.lp > 12) fail("lc + lp is " + std::to_string(s.lc + s.lp) + ", at most 12");
    if (s.preset > 9) fail("preset " + std::to_string(s.preset) + " out of range 0..9");
    if (s.dict_size != 0 && s.dict_size < dict_min)
        fail("dictionary size " + std::to_string(s.dict_size) + " below 4096");
    if (s.nice_len != 0 && (s.nice_len < 2 || s.nice_len > 273))
        fail("nice length " + std::to_string(s.nice_len) + " out of range 2..273");
}

std::vector<std::uint8_t> encode_payload(std::span<const std::uint8_t> kernel,
                                         const PayloadSettings& s) {
    check_settings(s);
    if (kernel.empty()) fail("the kernel is empty");
    // This bound also keeps the 32-bit casts of the size, here and in both encoders, lossless.
    if (kernel.size() > payload_max_kernel_size)
        fail("the kernel has " + std::to_string(kernel.size()) + " bytes, more than the " +
             std::to_string(payload_max_kernel_size) + " that fit below the loader");

    // A 1000-byte kernel gets a 4096-byte dictionary, a 5000-byte one exactly 5000. The encoder is
    // given this value while the header states it rounded up, so a window sized by the header is
    // large enough.
    const std::uint32_t dict =
        s.dict_size ? s.dict_size : std::max(dict_min, static_cast<std::uint32_t>(kernel.size()));

    std::vector<std::uint8_t> out;
    out.push_back(properties_byte(s));
    put_le(out, dict_field(dict), 4);
    put_le(out, kernel.size(), 8);
    // The default lc 1 + lp 2 = 3 goes to liblzma; lc 3 + lp 2 = 5 goes to the SDK. Both append to
    // out and leave the header bytes alone.
    if (s.lc + s.lp <= liblzma_lclp_max)
        encode_liblzma(kernel, s, dict, out);
    else
        encode_sdk(kernel, s, dict, out);
    return out;
}

PayloadInfo check_payload(std::span<const std::uint8_t> p) {
    if (p.size() > payload_max_size)
        fail("the LZMA-alone file has " + std::to_string(p.size()) + " bytes, more than the " +
             std::to_string(payload_max_size) + " that the image can carry");
    if (p.size() < MIN_PAYLOAD_SIZE)
        fail("the LZMA-alone file has " + std::to_string(p.size()) +
             " bytes, fewer than its 13-byte header and the stream's 5 start bytes");

    const boot::header_result h = boot::read_header(p.data(), p.data() + p.size());
    // Joins both halves so that messages show the size the file states: a high half of 1 and a low
    // half of 4096 give 4294971392.
    const std::uint64_t size = std::uint64_t{h.size_high} << 32 | h.kernel_size;
    const std::string out_of_range = "uncompressed size " + std::to_string(size) +
                                     " out of range 1.." + std::to_string(payload_max_kernel_size);
    switch (h.outcome) {
    case header_outcome::bad_properties:
        fail("properties byte " + std::to_string(h.properties) + " is not below " +
             std::to_string(LZMA_PROPS_LIMIT));
    case header_outcome::bad_kernel_size:
        if (size == ~std::uint64_t{0})
            fail("the LZMA-alone file does not state its uncompressed size (all ones, as "
                 "xz --format=lzma writes it); the loader needs the real size: pack the raw "
                 "kernel with --kernel instead");
        fail(out_of_range);
    case header_outcome::read:
        // The loader drops the high half: it would boot a kernel of another size.
        if (h.size_high != 0) fail(out_of_range);
        break;
    }
    return {.lc = h.lc,
            .lp = h.lp,
            .pb = h.pb,
            .dict_size = h.dict_size,
            .kernel_size = h.kernel_size,
            .stream_size = h.stream.remaining};
}

PayloadInfo verify_payload(std::span<const std::uint8_t> p, std::span<const std::uint8_t> kernel) {
    const PayloadInfo info = check_payload(p);
    if (!kernel.empty() && kernel.size() != info.kernel_size)
        fail("the header states " + std::to_string(info.kernel_size) + " bytes, the kernel has " +
             std::to_string(kernel.size()));

    std::vector<std::uint32_t> workspace(layout::workspace_entries(info.lc + info.lp));
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(info.kernel_size);
    // The input starts past the header, and its length fits 32 bits because check_payload caps the
    // whole file at payload_max_size.
    const boot::decode_request request{
        .lc = info.lc,
        .lp = info.lp,
        .pb = info.pb,
        .workspace = workspace.data(),
        .input = p.data() + payload_header_size,
        .input_size = static_cast<std::uint32_t>(info.stream_size),
        .output = out.get(),
        .expected_size = info.kernel_size,
    };
    const boot::checked_decode decoded = boot::lzma_decode_checking_end(request);
    // The order matters: the byte count and end state are used only once the outcome says decoded,
    // and the buffer is compared only once it is known to be full.
    if (decoded.result.outcome != decode_outcome::decoded)
        fail("the LZMA stream does not decode to the " + std::to_string(info.kernel_size) +
             " bytes its header states; the loader would stop with \"data error\" (a damaged "
             "or cut stream, or a size field larger than the stream holds)");
    if (decoded.result.produced != info.kernel_size)
        fail("the LZMA stream ends with an end marker after " +
             std::to_string(decoded.result.produced) + " of the " +
             std::to_string(info.kernel_size) +
             " bytes its header states; the loader would start a partial kernel");
    // The loader stops at the size, whatever follows.
    if (decoded.end == boot::stream_end::beyond_size)
        fail("the LZMA stream holds more than the " + std::to_string(info.kernel_size) +
             " bytes its header states; the loader would start a kernel cut short");
    if (!kernel.empty()) {
        // The sizes were found equal above, so mismatch cannot run past out. The reported position
        // counts from 0: a first difference in the sixth byte prints 5.
        const auto diff = std::mismatch(kernel.begin(), kernel.end(), out.get());
        if (diff.first != kernel.end())
            fail("the encoded stream decodes to other bytes than the kernel (from byte " +
                 std::to_string(diff.first - kernel.begin()) + " on): an encoder fault");
    }
    return info;
}

}  // namespace brisolt
