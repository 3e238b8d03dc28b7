// What the host tools' command lines share: the kind of error that means
// "wrong usage" and the reading of numbers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisolt::host {

// A command-line mistake, which the tools report with exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Walks a command line argument by argument:
//     for (ArgReader args(argc, argv); args.next();)
//         if (args.arg() == "--output") output = args.value();
class ArgReader {
public:
    ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool next() { return ++i_ < argc_; }
    std::string_view arg() const { return argv_[i_]; }
    // The current option's value, the argument after it.
    std::string value() {
        if (i_ + 1 >= argc_) throw UsageError(std::string(arg()) + " needs a value");
        return argv_[++i_];
    }
    // A value that names a file, which the empty string never does.
    std::string file_name() {
        const std::string option(arg());
        std::string v = value();
        if (v.empty()) throw UsageError(option + " needs a file name, not ''");
        return v;
    }

private:
    int argc_;
    char** argv_;
    int i_ = 0;
};

// Decimal, or hexadecimal with 0x; a leading zero does not make it octal,
// and nothing but digits is taken. Throws UsageError naming the option.
std::uint64_t parse_number(std::string_view option, std::string_view text, std::uint64_t min,
                           std::uint64_t max);

}  // namespace brisolt::host
