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
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace brisolt::host {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// What the clean-up on interruption needs. Never destroyed: its thread may
// still run while the program exits.
struct Registry {
    std::mutex lock;
    std::set<fs::path> files, folders;
    std::set<pid_t> children;
    bool active = false;  // set once, before any other thread exists
    sigset_t handled;     // the signals the clean-up takes
    sigset_t start_mask;  // the mask the program started with, for its children
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// A signal handler could not safely remove a folder tree; this runs in a
// thread of its own instead, woken by sigwait.
[[noreturn]] void clean_up_and_end(int sig) {
    Registry& r = registry();
    r.lock.lock();  // kept to the end: nothing is started, created or renamed now
    for (pid_t pid : r.children) {
        // Its files in a scratch folder are removed only once it is gone.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (const auto& f : r.files) ::unlink(f.c_str());
    for (const auto& d : r.folders) {
        std::error_code ec;
        fs::remove_all(d, ec);
    }
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action ends the program
}

// TMPDIR as mktemp(1) takes it, when set and not empty; else the system's
// temporary folder. (The library's own lookup of TMPDIR throws without
// naming the folder.)
fs::path temp_base(bool& from_env) {
    const char* env = std::getenv("TMPDIR");
    from_env = env && *env;
    if (from_env) return env;
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no folder for scratch files: " + ec.message());
    return p;
}

struct SpawnActions {
    posix_spawn_file_actions_t a;
    SpawnActions() { posix_spawn_file_actions_init(&a); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttributes {
    posix_spawnattr_t a;
    SpawnAttributes() { posix_spawnattr_init(&a); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&a); }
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

void clean_up_on_interruption() {
    Registry& r = registry();
    if (r.active) return;
    sigemptyset(&r.handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&r.handled, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &r.handled, &r.start_mask);
    r.active = true;
    if (sigisemptyset(&r.handled)) return;  // all three ignored: nothing to wait for
    std::thread([] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&registry().handled, &sig) == 0) clean_up_and_end(sig);
        }
    }).detach();
}

Leftovers::Leftovers() : lock_(registry().lock) {}
void Leftovers::add_file(const fs::path& p) { registry().files.insert(p); }
void Leftovers::drop_file(const fs::path& p) { registry().files.erase(p); }
void Leftovers::add_folder(const fs::path& p) { registry().folders.insert(p); }
void Leftovers::drop_folder(const fs::path& p) { registry().folders.erase(p); }
void Leftovers::add_child(pid_t pid) { registry().children.insert(pid); }
void Leftovers::drop_child(pid_t pid) { registry().children.erase(pid); }

TempDir::TempDir(std::string_view prefix) {
    bool from_env = false;
    const fs::path base = temp_base(from_env);
    std::string templ = (base / (std::string(prefix) + ".XXXXXX")).string();
    Leftovers leftovers;
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("cannot create a scratch folder in " + base.string() +
                                 (from_env ? " (TMPDIR)" : "") + ": " + errno_text(errno));
    path_ = templ;
    leftovers.add_folder(path_);
}

TempDir::~TempDir() {
    Leftovers leftovers;
    std::error_code ec;  // nothing sensible to do about a failure here
    fs::remove_all(path_, ec);
    leftovers.drop_folder(path_);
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

    SpawnAttributes attr;
    const Registry& r = registry();
    if (r.active) {
        // Blocked for the clean-up's thread, the signals must reach the tool.
        rc = posix_spawnattr_setsigmask(&attr.a, &r.start_mask);
        if (!rc) rc = posix_spawnattr_setsigdefault(&attr.a, &r.handled);
        if (!rc) rc = posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (rc) throw std::system_error(rc, std::generic_category(), "cannot set up " + argv[0]);
    }

    const std::vector<std::string> env = child_environment(options.env);
    Leftovers leftovers;
    rc = ::posix_spawnp(&pid_, argv[0].c_str(), &fa.a, &attr.a, pointers(argv).data(),
                        pointers(env).data());
    if (rc) throw std::runtime_error("cannot run " + argv[0] + ": " + errno_text(rc));
    leftovers.add_child(pid_);
    out_ = std::exchange(out.read, -1);
    err_ = std::exchange(err.read, -1);
}

Process::~Process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Leftovers leftovers;
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        leftovers.drop_child(pid_);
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
    // Waited for without reaping, so that the pid names this program until
    // it is dropped from the leftovers under their lock.
    siginfo_t info;
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
        Leftovers leftovers;
        while (::waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "waiting for a program");
        leftovers.drop_child(std::exchange(pid_, -1));
    }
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
