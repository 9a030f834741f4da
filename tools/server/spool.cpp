// Entry files of the review folder, written atomically, and their way into
// the database.
#include "spool.h"

#include "folder.h"
#include "record.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <tuple>
#include <unistd.h>

namespace cddb::server {

namespace {

// Finds the first line that starts with the name and a colon, case-sensitively, and returns a view
// into head, so head must outlive the result. One space after the colon is dropped: for "Discid:
// 940aac0d" the name takes 6 characters, the colon and space 2, and the value starts at offset 8.
// A missing header and an empty one both give an empty view.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t lf = head.find('\n', start);
        if (lf == std::string_view::npos) lf = head.size();
        const std::string_view line = head.substr(start, lf - start);
        start = lf + 1;
        if (line.size() > name.size() + 1 && line.starts_with(name) && line[name.size()] == ':')
            return line.substr(name.size() + 1 + (line.size() > name.size() + 1 && line[name.size() + 1] == ' '));
    }
    return {};
}

// Header values come from a client: nothing in them may start a line.
std::string OneLine(std::string_view v) {
    // Cut at 256 bytes, not characters.
    std::string out(v.substr(0, 256));
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// Together with the process id this keeps temporary names apart, between threads by the counter
// and between processes by the id.
std::atomic<uint64_t> spoolCounter{0};

} // namespace

