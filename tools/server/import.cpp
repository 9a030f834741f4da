// Reading dump archives with libarchive on one thread, the tar stream
// decompressed by a program on cores of its own, and the members checked and
// stored by workers, each owning the records whose key hashes to it.
#include "import.h"

#include "charset.h"
#include "decompressor.h"

#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cddb::server {

namespace {

// The category is an index into kCategories. The -1 never leaves ParseMemberName in a result, so
// callers may index with it unchecked.
struct MemberName {
    int category = -1;
    uint32_t discid = 0;
};

// "rock/1a2b3c4d", "./rock/1a2b3c4d" or under a top folder.
std::optional<MemberName> ParseMemberName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Only the last two parts count: "dump/rock/1a2b3c4d" splits into the id "1a2b3c4d" and
    // "dump/rock", which the next steps cut down to "rock". A path with a single part has no
    // category and is turned down.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view id = path.substr(slash + 1);
    std::string_view dir = path.substr(0, slash);
    dir = dir.substr(dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1);
    MemberName n;
    n.category = CategoryIndex(dir);
    const auto discid = ParseDiscId8(id);
    if (n.category < 0 || !discid) return std::nullopt;
    n.discid = *discid;
    return n;
}

std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 120)) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

} // namespace

// Gives either a record or a reason, never both. The name is checked first because the record text
// is then checked against the DISCID in it, and the size before the text is converted and copied.
MemberVerdict CheckDumpMember(std::string_view path, std::string_view bytes) {
    MemberVerdict v;
    const auto name = ParseMemberName(path);
    if (!name) {
        v.reason = "not a category/discid member";
        return v;
    }
    if (bytes.size() > kMaxRecordFileBytes) {
        v.reason = "larger than " + std::to_string(kMaxRecordFileBytes >> 20) + " MiB";
        return v;
    }
    // freedb wrote Latin-1 for years and UTF-8 later, without saying which.
    CheckedRecord r;
    // The order matters: the check sees, and the database later stores, the converted text and not
    // the member's raw bytes. The facts gathered by the check travel with the record to Store.
    r.text = NormalizeLineEnds(StoredToUtf8(bytes));
    if (auto refusal = CheckRecordText(name->discid, r.text, false, &r.facts)) {
        v.reason = *refusal;
        return v;
    }
    r.category = std::string(kCategories[static_cast<std::size_t>(name->category)]);
    r.discid = name->discid;
    v.record = std::move(r);
    return v;
}

