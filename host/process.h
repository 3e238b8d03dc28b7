// Processes of the host tools: a private scratch folder, and other programs
// run from an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::host {

// A fresh folder of its own under TMPDIR (or /tmp), removed with everything
// in it when the object goes.
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct RunOptions {
    std::filesystem::path cwd;     // empty: this process's
    std::vector<std::string> env;  // "NAME=VALUE" sets or replaces, "NAME" removes
};

struct ProgramResult {
    int status = 0;  // the exit status, or 128 + the signal, as a shell shows it
    int signal = 0;  // the signal that ended it, or 0
    std::string out, err;

    bool succeeded() const { return signal == 0 && status == 0; }
    std::string how() const;  // "exit status 1", "signal 15 (Terminated)"
};

// A program started with stdin from /dev/null and stdout and stderr into
// pipes. argv[0] is a path, or a name looked up in PATH. Its output is read
// by wait(), so a program that writes more than a pipe holds waits until
// then. Throws std::runtime_error when it cannot be started.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~Process();  // kills and reaps a program that was not waited for
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int signal) const;
    // Reads stdout and stderr to their ends, then reaps the program.
    ProgramResult wait();

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

inline ProgramResult run_program(const std::vector<std::string>& argv,
                                 const RunOptions& options = {}) {
    return Process(argv, options).wait();
}

// Runs a tool in `cwd`. Throws std::runtime_error when it cannot be started
// or ends with a non-zero status or a signal; the message then carries what
// it wrote to stderr (or to stdout when stderr is empty).
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace brisolt::host

namespace brisolt {
// The packer's tests and the benchmark know these by their first names.
using host::run_tool;
using host::TempDir;
}  // namespace brisolt
