// The packer's payload validation on any file: verify_payload must accept
// exactly the payloads whose header passes the packer's checks and whose
// stream the reference model decodes to the header's full size and sees end
// there, and refuse every other one with std::runtime_error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lzma_model.h"
#include "payload.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "fuzz_payload: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file(data, data + size);
    std::uint64_t size_field = 0;
    for (std::size_t i = 13; i-- > 5 && size >= 13;) size_field = size_field << 8 | file[i];
    const bool header_ok = size >= 18 && file[0] < 225 && size_field >= 1 &&
                           size_field <= brisolt::payload_max_kernel_size;

    bool header_accepted = true;
    try {
        brisolt::check_payload(file);
    } catch (const std::runtime_error&) {
        header_accepted = false;
    }
    if (header_accepted != header_ok) finding("check_payload against the header rules");

    bool accepted = true;
    brisolt::PayloadInfo info{};
    try {
        info = brisolt::verify_payload(file);
    } catch (const std::runtime_error&) {
        accepted = false;
    }
    bool want = false;
    if (header_ok) {
        const unsigned p = file[0];
        want = lzma_model::ends_at_size(p % 9, p / 9 % 5, p / 45, std::span(file).subspan(13),
                                        static_cast<std::uint32_t>(size_field));
    }
    if (accepted != want) finding(accepted ? "accepted what the model does not decode in full, or not to its end"
                                           : "refused what the model decodes in full, to its end");
    if (accepted && (info.kernel_size != size_field || info.stream_size != size - 13 ||
                     info.lc != file[0] % 9u || info.lp != file[0] / 9u % 5 || info.pb != file[0] / 45u))
        finding("header fields");
    return 0;
}
