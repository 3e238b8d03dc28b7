// Test support for the host tools and their library: what is in a folder,
// special files to write to, and an unprivileged user to run a tool as.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace brisolt::test {

// The names in a folder, to show what a run added or left behind.
inline std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

}  // namespace brisolt::test
