// link_image: the packer's link for the build's test images. Links the
// loader around a payload file from the given objects and libraries, as
// mkbootimg does, and writes the unstripped link and the raw image:
//   link_image --payload FILE --script FILE --elf FILE --bin FILE INPUT...
// Internal to the build (cmake/target.cmake runs it); users run mkbootimg.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string payload, script, elf, bin;
    std::vector<std::string> inputs;
};

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string* slot = arg == "--payload" ? &o.payload
                          : arg == "--script"  ? &o.script
                          : arg == "--elf"     ? &o.elf
                          : arg == "--bin"     ? &o.bin
                                               : nullptr;
        if (!slot) {
            if (arg.starts_with("--"))
                throw std::runtime_error("unknown option '" + std::string(arg) + "'");
            o.inputs.emplace_back(arg);
        } else if (i + 1 >= argc) {
            throw std::runtime_error(std::string(arg) + " needs a value");
        } else {
            *slot = argv[++i];
        }
    }
    if (o.payload.empty() || o.script.empty() || o.elf.empty() || o.bin.empty() || o.inputs.empty())
        throw std::runtime_error(
            "usage: link_image --payload FILE --script FILE --elf FILE --bin FILE INPUT...");
    return o;
}

std::vector<std::uint8_t> read_payload(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out.flush()) throw std::runtime_error(path.string() + ": cannot write");
}

// Both outputs under temporary names first: a build step that stops half-way
// must leave no output that looks newer than its inputs.
void write_outputs(const Options& o, const brisolt::LinkedImage& linked) {
    const fs::path elf = o.elf + ".tmp", bin = o.bin + ".tmp";
    try {
        write_file(elf, linked.elf);
        write_file(bin, linked.raw);
    } catch (...) {
        std::error_code ec;
        fs::remove(elf, ec);
        fs::remove(bin, ec);
        throw;
    }
    fs::rename(elf, o.elf);
    fs::rename(bin, o.bin);
}

}  // namespace

int main(int argc, char** argv) {
    // One way to fail: the build only asks whether the image was made.
    try {
        const Options o = parse_args(argc, argv);
        brisolt::LinkTools tools = brisolt::LinkTools::built_in();
        tools.linker_script = o.script;
        tools.inputs = o.inputs;
        write_outputs(o, brisolt::link_loader(read_payload(o.payload), tools));
    } catch (const std::exception& e) {
        std::cerr << "link_image: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
