#include "files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "process.h"

namespace brisolt::host {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void fail(const fs::path& path, const std::string& why) {
    throw std::runtime_error(path.string() + ": " + why);
}

// Descriptors closed on every path out.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void write_all(int fd, std::span<const std::uint8_t> data, const fs::path& path) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "cannot write: " + errno_text(errno));
        p += n;
        left -= std::size_t(n);
    }
}

std::string with_noun(std::string_view text, std::string_view noun) {
    return noun.empty() ? std::string(text) : std::string(text) + " " + std::string(noun);
}

}  // namespace

InputFile::InputFile(const fs::path& path, const InputRules& rules) : path_(path) {
    // Opened first and looked at through the descriptor, so that the checks
    // and the reads see the same file; non-blocking, so that a FIFO is
    // refused rather than waited on (reads of a regular file never block).
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (f.fd < 0) {
        const int err = errno;
        if (err == ENOENT) fail(path, with_noun("no such", rules.name) + " file");
        fail(path, "cannot open: " + errno_text(err));
    }
    if (::fstat(f.fd, &st) != 0) fail(path, errno_text(errno));
    if (S_ISDIR(st.st_mode))
        fail(path, "is a directory" + (rules.name.empty() ? std::string()
                                                          : ", not a " + std::string(rules.name) + " file"));
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");

    const std::string what = rules.name.empty() ? "file" : std::string(rules.name);
    size_ = std::uint64_t(st.st_size);
    if (size_ == 0 && rules.refuse_empty) fail(path, "the " + what + " is empty");
    if (rules.max_size && size_ > rules.max_size)
        fail(path, "the " + what + " is " + std::to_string(size_) + " bytes, more than the " +
                       std::to_string(rules.max_size) +
                       (rules.max_reason.empty() ? std::string() : std::string(" ").append(rules.max_reason)));
    fd_ = std::exchange(f.fd, -1);
}

InputFile::~InputFile() { ::close(fd_); }

void InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    while (!into.empty()) {
        const ssize_t n = ::pread(fd_, into.data(), into.size(), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path_, "cannot read: " + errno_text(errno));
        if (n == 0) fail(path_, "cannot read: the file ends before byte " + std::to_string(offset + 1));
        into = into.subspan(std::size_t(n));
        offset += std::uint64_t(n);
    }
}

std::vector<std::uint8_t> read_file(const fs::path& path, const InputRules& rules) {
    const InputFile file(path, rules);
    std::vector<std::uint8_t> data(file.size());
    file.read_at(0, data);
    return data;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> data) {
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (f.fd < 0) fail(path, "cannot create: " + errno_text(errno));
    write_all(f.fd, data, path);
    if (::close(std::exchange(f.fd, -1)) != 0) fail(path, "cannot write: " + errno_text(errno));
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const fs::path ra = fs::weakly_canonical(fs::absolute(a), ea);
    const fs::path rb = fs::weakly_canonical(fs::absolute(b), eb);
    return (ea ? fs::absolute(a).lexically_normal() : ra) ==
           (eb ? fs::absolute(b).lexically_normal() : rb);
}

namespace {

// Standard output by the names that reach it. Opening one of them anew
// would start at its beginning (a regular file) or fail (a socket), so the
// descriptor itself is written.
bool names_standard_output(const fs::path& p) {
    const fs::path n = p.lexically_normal();
    return n == "/dev/stdout" || n == "/dev/fd/1" || n == "/proc/self/fd/1";
}

// The path with symbolic links in its last part followed, as far as they
// lead; the folders above it stay as they are named.
fs::path follow_links(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        if (hops == 40) fail(path, "too many levels of symbolic links");
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) fail(path, ec.message());
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
}

}  // namespace

OutputFile::OutputFile(const fs::path& path) : path_(path) {
    if (names_standard_output(path_)) {
        fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) fail(path_, "cannot write to standard output: " + errno_text(errno));
        return;
    }
    target_ = follow_links(path_);
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail(path_, "is a directory, not an output file");
        if (!S_ISREG(st.st_mode)) {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) fail(path_, "cannot open: " + errno_text(errno));
            return;
        }
    } else if (errno != ENOENT) {
        fail(path_, errno_text(errno));
    }
    fs::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    std::string templ = (dir / std::string(".").append(target_.filename().string()).append(".XXXXXX")).string();
    Leftovers leftovers;
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) fail(path_, "cannot create a file in " + dir.string() + ": " + errno_text(errno));
    temp_ = templ;
    leftovers.add_file(temp_);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!direct() && !renamed_) {
        Leftovers leftovers;
        ::unlink(temp_.c_str());
        leftovers.drop_file(temp_);
    }
}

namespace {

// A reader that goes away would end the process by SIGPIPE, with the
// temporaries still there. Blocked, the signal turns into the write's
// EPIPE; one it left pending is taken back before the mask is restored.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHeld() {
        const timespec now = {0, 0};
        if (!was_pending_)
            while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
            }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_, old_;
    bool was_pending_;
};

}  // namespace

void OutputFile::write(std::span<const std::uint8_t> data) {
    const SigpipeHeld held;
    write_all(fd_, data, path_);
}

void OutputFile::close() {
    if (!direct()) {
        // mkstemp's 0600 would make the output private; give it the usual mode.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd_, 0666 & ~mask) != 0) fail(path_, "cannot write: " + errno_text(errno));
    }
    if (::close(std::exchange(fd_, -1)) != 0) fail(path_, "cannot write: " + errno_text(errno));
}

void write_outputs(const std::vector<OutputBytes>& outputs) {
    for (bool direct : {false, true})
        for (const auto& o : outputs)
            if (o.file.direct() == direct) {
                o.file.write(o.bytes);
                o.file.close();
            }
    // All renames as one step: an interruption comes before or after them.
    Leftovers leftovers;
    for (const auto& o : outputs) {
        if (o.file.direct()) continue;
        if (::rename(o.file.temp_.c_str(), o.file.target_.c_str()) != 0)
            fail(o.file.path_, "cannot rename into place: " + errno_text(errno));
        o.file.renamed_ = true;
        leftovers.drop_file(o.file.temp_);
    }
}

}  // namespace brisolt::host