namespace {

using namespace std::chrono_literals;

// A member on its way to the worker that owns its record.
struct Job {
    std::string path;
    std::string data;   // a regular member's bytes
    std::string target; // a hard link's target; data is then empty
};

// One worker's queue, bounded by the bytes it holds.
struct Lane {
    // Guards all the fields below. The reader waiting for room and the worker waiting for jobs
    // share one condition variable, which is why changes are announced with notify_all.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    // Sum of data and path sizes of the queued jobs; Give adds and Work subtracts the same sum, so
    // it returns to 0 when the queue is empty.
    std::size_t bytes = 0;
    bool closed = false;
};

// Enough for a thousand records each; more would only hold memory.
constexpr std::size_t kLaneBytes = 1u << 20;

// Relaxed order is enough, as the counters are plain tallies and no other data is published
// through them.
uint64_t Load(const std::atomic<uint64_t> &a) { return a.load(std::memory_order_relaxed); }

// One reading thread hands out jobs with Give, and each worker empties its own lane. Jobs given
// under the same key land in the same lane and are handled in archive order. A failed store sets
// stop_, which ends the reading and makes the workers discard what is still queued.
class Importer {
public:
    Importer(Database &db, const ImportHooks &hooks, unsigned workers) : db_(db), hooks_(hooks) {
        // All lanes exist before the first thread starts: a worker looks itself up in lanes_,
        // which must not be reallocated by a push_back meanwhile.
        for (unsigned i = 0; i < workers; ++i) lanes_.push_back(std::make_unique<Lane>());
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Work(*lanes_[i]); });
    }
    // A std::thread destroyed while joinable ends the process, so the workers are joined on every
    // way out. Close may run twice, since joined threads are passed over.
    ~Importer() { Close(); }

    bool Stopped() const { return stop_.load(); }
    // Keeps the first error only; later ones from other workers are dropped.
    void Fail(std::string error) {
        std::lock_guard hold(errorLock_);
        if (error_.empty()) error_ = std::move(error);
        stop_ = true;
    }
    std::string Error() {
        std::lock_guard hold(errorLock_);
        return error_;
    }
    // Counts the member even without a hook. Workers and the reading thread both come here, and
    // hookLock_, shared with Progress, keeps two hook calls from overlapping.
    void Skip(std::string_view path, const std::string &why, std::atomic<uint64_t> &counter) {
        counter.fetch_add(1, std::memory_order_relaxed);
        if (!hooks_.skipped) return;
        std::lock_guard hold(hookLock_);
        hooks_.skipped(Printable(path) + ": " + why);
    }
    void Progress(uint64_t done, uint64_t total) {
        if (!hooks_.progress) return;
        // Each counter is loaded by itself, so while workers run the four need not belong to the
        // same instant.
        const ImportCounts c = Counts();
        std::lock_guard hold(hookLock_);
        hooks_.progress(done, total, c);
    }
    ImportCounts Counts() const {
        return ImportCounts{Load(imported_), Load(duplicates_), Load(invalid_), Load(other_)};
    }
    std::atomic<uint64_t> &Other() { return other_; }
    std::atomic<uint64_t> &Invalid() { return invalid_; }

    // Hands a member to the worker of key; waits while that worker is full.
    void Give(uint64_t key, Job job) {
        Lane &lane = *lanes_[std::hash<uint64_t>{}(key) % lanes_.size()];
        const std::size_t size = job.data.size() + job.path.size();
        std::unique_lock hold(lane.lock);
        // An empty lane takes a job of any size, or one above 1 MiB would wait forever. With 900
        // KiB queued, a 200 KiB job waits, as 1100 exceeds 1024. The wait is timed because Fail
        // sets stop_ without waking the lanes.
        while (lane.bytes > 0 && lane.bytes + size > kLaneBytes && !Stopped())
            lane.changed.wait_for(hold, 100ms);
        lane.bytes += size;
        lane.jobs.push_back(std::move(job));
        lane.changed.notify_all();
    }

    // Lets the workers finish what they hold and joins them.
    void Close() {
        // Every lane is closed before the first join, so the workers finish their queues side by
        // side.
        for (auto &lane : lanes_) {
            std::lock_guard hold(lane->lock);
            lane->closed = true;
            lane->changed.notify_all();
        }
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void Work(Lane &lane) {
        for (;;) {
            Job job;
            {
                std::unique_lock hold(lane.lock);
                while (lane.jobs.empty() && !lane.closed) lane.changed.wait_for(hold, 100ms);
                // Reached with an empty queue only when the lane is closed, so jobs queued before
                // the close are still taken.
                if (lane.jobs.empty()) return;
                job = std::move(lane.jobs.front());
                lane.jobs.pop_front();
                // Room is freed when the job is taken, not when it is done; the job in hand is
                // thus outside the lane's bound. The lock is released before the slow work of
                // checking and storing.
                lane.bytes -= job.data.size() + job.path.size();
                lane.changed.notify_all();
            }
            // After a failed store the rest is drained unread.
            if (!Stopped()) Handle(job);
        }
    }

    void Handle(const Job &job) {
        MemberVerdict verdict;
        if (!job.target.empty()) {
            // The same record filed under a further DISCID of its own; the
            // target's owner is this worker, so it is stored by now.
            const auto from = ParseMemberName(job.target);
            const auto text = from ? db_.Read(kCategories[static_cast<std::size_t>(from->category)], from->discid)
                                   : std::nullopt;
            if (!text) {
                Skip(job.path, "a link to " + Printable(job.target) + ", which holds no stored record", invalid_);
                return;
            }
            // The target's text is checked under the link's own path, so it must pass for the
            // DISCID the link names.
            verdict = CheckDumpMember(job.path, *text);
        } else {
            verdict = CheckDumpMember(job.path, job.data);
        }
        if (!verdict.record) {
            Skip(job.path, verdict.reason, invalid_);
            return;
        }
        const CheckedRecord &rec = *verdict.record;
        const auto outcome = db_.Store(rec.category, rec.discid, rec.text, rec.facts, false, false);
        // A failed store ends the whole import, while a stale record only costs that one member.
        if (outcome.kind == Database::StoreOutcome::Failed) {
            Fail("cannot store " + rec.category + "/" + DiscIdText(rec.discid) + ": " + outcome.error);
            return;
        }
        // A record without a revision is reported as revision 0, for instance as not above a
        // stored revision 3.
        if (outcome.kind == Database::StoreOutcome::Stale) {
            Skip(job.path,
                 "duplicate: revision " + std::to_string(rec.facts.comments.revision.value_or(0)) +
                     " is not above the stored revision " + std::to_string(outcome.storedRevision),
                 duplicates_);
            return;
        }
        imported_.fetch_add(1, std::memory_order_relaxed);
    }

    Database &db_;
    // Held by reference, like the database: both must outlive the workers.
    const ImportHooks &hooks_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::mutex errorLock_, hookLock_;
    std::string error_;
    std::atomic<uint64_t> imported_{0}, duplicates_{0}, invalid_{0}, other_{0};
};