// Without a slash an id cannot leave the folder, and without a leading dot it is neither "." nor
// ".." nor one of the ".tmp." files SpoolRecord is still writing.
bool ValidSpoolId(std::string_view id) {
    if (id.empty() || id.size() > 64 || id[0] == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// ParseSpoolFile reads this back by splitting at the first empty line. The header part must
// therefore hold none, which is why the client's values pass through OneLine; the record comes
// last and may contain empty lines itself.
std::string SpoolFileText(const SpoolEntry &e) {
    std::string out = "Category: " + e.category + "\nDiscid: " + DiscIdText(e.discid) + "\nUser-Email: " +
                      OneLine(e.email) + "\n";
    if (!e.from.empty()) out += "From: " + OneLine(e.from) + "\n";
    out += "Received: " + std::to_string(static_cast<long long>(e.received)) + "\n\n";
    return out + e.text;
}

std::optional<SpoolEntry> ParseSpoolFile(std::string_view id, std::string_view text) {
    const std::size_t end = text.find("\n\n");
    if (end == std::string_view::npos) return std::nullopt;
    // The + 1 keeps the line feed that ends the last header line; the record starts after the
    // second one, at end + 2.
    const std::string_view head = text.substr(0, end + 1);
    SpoolEntry e;
    e.id = std::string(id);
    const int category = CategoryIndex(HeaderValue(head, "Category"));
    const auto discid = ParseDiscId8(HeaderValue(head, "Discid"));
    if (category < 0 || !discid) return std::nullopt;
    // Takes the spelling from the table, so the entry never carries a category the server does not
    // know.
    e.category = std::string(kCategories[static_cast<std::size_t>(category)]);
    e.discid = *discid;
    e.email = std::string(HeaderValue(head, "User-Email"));
    e.from = std::string(HeaderValue(head, "From"));
    // The bound is tested before each step, so the value stays below about 1.13e16 and cannot
    // overflow, however many digits the file holds. Characters other than digits are skipped, and
    // a missing header gives 0, which sorts the entry first.
    long long received = 0;
    for (char c : HeaderValue(head, "Received"))
        if (c >= '0' && c <= '9' && received < (1LL << 50)) received = received * 10 + (c - '0');
    e.received = static_cast<std::time_t>(received);
    e.text = std::string(text.substr(end + 2));
    return e;
}

// The text goes to a temporary name first and gets its id by a rename, so a listing sees either no
// entry or a complete one. A failed rename takes the temporary file away again.
std::optional<std::string> SpoolRecord(const std::string &dir, const CheckedRecord &record, std::string_view email,
                                       std::string_view from, std::string *error) {
    const Fd folder = OpenRoot(dir);
    if (!folder) {
        *error = ErrnoText("cannot open the spool folder " + dir, errno);
        return std::nullopt;
    }
    SpoolEntry e;
    e.category = record.category;
    e.discid = record.discid;
    e.email = std::string(email);
    e.from = std::string(from);
    e.received = std::time(nullptr);
    e.text = record.text;
    const std::string temp = ".tmp." + std::to_string(::getpid()) + "." + std::to_string(spoolCounter.fetch_add(1));
    if (auto why = WriteNewFile(folder.Get(), temp, SpoolFileText(e), true)) {
        *error = dir + ": " + *why;
        return std::nullopt;
    }
    // A name of its own, never over another entry's.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Two submissions of the same disc and category within one second differ only in the last
        // number: the first ends in "-0", the second finds that taken and ends in "-1".
        const std::string id = e.category + "-" + DiscIdText(e.discid) + "-" +
                               std::to_string(static_cast<long long>(e.received)) + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE makes the test for a free name and the rename a single step, so two
        // writers cannot both take one id. The fsync of the folder that follows is for the new
        // name, which is part of the folder and not of the file.
        if (::renameat2(folder.Get(), temp.c_str(), folder.Get(), id.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(folder.Get());
            return id;
        }
        // Only a taken name is worth another attempt; other errors would come back for the next
        // number too.
        if (errno != EEXIST) break;
    }
    *error = ErrnoText("cannot name the entry in " + dir, errno);
    ::unlinkat(folder.Get(), temp.c_str(), 0);
    return std::nullopt;
}

std::optional<std::vector<SpoolEntry>> ListSpool(const std::string &dir, std::string *error) {
    const Fd folder = OpenRoot(dir);
    const auto names = folder ? ListDir(folder.Get()) : std::nullopt;
    if (!names) {
        *error = ErrnoText("cannot list the spool folder " + dir, errno);
        return std::nullopt;
    }
    std::vector<SpoolEntry> out;
    for (const DirEntry &d : *names) {
        // Passes over temporary files, whose names start with a dot. A file that cannot be read or
        // parsed is left out as well, without failing the whole list.
        if (!ValidSpoolId(d.name)) continue;
        const auto text = ReadBeneath(folder.Get(), d.name);
        if (!text) continue;
        if (auto e = ParseSpoolFile(d.name, *text)) out.push_back(std::move(*e));
    }
    // The id breaks ties within a second. It compares as text, so "-10" comes before "-2".
    std::sort(out.begin(), out.end(), [](const SpoolEntry &a, const SpoolEntry &b) {
        return std::tie(a.received, a.id) < std::tie(b.received, b.id);
    });
    return out;
}

std::optional<SpoolEntry> ReadSpoolEntry(const std::string &dir, std::string_view id, std::string *error) {
    if (!ValidSpoolId(id)) {
        *error = "no entry is named " + Echo(id);
        return std::nullopt;
    }
    const Fd folder = OpenRoot(dir);
    if (!folder) {
        *error = ErrnoText("cannot open the spool folder " + dir, errno);
        return std::nullopt;
    }
    const auto text = ReadBeneath(folder.Get(), id);
    // An unreadable file and one that does not parse give the same message as a missing one.
    auto entry = text ? ParseSpoolFile(id, *text) : std::nullopt;
    if (!entry) *error = "no entry " + std::string(id) + " in " + dir;
    return entry;
}

bool RemoveSpoolEntry(const std::string &dir, std::string_view id, std::string *error) {
    const Fd folder = OpenRoot(dir);
    if (!folder || !ValidSpoolId(id) || ::unlinkat(folder.Get(), std::string(id).c_str(), 0) != 0) {
        *error = ErrnoText("cannot remove " + std::string(id) + " from " + dir, errno);
        return false;
    }
    ::fsync(folder.Get());
    return true;
}

// Store first, remove second: if the removal fails, the record is in the database and the entry is
// still in the folder. ok then stays false, although the line returned says that the record was
// stored.
std::string AcceptSpoolEntry(Database &db, const std::string &dir, const SpoolEntry &e, bool *ok) {
    *ok = false;
    // Filled by the check below and handed on to Store, so the facts belong to exactly the text
    // being stored.
    RecordFacts facts;
    // The rule may have changed since the entry was checked.
    if (auto why = CheckRecordText(e.discid, e.text, true, &facts)) return e.id + ": refused: " + *why;
    const auto outcome = db.Store(e.category, e.discid, e.text, facts, false, true);
    if (outcome.kind == Database::StoreOutcome::Stale)
        return e.id + ": refused: revision " + std::to_string(facts.comments.revision.value_or(0)) +
               " is not above the stored revision " + std::to_string(outcome.storedRevision);
    if (outcome.kind == Database::StoreOutcome::Failed) return e.id + ": cannot store: " + outcome.error;
    std::string error;
    if (!RemoveSpoolEntry(dir, e.id, &error)) return e.id + ": stored as " + e.category + "/" + DiscIdText(e.discid) + ", but " + error;
    *ok = true;
    return e.id + ": stored as " + e.category + "/" + DiscIdText(e.discid);
}

} // namespace cddb::server
