// Reading dump archives with libarchive, one member at a time.
#include "import.h"

#include "charset.h"

#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace cddb::server {

namespace {

struct MemberName {
    int category = -1;
    uint32_t discid = 0;
};

// "rock/1a2b3c4d", "./rock/1a2b3c4d" or under a top folder.
std::optional<MemberName> ParseMemberName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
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

ImportResult ImportArchive(Database &db, const std::string &file, const ImportHooks &hooks) {
    ImportResult result;
    ImportCounts &counts = result.counts;
    struct stat st {};
    const uint64_t total = ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    const auto finish = [&](std::string error) {
        result.ok = error.empty();
        result.error = std::move(error);
        archive_read_free(a);
        return result;
    };
    if (archive_read_open_filename(a, file.c_str(), 1 << 20) != ARCHIVE_OK)
        return finish(std::string("cannot open the archive: ") + archive_error_string(a));

    const auto skip = [&](std::string_view path, const std::string &why, uint64_t &counter) {
        ++counter;
        if (hooks.skipped) hooks.skipped(Printable(path) + ": " + why);
    };
    // Stores are not flushed one by one; the index is brought up to date
    // every so many records and the file system flushed at the end.
    constexpr uint64_t kSyncEvery = 100'000;
    auto lastProgress = std::chrono::steady_clock::now();
    std::string data;
    std::string error;
    for (;;) {
        archive_entry *e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r == ARCHIVE_FATAL) {
            error = std::string("cannot read the archive: ") + archive_error_string(a);
            break;
        }
        const char *rawPath = archive_entry_pathname(e);
        const std::string path = rawPath ? rawPath : "";
        if (hooks.progress && std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(250)) {
            lastProgress = std::chrono::steady_clock::now();
            hooks.progress(static_cast<uint64_t>(archive_filter_bytes(a, -1)), total, counts);
        }
        if (r == ARCHIVE_RETRY) {
            skip(path, "unreadable header", counts.other);
            continue;
        }
        const mode_t type = archive_entry_filetype(e);
        if (type == AE_IFDIR) continue;
        MemberVerdict verdict;
        if (const char *target = archive_entry_hardlink(e)) {
            // The same record filed under a further DISCID of its own.
            const auto from = ParseMemberName(target);
            const auto text = from ? db.Read(kCategories[static_cast<std::size_t>(from->category)], from->discid)
                                   : std::nullopt;
            if (!text) {
                skip(path, "a link to " + Printable(target) + ", which holds no stored record", counts.invalid);
                continue;
            }
            verdict = CheckDumpMember(path, *text);
        } else if (type != AE_IFREG) {
            skip(path, "not a regular file", counts.other);
            continue;
        } else if (archive_entry_size_is_set(e) && archive_entry_size(e) > static_cast<la_int64_t>(kMaxRecordFileBytes)) {
            skip(path, "larger than " + std::to_string(kMaxRecordFileBytes >> 20) + " MiB", counts.invalid);
            continue;
        } else {
            data.clear();
            char buffer[64 * 1024];
            la_ssize_t n;
            while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0 && data.size() <= kMaxRecordFileBytes)
                data.append(buffer, static_cast<std::size_t>(n));
            if (n < 0) {
                if (archive_errno(a) != 0 && n == ARCHIVE_FATAL) {
                    error = std::string("cannot read the archive: ") + archive_error_string(a);
                    break;
                }
                skip(path, std::string("unreadable: ") + archive_error_string(a), counts.invalid);
                continue;
            }
            verdict = CheckDumpMember(path, data);
        }
        if (!verdict.record) {
            skip(path, verdict.reason, verdict.reason == "not a category/discid member" ? counts.other : counts.invalid);
            continue;
        }
        const CheckedRecord &rec = *verdict.record;
        const auto outcome = db.Store(rec.category, rec.discid, rec.text, rec.facts, false, false);
        if (outcome.kind == Database::StoreOutcome::Failed) {
            error = "cannot store " + rec.category + "/" + DiscIdText(rec.discid) + ": " + outcome.error;
            break;
        }
        if (outcome.kind == Database::StoreOutcome::Stale) {
            skip(path,
                 "duplicate: revision " + std::to_string(rec.facts.comments.revision.value_or(0)) +
                     " is not above the stored revision " + std::to_string(outcome.storedRevision),
                 counts.duplicates);
            continue;
        }
        if (++counts.imported % kSyncEvery == 0) db.Sync(false);
    }
    if (hooks.progress) hooks.progress(static_cast<uint64_t>(archive_filter_bytes(a, -1)), total, counts);
    if (!db.SyncFileSystem() && error.empty()) error = "cannot flush the database's file system";
    db.Sync(false);
    return finish(std::move(error));
}

} // namespace cddb::server
