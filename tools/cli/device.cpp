// CD-ROM ioctls: drive status, table-of-contents header and entries in LBA.
#include "device.h"

#include "errors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cddb::cli {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void Fail(const std::string &path, const std::string &why) { throw Failure(path + ": " + why); }

} // namespace

Toc TocFromDrive(int first, int last, const std::vector<DriveTrack> &tracks, int32_t leadOutLba) {
    if (tracks.empty() || std::all_of(tracks.begin(), tracks.end(), [](const DriveTrack &t) { return t.data; }))
        throw Failure("the disc holds no audio tracks");
    Toc toc;
    toc.first = first;
    toc.last = last;
    toc.leadOut = leadOutLba + kLeadInFrames;
    // Data tracks stay: the disc identifier counts every track.
    for (const DriveTrack &t : tracks) toc.offsets.push_back(t.lba + kLeadInFrames);
    toc.lastIsData = tracks.size() > 1 && tracks.back().data;
    try {
        CheckToc(toc);
    } catch (const UsageError &e) {
        throw Failure(std::string("the drive reported an unusable table of contents (") + e.what() + ")");
    }
    return toc;
}

std::string DefaultDrive(const std::string &dev) {
    std::error_code ec;
    if (std::filesystem::exists(dev + "/cdrom", ec)) return dev + "/cdrom";
    // sr0, sr1, ... sr10 by number, not by name.
    std::optional<std::pair<int, std::string>> first;
    for (std::filesystem::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 3 || name.size() > 6 || name.compare(0, 2, "sr") != 0 ||
            name.find_first_not_of("0123456789", 2) != std::string::npos)
            continue;
        const int n = std::stoi(name.substr(2));
        if (!first || n < first->first) first = {n, it->path().string()};
    }
    if (!first) throw Failure("no CD drive found (" + dev + "/cdrom, " + dev + "/sr*): give --device PATH");
    return first->second;
}

Toc ReadDriveToc(const std::string &path) {
    // Without O_NONBLOCK opening a drive with no disc fails or closes the tray.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) Fail(path, std::strerror(errno));

    int status = ::ioctl(fd.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT);
    if (status < 0 && (errno == ENOTTY || errno == EINVAL)) Fail(path, "not a CD drive");
    switch (status) {
    case CDS_NO_DISC: Fail(path, "no disc in the drive");
    case CDS_TRAY_OPEN: Fail(path, "the drive's tray is open");
    case CDS_DRIVE_NOT_READY: Fail(path, "the drive is not ready; try again in a moment");
    default: break; // CDS_DISC_OK, or a drive that cannot tell
    }

    cdrom_tochdr header{};
    if (::ioctl(fd.get(), CDROMREADTOCHDR, &header) < 0) {
        if (errno == ENOMEDIUM) Fail(path, "no disc in the drive");
        if (errno == ENOTTY || errno == EINVAL) Fail(path, "not a CD drive");
        Fail(path, std::string("cannot read the table of contents: ") + std::strerror(errno));
    }
    const int first = header.cdth_trk0, last = header.cdth_trk1;
    if (first < 1 || last < first || last > 99) Fail(path, "the drive reported no tracks");

    auto entry = [&](int track) {
        cdrom_tocentry e{};
        e.cdte_track = static_cast<uint8_t>(track);
        e.cdte_format = CDROM_LBA;
        if (::ioctl(fd.get(), CDROMREADTOCENTRY, &e) < 0)
            Fail(path, "cannot read track " + std::to_string(track) + ": " + std::strerror(errno));
        return e;
    };
    std::vector<DriveTrack> tracks;
    for (int t = first; t <= last; ++t) {
        cdrom_tocentry e = entry(t);
        tracks.push_back(DriveTrack{e.cdte_addr.lba, (e.cdte_ctrl & CDROM_DATA_TRACK) != 0});
    }
    const int32_t leadOut = entry(CDROM_LEADOUT).cdte_addr.lba;
    try {
        return TocFromDrive(first, last, tracks, leadOut);
    } catch (const Failure &e) {
        Fail(path, e.what());
    }
}

} // namespace cddb::cli