// The tar stream from the decompressing program, each wait bounded: a
// program that gives nothing for a minute has hung.
struct PipeSource {
    int fd;
    // libarchive reads from this block after the callback returns, so it has to stay in place
    // until the next call. Each call overwrites it.
    std::vector<char> buffer = std::vector<char>(1 << 20);
};

// Returns the bytes read, 0 at the end of the stream, or -1 with the error set on the archive. A
// short read is fine, as libarchive asks again. A signal during the poll starts a new full minute.
la_ssize_t ReadPipe(archive *a, void *data, const void **out) {
    auto *src = static_cast<PipeSource *>(data);
    for (;;) {
        pollfd p{src->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 60'000);
        if (ready == 0) {
            archive_set_error(a, ETIMEDOUT, "the decompressor gave nothing for 60 seconds");
            return -1;
        }
        if (ready < 0 && errno == EINTR) continue;
        const ssize_t n = ::read(src->fd, src->buffer.data(), src->buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "cannot read from the decompressor: %s", std::strerror(errno));
            return -1;
        }
        *out = src->buffer.data();
        return n;
    }
}

// Packs both numbers without overlap: category 2 with discid 1a2b3c4d gives 0x000000021a2b3c4d.
// The widening comes before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t KeyOf(const MemberName &n) { return uint64_t(static_cast<uint32_t>(n.category)) << 32 | n.discid; }

} // namespace

