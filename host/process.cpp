#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace brisolt::host {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// TMPDIR as mktemp(1) takes it: set and not empty, else /tmp.
fs::path temp_base(bool& from_env) {
    const char* env = std::getenv("TMPDIR");
    from_env = env && *env;
    return from_env ? fs::path(env) : fs::path("/tmp");
}

struct SpawnActions {
    posix_spawn_file_actions_t a;
    SpawnActions() { posix_spawn_file_actions_init(&a); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
        read = fds[0], write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

// The environment with `changes` applied, as a child's envp.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& c : changes) {
        const std::string name = c.substr(0, c.find('='));
        std::erase_if(env, [&](const std::string& e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                   e[name.size()] == '=';
        });
        if (c.find('=') != std::string::npos) env.push_back(c);
    }
    return env;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (const auto& s : strings) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

std::string trimmed(std::string t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
    bool from_env = false;
    const fs::path base = temp_base(from_env);
    std::string templ = (base / (std::string(prefix) + ".XXXXXX")).string();
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("cannot create a scratch folder in " + base.string() +
                                 (from_env ? " (TMPDIR)" : "") + ": " + errno_text(errno));
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;  // nothing sensible to do about a failure here
    fs::remove_all(path_, ec);
}

std::string ProgramResult::how() const {
    if (signal) return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "exit status " + std::to_string(status);
}

Process::Process(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("Process: no program given");
    Pipe out, err;
    SpawnActions fa;
    int rc = posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&fa.a, out.write, 1);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&fa.a, err.write, 2);
    if (!rc && !options.cwd.empty())
        rc = posix_spawn_file_actions_addchdir_np(&fa.a, options.cwd.c_str());
    if (rc) throw std::system_error(rc, std::generic_category(), "cannot set up " + argv[0]);

    const std::vector<std::string> env = child_environment(options.env);
    rc = ::posix_spawnp(&pid_, argv[0].c_str(), &fa.a, nullptr, pointers(argv).data(),
                        pointers(env).data());
    if (rc) throw std::runtime_error("cannot run " + argv[0] + ": " + errno_text(rc));
    out_ = std::exchange(out.read, -1);
    err_ = std::exchange(err.read, -1);
}

Process::~Process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

void Process::kill(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

ProgramResult Process::wait() {
    ProgramResult r;
    // Both pipes at once: a program that fills one while the other is read
    // would wait forever.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* text[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "reading a program's output");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                text[i]->append(buf, std::size_t(n));
                continue;
            }
            fds[i].fd = -1;  // end of file, or an error that ends it all the same
            --open;
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waiting for a program");
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
        r.status = 128 + r.signal;
    } else {
        r.status = WEXITSTATUS(status);
    }
    return r;
}

void run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
    const std::string tool = fs::path(argv.at(0)).filename().string();
    RunOptions in_cwd;
    in_cwd.cwd = cwd;
    const ProgramResult r = Process(argv, in_cwd).wait();
    if (r.succeeded()) return;
    std::string msg = trimmed(r.err);
    if (msg.empty()) msg = trimmed(r.out);
    throw std::runtime_error(tool + " failed (" + r.how() + ")" + (msg.empty() ? "" : ":\n" + msg));
}

}  // namespace brisolt::host
