/*
 * Runs a command-line tool to completion and turns its failure into an exception that carries the
 * tool's own output. run_tool redirects the child's streams, spawns it, waits, and reads the
 * captured files back only when it failed. The files are named after the tool, so a second run of
 * it in the same directory overwrites them. TempDir can supply that directory and must then
 * outlive the call.
 */
#include "process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace brisolt {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so templ holds the real name afterwards.
    if (!mkdtemp(templ.data()))
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a temporary directory in " +
                                    fs::temp_directory_path().string());
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;  // nothing sensible to do about a failure here
    fs::remove_all(path_, ec);
}

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t a;
    SpawnActions() { posix_spawn_file_actions_init(&a); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

// A file that cannot be opened yields an empty string, which run_tool treats as no output.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

}  // namespace

void run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
    const std::string tool = fs::path(argv.at(0)).filename().string();
    const fs::path out = cwd / (tool + ".stdout"), err = cwd / (tool + ".stderr");

    SpawnActions fa;
    int rc = posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_addopen(&fa.a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!rc) rc = posix_spawn_file_actions_addopen(&fa.a, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order added. Changing directory last lets a relative cwd still resolve
    // from the parent's directory when the output files are opened.
    if (!rc) rc = posix_spawn_file_actions_addchdir_np(&fa.a, cwd.c_str());
    if (rc) throw std::system_error(rc, std::generic_category(), "cannot set up " + tool);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid;
    // The spawn functions return the error code instead of setting errno, hence rc in the
    // exceptions.
    rc = posix_spawn(&pid, argv[0].c_str(), &fa.a, nullptr, args.data(), environ);
    if (rc) throw std::system_error(rc, std::generic_category(), "cannot run " + argv[0]);

    int status;
    // A signal handled by this process can interrupt the wait; only EINTR is retried.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting for " + tool);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::string msg = read_text(err);
    if (msg.empty()) msg = read_text(out);
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    throw std::runtime_error(tool + " failed (" + how + ")" + (msg.empty() ? "" : ":\n" + msg));
}

}  // namespace brisolt
