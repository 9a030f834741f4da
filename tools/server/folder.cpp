// Descriptor-relative file access beneath the database root.
#include "folder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace cddb::server {

Fd &Fd::operator=(Fd &&o) noexcept {
    // Moving onto itself would otherwise close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.Release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

FileStamp StampOf(const struct stat &st) {
    // Seconds are widened before the multiplication, so 1.5 s becomes 1'500'000'000 without
    // overflowing a narrower type.
    return FileStamp{static_cast<uint64_t>(st.st_ino), int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<uint64_t>(st.st_size)};
}

namespace {

// A name of one path component: no separator, not "." or "..", not empty.
bool PlainName(std::string_view name) {
    // The NUL test matters because the name is later passed as a C string: "rock" followed by a
    // NUL and more text would pass as one name and open another.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

Fd OpenRoot(const std::string &path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

Fd OpenSubdir(int dir, std::string_view name, bool create) {
    if (!PlainName(name)) {
        errno = EINVAL;
        return Fd();
    }
    const std::string n(name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::openat(dir, n.c_str(), kFlags));
    if (!fd && create && errno == ENOENT) {
        // EEXIST means somebody else made the name in between. The second open then decides, and
        // still refuses a link or a plain file.
        if (::mkdirat(dir, n.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
        fd = Fd(::openat(dir, n.c_str(), kFlags));
    }
    return fd;
}

// ELOOP is what O_NOFOLLOW gives for a link, and EINVAL is what a name refused by PlainName gets.
// EFBIG is not here, so an oversized file counts as unreadable rather than absent.
bool MeansAbsent(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EINVAL; }

std::optional<std::string> ReadBeneath(int dir, std::string_view name, uint64_t maxBytes, FileStamp *stamp) {
    const auto fail = [](int error) -> std::optional<std::string> {
        errno = error;
        return std::nullopt;
    };
    if (!PlainName(name)) return fail(EINVAL);
    // O_NONBLOCK: a FIFO planted in the folder must not hang the reader.
    Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return fail(ENOENT);
    // Checked before the buffer is allocated, so the size on disk cannot force a large allocation.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail(EFBIG);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return less than asked, so it is repeated up to the size fstat gave. Growth after
    // that is ignored; a file cut short ends the loop at 0, and the resize drops the unfilled
    // tail.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (stamp) *stamp = StampOf(st);
    return text;
}

DirStamp StampSubdir(int dir, std::string_view name) {
    DirStamp s;
    struct stat st {};
    // Without following links, a link is seen as itself and fails S_ISDIR. The default stamp is
    // returned for each failure, so two absent folders compare equal.
    if (!PlainName(name) || ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
        return s;
    s.present = true;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    return s;
}

std::optional<std::vector<DirEntry>> ListDir(int dir) {
    // fdopendir takes the descriptor it is given: list through a duplicate.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR *d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent *e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.push_back(DirEntry{std::string(name), e->d_ino, e->d_type});
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(d);
    if (failed) return std::nullopt;
    return out;
}

std::string ErrnoText(const std::string &what, int error) { return what + ": " + std::strerror(error); }

std::optional<std::string> WriteNewFile(int dir, const std::string &name, std::string_view data, bool sync,
                                        FileStamp *stamp) {
    // O_EXCL makes an existing name an error, so the unlink further down can only concern a file
    // created here.
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return ErrnoText("cannot create " + name, errno);
    int error = 0;
    for (std::string_view rest = data; !rest.empty() && !error;) {
        const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error && sync && ::fsync(fd.Get()) != 0) error = errno;
    struct stat st {};
    // Taken after the last write, so size and time are final. A failed fstat leaves the stamp
    // untouched and is not an error.
    if (!error && stamp && ::fstat(fd.Get(), &st) == 0) *stamp = StampOf(st);
    // Release keeps the destructor from closing the number twice. Close can still report a delayed
    // write error, but an earlier error is the one kept.
    if (::close(fd.Release()) != 0 && !error) error = errno;
    if (error) {
        ::unlinkat(dir, name.c_str(), 0);
        return ErrnoText("cannot write " + name, error);
    }
    return std::nullopt;
}

int LinkNewFile(int dir, const std::string &name, std::string_view data, FileStamp *stamp) {
    // Until it is linked the file has no name, so an early return just closes the descriptor and
    // the kernel discards the data.
    Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd) return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? EOPNOTSUPP : errno;
    for (std::string_view rest = data; !rest.empty();) {
        const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    struct stat st {};
    if (stamp && ::fstat(fd.Get(), &st) == 0) *stamp = StampOf(st);
    // Without CAP_DAC_READ_SEARCH an unnamed file is linked through /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
    // AT_SYMLINK_FOLLOW makes linkat take the open file behind the /proc entry instead of the
    // entry itself. A taken name fails with EEXIST and is left alone.
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno == ENOENT ? EOPNOTSUPP : errno;
    // The name already exists at this point, so a failing close has to take it away again.
    if (::close(fd.Release()) != 0) {
        const int error = errno;
        ::unlinkat(dir, name.c_str(), 0);
        return error;
    }
    return 0;
}

} // namespace cddb::server
