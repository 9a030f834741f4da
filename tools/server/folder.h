// File access beneath the database root: every name is opened relative to a
// directory descriptor without following symbolic links, so neither a
// symlinked category folder nor a symlinked record leads outside the root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace cddb::server {

// A descriptor closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.Release()) {}
    Fd &operator=(Fd &&o) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release();

private:
    int fd_ = -1;
};

// When a file was last seen: a file replaced by rename gets a new inode.
struct FileStamp {
    uint64_t ino = 0;
    int64_t mtimeNs = 0;
    uint64_t size = 0;
    bool operator==(const FileStamp &) const = default;
};
FileStamp StampOf(const struct stat &st);

// A category folder as last seen; adding, removing or renaming a file in it
// changes its modification time.
struct DirStamp {
    uint64_t dev = 0, ino = 0;
    int64_t mtimeNs = 0;
    bool present = false;
    bool operator==(const DirStamp &) const = default;
};

// Far above any real record; keeps a stray huge file from being read whole.
constexpr uint64_t kMaxRecordFileBytes = 4u << 20;

// The root itself may be a link the operator chose; it is resolved once.
Fd OpenRoot(const std::string &path);
// A folder directly beneath dir, never through a link; with create, made
// when it is missing.
Fd OpenSubdir(int dir, std::string_view name, bool create = false);
// A regular file directly beneath dir, never through a link, of at most
// maxBytes; stamp filled when given. On failure errno says why: ENOENT when
// there is no such regular file (a link, a folder or a FIFO is none).
std::optional<std::string> ReadBeneath(int dir, std::string_view name, uint64_t maxBytes = kMaxRecordFileBytes,
                                       FileStamp *stamp = nullptr);
// The stamp of a folder beneath dir; not present when it is missing, a
// link or no folder.
DirStamp StampSubdir(int dir, std::string_view name);
// Whether a failed open or read with this errno means the file is not there,
// rather than that it could not be read (no descriptors, no memory, I/O).
bool MeansAbsent(int error);

struct DirEntry {
    std::string name;
    uint64_t ino = 0;
    unsigned char type = 0; // DT_*
};
// Names in an open folder, "." and ".." left out; nullopt when it cannot be
// listed.
std::optional<std::vector<DirEntry>> ListDir(int dir);

// Writes data to a new file name in dir (never replacing one), flushed to
// disk when sync; the stamp of what was written is returned through stamp.
// An error text on failure, the partial file removed.
std::optional<std::string> WriteNewFile(int dir, const std::string &name, std::string_view data, bool sync,
                                        FileStamp *stamp = nullptr);
// Writes data to a file without a name in dir and links it in whole as
// name, which must not exist: one change to the folder where a temporary
// name and a rename make two. 0 when linked, else the error: EEXIST when
// name exists, EOPNOTSUPP when the file system (or a missing /proc) cannot.
int LinkNewFile(int dir, const std::string &name, std::string_view data, FileStamp *stamp);
std::string ErrnoText(const std::string &what, int error);

} // namespace cddb::server
