/*
 * Copies text byte by byte, so an existing carriage return is kept.
 */
#include "wire.h"

namespace brisolt::test {

std::string on_the_wire(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += '\r';
    }
    return out;
}

}  // namespace brisolt::test
