// A small LZMA encoder of chosen symbol sequences, for streams that real
// encoders never write (distances at and past the count produced, repeats
// first, end markers anywhere). Test code only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lzma_symbols {

class Encoder {
public:
    Encoder(unsigned lc, unsigned lp, unsigned pb);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    void literal(std::uint8_t byte);
    // distance counts 1 for the byte just before the current one; len 2..273.
    void match(std::uint32_t distance, unsigned len);
    // index 0..3 of the four most recent distances; len 2..273.
    void rep(unsigned index, unsigned len);
    void short_rep();
    void end_marker(unsigned len = 2);

    // The stream: range coder flushed in full (five bytes).
    std::vector<std::uint8_t> finish();

    // What a decoder produces for the symbols so far, as long as each was
    // valid; bytes an invalid symbol would copy are filled with zeros.
    const std::vector<std::uint8_t>& expected() const { return out_; }
    // The four most recent distances, most recent first.
    const std::uint32_t* reps() const { return rep_; }

private:
    struct Model;
    void copy(std::uint32_t distance, unsigned len);
    void encode_length(bool rep_coder, unsigned len);

    unsigned lc_, lp_, pb_;
    std::unique_ptr<Model> m_;
    unsigned state_ = 0;
    std::uint32_t rep_[4] = {1, 1, 1, 1};
    std::vector<std::uint8_t> out_;
};

}  // namespace lzma_symbols
