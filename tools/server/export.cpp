// The export subcommand: the folder read category by category in disc id
// order, each record checked by the rule every record passes, written with
// libarchive.
#include "export.h"

#include "charset.h"
#include "database.h"
#include "decompressor.h"
#include "folder.h"
#include "record.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cddb::server {

namespace {

bool EndsWith(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// Picks the filter for the file's name: a program when wanted and present,
// else libarchive's own.
int AddFilter(archive *a, const std::string &file, bool program) {
    // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1.
    const std::string threads = std::to_string(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    struct Choice {
        const char *program;
        std::string args;
        int (*own)(archive *);
    };
    // bzip2 stands unless a name below replaces it, so a file name with an unknown ending is
    // compressed with bzip2 too.
    Choice c{"lbzip2", " -c -n " + threads, archive_write_add_filter_bzip2};
    if (EndsWith(file, ".tar")) return ARCHIVE_OK;
    if (EndsWith(file, ".tar.gz") || EndsWith(file, ".tgz")) c = {"pigz", " -c -p " + threads, archive_write_add_filter_gzip};
    if (EndsWith(file, ".tar.xz") || EndsWith(file, ".txz")) c = {"xz", " -c -T " + threads, archive_write_add_filter_xz};
    if (program)
        if (const auto path = FindProgram(c.program)) return archive_write_add_filter_program(a, (*path + c.args).c_str());
    return c.own(a);
}

// Owns the libarchive writer and one entry that Member clears and uses again for each file, so
// nothing of the previous member carries over. The destructor frees both on every return path of
// ExportArchive.
struct Writer {
    archive *a = archive_write_new();
    archive_entry *e = archive_entry_new();
    ~Writer() {
        archive_entry_free(e);
        archive_write_free(a);
    }
    bool Member(const std::string &path, const struct stat &st, std::string_view data, const std::string &linkTo) {
        archive_entry_clear(e);
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        // A hard link member is a header alone: size 0 and no data after it. linkTo must name a
        // member written earlier in the same archive, or an unpacking program has nothing to link
        // to.
        if (!linkTo.empty()) {
            archive_entry_set_hardlink(e, linkTo.c_str());
            archive_entry_set_size(e, 0);
            return archive_write_header(a, e) == ARCHIVE_OK;
        }
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        if (archive_write_header(a, e) != ARCHIVE_OK) return false;
        return archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
    }
};

} // namespace

// Reads the three numbers at fixed places, digits only, so signs, blanks and one-digit months are
// refused. The calendar is checked here because timegm would quietly turn a day such as 2023-02-30
// into one in March.
std::optional<std::time_t> ParseDay(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    int v[3] = {};
    const std::size_t at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i)
        for (std::size_t k = at[i][0]; k < at[i][0] + at[i][1]; ++k) {
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
            v[i] = v[i] * 10 + (t[k] - '0');
        }
    // February has 29 here; the leap test below takes that day away in other years. 2000 is a leap
    // year by the 400 rule, 2100 is not.
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (v[0] % 4 == 0 && v[0] % 100 != 0) || v[0] % 400 == 0;
    // The month's range is tested before kDays[v[1] - 1] is read: month 0 or 13 would index
    // outside the table.
    if (v[0] < 1970 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > kDays[v[1] - 1] || (v[1] == 2 && v[2] == 29 && !leap))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    // timegm reads tm as UTC, whatever the local time zone: "1970-01-02" gives 86400.
    return ::timegm(&tm);
}

ExportResult ExportArchive(const std::filesystem::path &db, const std::string &file, const ExportOptions &options,
                           const std::function<void(const std::string &)> &refused) {
    ExportResult result;
    const auto fail = [&](std::string error) {
        result.ok = false;
        result.error = std::move(error);
        return result;
    };
    const Fd root = OpenRoot(db.string());
    if (!root) return fail(ErrnoText("cannot open " + db.string(), errno));
    // The temporary file lies in the same directory as file, so the rename at the end stays on one
    // file system and replaces an older archive in one step. The process id keeps two exports
    // running at once from sharing it.
    const std::string temp = file + ".tmp." + std::to_string(::getpid());
    Writer w;
    archive_write_set_format_gnutar(w.a);
    if (AddFilter(w.a, file, options.compressorProgram) != ARCHIVE_OK ||
        archive_write_open_filename(w.a, temp.c_str()) != ARCHIVE_OK)
        return fail("cannot write " + temp + ": " + archive_error_string(w.a));
    // For failures once the archive is open: closes it and removes the temporary file. Callers
    // build the message, archive_error_string included, before this runs, so the close cannot
    // change the error that is reported.
    const auto abandon = [&](std::string error) {
        archive_write_close(w.a);
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };

    for (std::string_view category : kCategories) {
        const Fd dir = OpenSubdir(root.Get(), category);
        if (!dir) continue;
        auto entries = ListDir(dir.Get());
        if (!entries) return abandon(ErrnoText("cannot list " + (db / category).string(), errno));
        std::vector<std::pair<uint32_t, std::string>> names;
        // A name counts only when it is exactly the text its parsed id is written as, so other
        // files in the folder are passed over and no id comes twice in names.
        for (DirEntry &d : *entries)
            if (const auto id = ParseDiscId8(d.name); id && DiscIdText(*id) == d.name) names.emplace_back(*id, d.name);
        // Directory order is arbitrary. Sorting by id makes the member order repeatable, and of
        // several filings of one record the lowest id exported carries the bytes.
        std::sort(names.begin(), names.end());
        // Records filed under several DISCIDs, by their text: the second
        // filing of the same bytes is a link to the first.
        std::map<std::string, std::string> shared;
        for (const auto &[id, name] : names) {
            struct stat st {};
            // A symbolic link is looked at itself, not followed, and so fails S_ISREG like a
            // directory does.
            if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            // This comes before a record enters shared, so a link never points to a filing that
            // since has left out of the archive.
            if (options.since && st.st_mtim.tv_sec < *options.since) continue;
            const auto bytes = ReadBeneath(dir.Get(), name);
            if (!bytes) continue; // gone meanwhile
            // The check, the comparison in shared and the archive all use this converted text, not
            // the stored bytes; two filings that differ only in charset or line ends can still
            // become one member and a link.
            const std::string text = NormalizeLineEnds(StoredToUtf8(*bytes));
            RecordFacts facts;
            const std::string path = std::string(category) + "/" + name;
            if (auto why = CheckRecordText(id, text, false, &facts)) {
                ++result.refused;
                if (refused) refused(path + ": " + *why);
                continue;
            }
            std::string linkTo;
            // Only records that list more than one DISCID are kept in shared, which spares holding
            // the text of all the others in memory.
            if (facts.discids.size() > 1) {
                // try_emplace leaves an existing entry alone, so a third filing links to the first
                // one's path too, not to the second, which is itself a link.
                auto [it, fresh] = shared.try_emplace(text, path);
                if (!fresh) linkTo = it->second;
            }
            if (!w.Member(path, st, text, linkTo)) return abandon("cannot write " + temp + ": " + archive_error_string(w.a));
            ++(linkTo.empty() ? result.records : result.links);
        }
    }
    // Closing writes out what the filter and libarchive still hold, so a full disk may show only
    // here. It must succeed before the rename, or a cut-off archive could take the place of a good
    // one.
    if (archive_write_close(w.a) != ARCHIVE_OK) return abandon("cannot write " + temp + ": " + archive_error_string(w.a));
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        // Saved first, since unlink may set errno itself.
        const int e = errno;
        ::unlink(temp.c_str());
        return fail(ErrnoText("cannot rename " + temp + " to " + file, e));
    }
    result.ok = true;
    return result;
}

} // namespace cddb::server
