// What the loader's console puts on the UART for a text.
#pragma once

#include <string>
#include <string_view>

namespace brisolt::test {

// The bytes as the UART sends them: a carriage return after each line feed.
std::string on_the_wire(std::string_view text);

}  // namespace brisolt::test
