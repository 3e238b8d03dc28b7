#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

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

std::vector<std::uint8_t> read_file(const fs::path& path, const InputRules& rules) {
    // Opened first and looked at through the descriptor, so that the checks
    // and the read see the same file.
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
    const std::uint64_t size = std::uint64_t(st.st_size);
    if (size == 0 && rules.refuse_empty) fail(path, "the " + what + " is empty");
    if (rules.max_size && size > rules.max_size)
        fail(path, "the " + what + " is " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(rules.max_size) +
                       (rules.max_reason.empty() ? "" : " " + std::string(rules.max_reason)));

    std::vector<std::uint8_t> data(size);
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "cannot read: " + errno_text(errno));
        if (n == 0) fail(path, "cannot read: the file shrank while it was read");
        got += std::size_t(n);
    }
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

OutputFile::OutputFile(const fs::path& path) : path_(path) {
    std::error_code ec;
    if (fs::is_directory(path_, ec)) fail(path_, "is a directory, not an output file");
    fs::path dir = path_.parent_path();
    if (dir.empty()) dir = ".";
    std::string templ = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) fail(path_, "cannot create a file in " + dir.string() + ": " + errno_text(errno));
    temp_ = templ;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(temp_.c_str());
}

void OutputFile::write(std::span<const std::uint8_t> data) { write_all(fd_, data, path_); }

void OutputFile::close() {
    // mkstemp's 0600 would make the output private; give it the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0 || ::close(std::exchange(fd_, -1)) != 0)
        fail(path_, "cannot write: " + errno_text(errno));
}

void write_outputs(const std::vector<OutputBytes>& outputs) {
    for (const auto& o : outputs) o.file.write(o.bytes);
    for (const auto& o : outputs) o.file.close();
    for (const auto& o : outputs) {
        if (::rename(o.file.temp_.c_str(), o.file.path_.c_str()) != 0)
            fail(o.file.path_, "cannot rename into place: " + errno_text(errno));
        o.file.renamed_ = true;
    }
}

}  // namespace brisolt::host
