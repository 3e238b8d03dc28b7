// link_image: the packer's link for the build's test images. Links the
// loader around a payload file from the given objects and libraries, as
// mkbootimg does, and writes the unstripped link and the raw image:
//   link_image --payload FILE --script FILE --elf FILE --bin FILE INPUT...
// Internal to the build (cmake/target.cmake runs it); users run mkbootimg.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "link.h"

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

}  // namespace

int main(int argc, char** argv) {
    // One way to fail: the build only asks whether the image was made.
    try {
        const Options o = parse_args(argc, argv);
        brisolt::LinkTools tools = brisolt::LinkTools::built_in();
        tools.linker_script = o.script;
        tools.inputs = o.inputs;
        // Both outputs go through temporaries: a build step that stops
        // half-way must leave no output that looks newer than its inputs.
        brisolt::host::OutputFile elf(o.elf), bin(o.bin);
        const brisolt::LinkedImage linked = brisolt::link_loader(brisolt::host::read_file(o.payload), tools);
        brisolt::host::write_outputs({{elf, linked.elf}, {bin, linked.raw}});
    } catch (const std::exception& e) {
        std::cerr << "link_image: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
