// Running the cross tools: a private scratch directory and a child process
// started from an argument vector, never through a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brisolt {

// A fresh directory of its own under the system's temporary directory,
// removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs argv[0] (a full path) with `argv` in `cwd`, stdin from /dev/null and
// stdout and stderr into scratch files there. Throws std::runtime_error when
// the tool cannot be started, or ends with a non-zero status or a signal; the
// message then carries what it wrote to stderr (or stdout when stderr is
// empty).
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace brisolt
