// Running programs from the tests, and what runs of the host tools are
// checked with: what is in a folder, special files to write to, an
// unprivileged user to run a tool as, and waiting for something to happen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"

namespace brisolt::test {

// The tests' one way to run a program: the host library's, from an argument
// vector and without a shell, its output captured (Process where a test
// signals the program while it runs).
using RunResult = host::ProgramResult;
using host::run_program;

// The names in a folder, to show what a run added or left behind.
inline std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// Device nodes can only be made as root (as CI runs).
inline bool can_make_devices() { return ::geteuid() == 0; }

// A character device node, such as 1,3 (null) or 1,7 (full, every write
// fails with ENOSPC), in a test's own folder.
inline void make_char_device(const std::filesystem::path& p, unsigned major, unsigned minor) {
    if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0)
        throw std::runtime_error("mknod " + p.string() + ": " + std::strerror(errno));
}

inline bool is_char_device(const std::filesystem::path& p, unsigned major, unsigned minor) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor);
}

// A FIFO and a reader that collects everything written to it, without
// ever blocking: it is opened non-blocking, and on Linux poll() reports no
// hang-up until a first writer has come and gone. bytes() ends the reading.
// With `hang_up_after`, the reader goes away once it has that many bytes,
// as `head -c` would.
class FifoReader {
public:
    explicit FifoReader(std::filesystem::path path, std::size_t hang_up_after = SIZE_MAX)
        : path_(std::move(path)), hang_up_after_(hang_up_after) {
        if (::mkfifo(path_.c_str(), 0666) != 0)
            throw std::runtime_error("mkfifo " + path_.string() + ": " + std::strerror(errno));
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path_.string() + ": " + std::strerror(errno));
        thread_ = std::thread([this] {
            for (;;) {
                pollfd p = {fd_, POLLIN, 0};
                const bool stopping = stop_;  // read before the poll, so nothing is missed
                if (::poll(&p, 1, 10) > 0 && read_some() == 0) return;
                if (bytes_.size() >= hang_up_after_) {
                    ::close(std::exchange(fd_, -1));
                    return;
                }
                if (stopping) {
                    while (read_some() > 0) {
                    }
                    return;
                }
            }
        });
    }
    ~FifoReader() {
        bytes();
        if (fd_ >= 0) ::close(fd_);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Call once the writing program has ended.
    const std::vector<std::uint8_t>& bytes() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return bytes_;
    }

private:
    // The count read: 0 at the end, below 0 when nothing is there now.
    ssize_t read_some() {
        std::uint8_t buf[65536];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        if (n > 0) bytes_.insert(bytes_.end(), buf, buf + n);
        return n;
    }

    std::filesystem::path path_;
    std::size_t hang_up_after_;
    int fd_ = -1;
    std::vector<std::uint8_t> bytes_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Runs a program as a user without privileges, for the refusals that root
// never meets (a file it may not read, a folder it may not write): as this
// user when it is not root, else as nobody through setpriv. The program is
// copied to a folder of its own that nobody can reach, as the build folder
// need not be.
class Unprivileged {
public:
    // None when root has no unprivileged user to become.
    static std::optional<Unprivileged> make(const std::filesystem::path& program) {
        Unprivileged u;
        if (::geteuid() != 0) {
            u.program_ = program;
            return u;
        }
        const passwd* pw = ::getpwnam("nobody");
        if (!pw || pw->pw_uid == 0) return std::nullopt;
        u.uid_ = pw->pw_uid, u.gid_ = pw->pw_gid;
        try {
            if (!run_program({"setpriv", "--version"}).succeeded()) return std::nullopt;
        } catch (const std::runtime_error&) {
            return std::nullopt;  // no setpriv
        }
        u.copies_ = std::make_shared<host::TempDir>("brisolt-test-unprivileged");
        std::filesystem::permissions(u.copies_->path(), std::filesystem::perms(0755));
        u.program_ = u.copies_->path() / program.filename();
        std::filesystem::copy_file(program, u.program_);
        std::filesystem::permissions(u.program_, std::filesystem::perms(0755));
        return u;
    }

    RunResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv;
        if (copies_)
            argv = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                    "--clear-groups", "--"};
        argv.push_back(program_.string());
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }

    // Gives a folder of the test to the user, so that it may work in it.
    void hand_over(const std::filesystem::path& folder) const {
        if (copies_ && ::chown(folder.c_str(), uid_, gid_) != 0)
            throw std::runtime_error("chown " + folder.string() + ": " + std::strerror(errno));
    }

private:
    Unprivileged() = default;
    std::filesystem::path program_;
    std::shared_ptr<host::TempDir> copies_;  // as root: where the copy is
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Polls `done` every millisecond until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace brisolt::test