ImportResult ImportArchive(Database &db, const std::string &file, const ImportHooks &hooks,
                           const ImportOptions &options) {
    ImportResult result;
    // For failures before any worker exists. Later errors are collected in readError or the
    // importer, so that the counts still reach the caller.
    const auto fail = [&](std::string error) {
        result.ok = false;
        result.error = std::move(error);
        return result;
    };
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(std::string("cannot open the archive: ") + std::strerror(errno));
    struct stat st {};
    // A total of 0 tells the progress hook that the size is unknown.
    const uint64_t total = ::fstat(fd.Get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;

    // hardware_concurrency may return 0. With 16 cores there are 8 workers and 4 decompressing
    // threads; with one core the lower bounds give 1 and 2.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = options.workers ? options.workers : std::clamp(cores / 2, 1u, 8u);
    const Compression compression = SniffCompression(fd.Get());
    // A few threads decompress faster than folders take files; each more
    // holds blocks in memory that the importer cannot take yet.
    const unsigned decompressors = std::clamp(cores / 4, 2u, 4u);
    std::optional<Decompressor> decompressor =
        options.decompressorProgram ? Decompressor::Start(fd.Get(), compression, decompressors) : std::nullopt;

    archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    PipeSource pipe{decompressor ? decompressor->Output() : -1};
    int opened;
    if (decompressor) {
        // No filters are registered here, as the pipe already delivers the plain tar stream.
        // Without the program, libarchive decompresses on this thread.
        opened = archive_read_open(a, &pipe, nullptr, ReadPipe, nullptr);
    } else {
        archive_read_support_filter_all(a);
        opened = archive_read_open_fd(a, fd.Get(), 1 << 20);
    }
    // Bytes of the file read so far: the program shares the file's offset.
    const auto done = [&]() -> uint64_t {
        // Filter -1 is the one nearest the file, so this counts compressed bytes and compares with
        // the file size. A negative result would turn into a huge unsigned number, hence the 0.
        if (!decompressor) return static_cast<uint64_t>(std::max<la_int64_t>(0, archive_filter_bytes(a, -1)));
        const off_t at = ::lseek(fd.Get(), 0, SEEK_CUR);
        return at > 0 ? static_cast<uint64_t>(at) : 0;
    };

    std::string readError;
    // Built even when opening failed: the loop is then skipped and the ending below serves both
    // cases.
    Importer importer(db, hooks, workers);
    if (opened != ARCHIVE_OK) readError = std::string("cannot open the archive: ") + archive_error_string(a);
    // The index is brought up to date every so many records, and the file
    // system flushed once at the end.
    constexpr uint64_t kSyncEvery = 100'000;
    uint64_t nextSync = kSyncEvery;
    auto lastProgress = std::chrono::steady_clock::now();
    while (readError.empty() && !importer.Stopped()) {
        archive_entry *e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        // Only a fatal result ends the import. A warning still comes with a usable entry and goes
        // on as usual.
        if (r == ARCHIVE_FATAL) {
            readError = std::string("cannot read the archive: ") + archive_error_string(a);
            break;
        }
        const char *rawPath = archive_entry_pathname(e);
        // Copied because the entry is reused for the next header, while the path goes on to a
        // worker.
        std::string path = rawPath ? rawPath : "";
        if (std::chrono::steady_clock::now() - lastProgress > 250ms) {
            lastProgress = std::chrono::steady_clock::now();
            importer.Progress(done(), total);
            // Looked at only on a progress tick, so the sync may come late: if 130,000 are
            // imported by then, the next is due at 230,000.
            if (importer.Counts().imported >= nextSync) {
                db.Sync(false);
                nextSync = importer.Counts().imported + kSyncEvery;
            }
        }
        if (r == ARCHIVE_RETRY) {
            importer.Skip(path, "unreadable header", importer.Other());
            continue;
        }
        const mode_t type = archive_entry_filetype(e);
        if (type == AE_IFDIR) continue;
        const auto name = ParseMemberName(path);
        const char *target = archive_entry_hardlink(e);
        // Comes before the file type, since a hard link names an earlier member and need not carry
        // data of its own.
        if (target) {
            const auto from = ParseMemberName(target);
            if (!from) {
                importer.Skip(path, "a link to " + Printable(target) + ", which holds no stored record",
                              importer.Invalid());
                continue;
            }
            if (!name) {
                importer.Skip(path, "not a category/discid member", importer.Other());
                continue;
            }
            // Queued under the target's key and not its own, so it stands behind a target that
            // came earlier in the archive.
            importer.Give(KeyOf(*from), Job{std::move(path), {}, target});
            continue;
        }
        if (type != AE_IFREG) {
            importer.Skip(path, "not a regular file", importer.Other());
            continue;
        }
        if (!name) {
            importer.Skip(path, "not a category/discid member", importer.Other());
            continue;
        }
        // Rejects by the declared size without reading the data, which also bounds the reservation
        // below. The next header call skips whatever was left unread.
        if (archive_entry_size_is_set(e) && archive_entry_size(e) > static_cast<la_int64_t>(kMaxRecordFileBytes)) {
            importer.Skip(path, "larger than " + std::to_string(kMaxRecordFileBytes >> 20) + " MiB",
                          importer.Invalid());
            continue;
        }
        std::string data;
        data.reserve(archive_entry_size_is_set(e) ? static_cast<std::size_t>(archive_entry_size(e)) : 4096);
        char buffer[64 * 1024];
        la_ssize_t n;
        // Stops soon after the limit is passed, so a member without a declared size can overshoot
        // by no more than one 64 KiB buffer. The size check below then turns it down.
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0 && data.size() <= kMaxRecordFileBytes)
            data.append(buffer, static_cast<std::size_t>(n));
        if (n < 0) {
            // A fatal error leaves the outer loop, because nothing after it can be read; other
            // errors cost only this member.
            if (archive_errno(a) != 0 && n == ARCHIVE_FATAL) {
                readError = std::string("cannot read the archive: ") + archive_error_string(a);
                break;
            }
            importer.Skip(path, std::string("unreadable: ") + archive_error_string(a), importer.Invalid());
            continue;
        }
        if (data.size() > kMaxRecordFileBytes) {
            importer.Skip(path, "larger than " + std::to_string(kMaxRecordFileBytes >> 20) + " MiB",
                          importer.Invalid());
            continue;
        }
        // The parsed name holds numbers and no view into path, so path can be moved here. Give
        // blocks while the lane is full, which slows the reading to the workers' pace.
        importer.Give(KeyOf(*name), Job{std::move(path), std::move(data), {}});
    }
    // Must come before the error and the counts are read: only after the join are the counts final
    // and a failure among the last queued jobs known.
    importer.Close();
    // The program's own words say more than the cut stream they left.
    if (decompressor)
        if (auto why = decompressor->Finish(importer.Stopped() && readError.empty()))
            readError = "cannot read the archive: " + *why;
    importer.Progress(done(), total);
    archive_read_free(a);

    // A failed store takes precedence over a reading error, and both over a failed flush.
    std::string error = importer.Error();
    if (error.empty()) error = readError;
    // The flush stands first in the condition so that it runs even after an error: records stored
    // before it remain and are still counted in the result.
    if (!db.SyncFileSystem() && error.empty()) error = "cannot flush the database's file system";
    db.Sync(false);
    result.counts = importer.Counts();
    result.ok = error.empty();
    result.error = std::move(error);
    return result;
}

} // namespace cddb::server
