// Processes of the host tools: a private scratch folder, and other programs
// run from an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::host {

// Makes SIGINT, SIGTERM and SIGHUP (those not ignored when the program
// started, which stay ignored) clean up before they end the program: the
// running tool is stopped and reaped, the temporaries and scratch folders
// still registered in Leftovers are removed, and the program then ends by
// the same signal, so its exit status still says which. Call it first in
// main, before any other thread exists: the signals are blocked in every
// thread and taken by one that waits for them.
void clean_up_on_interruption();

// What an interruption must undo. An entry is added or dropped while the
// same object also covers the step it records (creating a temporary and
// adding it, renaming it and dropping it), so that the clean-up, which
// takes the same lock and keeps it to the end, never falls between the two.
class Leftovers {
public:
    Leftovers();
    void add_file(const std::filesystem::path& p);
    void drop_file(const std::filesystem::path& p);
    void add_folder(const std::filesystem::path& p);
    void drop_folder(const std::filesystem::path& p);
    void add_child(pid_t pid);
    void drop_child(pid_t pid);

private:
    std::unique_lock<std::mutex> lock_;
};

// A fresh folder of its own under TMPDIR (else the system's temporary
// folder), removed with everything in it when the object goes.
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
// then. After clean_up_on_interruption, it starts with the signal mask
// and actions this program started with. Throws std::runtime_error when it
// cannot be started.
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
