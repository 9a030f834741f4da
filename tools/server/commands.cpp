// Parsing and answering each command.
#include "commands.h"

#include "base/text.h"
#include "charset.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#ifndef CDDB_SERVER_VERSION
// Must expand to a string literal, quotes included, because the VER reply joins it to its
// neighbours by literal concatenation.
#define CDDB_SERVER_VERSION "0"
#endif

namespace cddb::server {

namespace {

constexpr const char *kListFollows = " (until terminating `.')";
constexpr const char *kCrLf = "\r\n";

} // namespace

// Splits on spaces and tabs only. Runs of them count as one gap and no empty word is ever
// returned, so "  cddb\tread " gives "cddb" and "read", and blank text gives an empty list.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    // A query has a word per track: counted first, the list grows once.
    std::size_t count = 0;
    // Counts the places where a word starts: a character that is no separator and is either first
    // or preceded by one.
    for (std::size_t k = 0; k < text.size(); ++k)
        count += text[k] != ' ' && text[k] != '\t' && (k == 0 || text[k - 1] == ' ' || text[k - 1] == '\t');
    words.reserve(count);
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}


namespace {

// Unsigned decimal only: a sign, a space or any other character makes it nullopt. The limit of
// nine digits keeps the largest value, 999999999, inside int32_t, so the sum below needs no
// overflow test. Leading zeros count towards the nine.
std::optional<int32_t> Number(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string Line(std::string_view text) { return std::string(text) + kCrLf; }

// Joins the status line, the list and the closing "." line. The lines are sent as given, so a
// caller must not pass one that is just ".", which the client would take for the end; TextLines
// sees to that for side files.
std::string ListReply(std::string_view status, const std::vector<std::string> &lines) {
    std::string out = Line(status);
    for (const std::string &l : lines) out += Line(l);
    return out + Line(".");
}

const std::string kSyntaxError = Line("500 Command syntax error.");

// A disc holds 99 tracks at most; a longer table is a malformed command.
constexpr int32_t kMaxQueryTracks = 99;

// "n off_1 ... off_n nsecs" into a shape; nullopt on any fault.
std::optional<DiscShape> ParseToc(const std::vector<std::string> &w, std::size_t from) {
    // At least the count and the length must be there before w[from] is read.
    if (w.size() < from + 2) return std::nullopt;
    const auto n = Number(w[from]);
    // The word count must fit exactly. For "cddb query id 2 150 20000 400" from is 3 and n is 2,
    // so 3 + 2 + 2 = 7 words are needed. The range test comes first, so a zero never reaches the
    // cast.
    if (!n || *n < 1 || *n > kMaxQueryTracks || w.size() != from + 2 + static_cast<std::size_t>(*n))
        return std::nullopt;
    DiscShape shape;
    for (int32_t i = 0; i < *n; ++i) {
        const auto off = Number(w[from + 1 + static_cast<std::size_t>(i)]);
        if (!off) return std::nullopt;
        shape.offsets.push_back(*off);
    }
    const auto secs = Number(w.back());
    if (!secs) return std::nullopt;
    shape.lengthSeconds = *secs;
    return shape;
}

std::string MatchLine(const Match &m) { return m.category + " " + DiscIdText(m.discid) + " " + m.dtitle; }

// True, and the caller told, when the caller must not wait for the disk.
bool MustNotWait(const ServerStatus &status) {
    // A null wouldWait means that the caller may block. Otherwise the flag is raised and the empty
    // reply that follows is no answer at all. As the call has this side effect, callers put it
    // last in their conditions, after finding that the disk is really needed.
    if (status.wouldWait) *status.wouldWait = true;
    return status.wouldWait != nullptr;
}

// Answers with one of four outcomes: no match, one exact match on a single line, a list of exact
// matches, or a list of inexact ones. QueryNeedsInexactSearch parses the same words in the same
// way, so a change to the accepted syntax belongs in both.
std::string Query(const Database &db, const std::vector<std::string> &w, int level, const ServerStatus &status) {
    if (w.size() < 3) return kSyntaxError;
    const auto discid = ParseDiscIdLoose(w[2]);
    const auto shape = ParseToc(w, 3);
    if (!discid || !shape) return kSyntaxError;
    // With the index in memory the flag stays untouched and the query goes ahead even for a caller
    // that must not wait.
    if (!db.IndexInMemory() && MustNotWait(status)) return {};
    const QueryMatches found = db.Query(*discid, *shape, status.wouldWait);
    // The search can raise the flag itself; what it found is then not used, not even to report "no
    // match".
    if (status.wouldWait && *status.wouldWait) return {};
    // The index is damaged and the folder alone cannot say: no answer is
    // better than a wrong "no match".
    if (found.unsound) return Line("402 Server error.");
    if (found.matches.empty()) return Line("202 No match for disc ID " + DiscIdText(*discid) + ".");
    // Several exact matches have their own list from level 4 on; before it
    // the first of them is the answer.
    if (found.exact && (found.matches.size() == 1 || level < 4))
        return Line("200 " + MatchLine(found.matches[0]));
    std::vector<std::string> lines;
    for (const Match &m : found.matches) lines.push_back(MatchLine(m));
    if (found.exact)
        return ListReply(std::string("210 Found exact matches, list follows") + kListFollows, lines);
    return ListReply(std::string("211 Found inexact matches, list follows") + kListFollows, lines);
}

// Looks up one record and sends it line by line, fitting the DYEAR and DGENRE fields to the
// client's level on the way. The stored text itself is not changed.
std::string Read(const Database &db, const std::vector<std::string> &w, int level, const ServerStatus &status) {
    if (w.size() != 4) return kSyntaxError;
    const int category = CategoryIndex(w[2]);
    if (category < 0) return Line("501 Invalid category: " + Echo(w[2]) + ".");
    const auto discid = ParseDiscIdLoose(w[3]);
    if (!discid) return kSyntaxError;
    // From here on the table's own spelling of the category is used, for the lookup and in the
    // replies, not the client's word.
    const std::string name(kCategories[static_cast<std::size_t>(category)]);
    const std::string id = DiscIdText(*discid);
    bool failed = false, corrupt = false;
    std::optional<std::string> read;
    // The cache holds only records that passed the record rule.
    std::shared_ptr<const std::string> cached;
    // A caller that may block reads through the database and learns of failures. One that may not
    // gets the cached record or, on a miss, raises the flag and leaves. On the cached path failed
    // and corrupt stay false.
    if (!status.wouldWait) read = db.Read(name, *discid, &failed, &corrupt);
    else if (!(cached = db.ReadCached(name, *discid)) && MustNotWait(status)) return {};
    // Points into cached or read, which both live until the function returns, so the record is not
    // copied again.
    const std::string *text = cached ? cached.get() : read ? &*read : nullptr;
    // Out of descriptors, say: the record may well exist.
    if (!text && failed) return Line("402 Server error.");
    // Tested before the "401" below, so that a damaged record is not reported as one that does not
    // exist.
    if (corrupt) return Line("403 Database entry is corrupt.");
    if (!text) return Line("401 " + name + " " + id + " No such CD entry in database.");
    std::string out;
    // Each line gains a CR; a few lines may be added.
    out.reserve(text->size() + text->size() / 16 + 128);
    const auto add = [&out](std::string_view line) {
        out += line;
        out += kCrLf;
    };
    add("210 " + name + " " + id + " CD database entry follows" + kListFollows);
    // DYEAR and DGENRE came with level 5: older clients do not expect them,
    // newer ones expect both, empty when the record has none, after DTITLE.
    bool year = level < 5 || text->find("\nDYEAR=") != std::string::npos;
    // Below level 5 both flags start out true, which turns addMissing into a no-op. The newline in
    // the search pattern ties the match to the start of a line, so the same text inside another
    // field does not count.
    bool genre = level < 5 || text->find("\nDGENRE=") != std::string::npos;
    bool inTitle = false;
    const auto addMissing = [&] {
        if (!year) add("DYEAR=");
        if (!genre) add("DGENRE=");
        // Marks both as done, so later calls add nothing.
        year = genre = true;
    };
    std::size_t start = 0;
    while (start < text->size()) {
        const std::size_t lf = text->find('\n', start);
        const std::string_view line = std::string_view(*text).substr(start, lf - start);
        start = lf + 1;
        const bool yearLine = line.starts_with("DYEAR="), genreLine = line.starts_with("DGENRE=");
        // A title may run over several DTITLE lines, so the gap is filled at the first line after
        // them that is neither field. If only DGENRE is missing, it thus lands after the record's
        // DYEAR. If only DYEAR is missing, the last branch puts it ahead of DGENRE: DTITLE,
        // DGENRE=Rock goes out as DTITLE, DYEAR=, DGENRE=Rock.
        if (line.starts_with("DTITLE=")) inTitle = true;
        else if (inTitle && !yearLine && !genreLine) addMissing();
        else if (genreLine && !year) {
            add("DYEAR=");
            year = true;
        }
        // Older clients get the record without these two lines.
        if (level < 5 && (yearLine || genreLine)) continue;
        add(line);
    }
    // For a record with no other line after its title; otherwise the fields are already in place.
    addMissing();
    add(".");
    return out;
}

std::string Lscat() {
    std::vector<std::string> lines(kCategories.begin(), kCategories.end());
    return ListReply(std::string("210 OK, category list follows") + kListFollows, lines);
}

// The lines of a side file; lines that start with "#" are the file's own
// notes and are not sent.
std::vector<std::string> TextLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        // A last line without a newline is still taken; start then passes the end and the loop
        // stops.
        if (lf == std::string_view::npos) lf = text.size();
        std::string line(text.substr(start, lf - start));
        start = lf + 1;
        if (line.starts_with("#")) continue;
        // A line of its own "." would end the reply early.
        if (line.starts_with(".")) line.insert(0, " ");
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string Motd(const Database &db) {
    const auto motd = db.ReadSideFile("motd");
    if (!motd) return Line("401 No message of the day available.");
    std::tm tm{};
    // UTC, so the stamp does not depend on the time zone of the machine. The tm fields count
    // months from 0 and years from 1900, hence the additions below.
    gmtime_r(&motd->modified, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return ListReply(std::string("210 Last modified: ") + stamp + " MOTD follows" + kListFollows,
                     TextLines(motd->text));
}

std::string Sites(const Database &db, int level) {
    const auto file = db.ReadSideFile("sites");
    std::vector<std::string> lines;
    if (file) {
        for (const std::string &line : TextLines(file->text)) {
            const std::vector<std::string> f = Words(line);
            if (f.empty()) continue;
            // From level 3 on the file's lines are sent as they stand, whatever protocol they
            // name; only blank ones are left out.
            if (level >= 3) {
                lines.push_back(line);
                continue;
            }
            // The older form lists cddbp sites only: site port latitude longitude description.
            if (f.size() < 7 || !EqualsIgnoreCase(f[1], "cddbp")) continue;
            // Drops the protocol word and the fourth word: "host cddbp 888 - N W Town" becomes
            // "host 888 N W Town". The test for seven words above guarantees f[5] and at least one
            // word of description.
            std::string old = f[0] + " " + f[2] + " " + f[4] + " " + f[5];
            for (std::size_t i = 6; i < f.size(); ++i) old += " " + f[i];
            lines.push_back(old);
        }
    }
    // A missing file and one with nothing to show at this level get the same reply.
    if (lines.empty()) return Line("401 No site information available.");
    return ListReply(std::string("210 OK, site information follows") + kListFollows, lines);
}

std::string Stat(const Database &db, int level, const ServerStatus &status) {
    // The totals come from the index, so this follows the same waiting rule as Query.
    if (!db.IndexInMemory() && MustNotWait(status)) return {};
    const auto counts = db.Counts();
    std::size_t total = 0;
    for (std::size_t c : counts) total += c;
    // Only the level, interface, posting, user and entry figures vary; the other rows are fixed
    // text. Posting reads "no" only when access is set and its policy is Off, so a null access
    // gives "yes".
    std::vector<std::string> lines = {
        "Server status:",
        "    current proto: " + std::to_string(level),
        "    max proto: " + std::to_string(kMaxProtocolLevel),
        status.interface == Interface::Cddbp ? "    interface: cddbp" : "    interface: http",
        "    gets: no",
        "    puts: no",
        "    updates: no",
        status.access && status.access->submissions == SubmissionPolicy::Off ? "    posting: no" : "    posting: yes",
        "    validation: accepted",
        "    quotes: no",
        "    strip ext: no",
        "    secure: no",
        "    current users: " + std::to_string(status.currentUsers),
        "    max users: " + std::to_string(status.maxUsers),
        "Database entries: " + std::to_string(total),
        "Database entries by category:",
    };
    // Pairs counts with kCategories by position, so both must keep the same order and counts needs
    // an entry for each category.
    for (std::size_t i = 0; i < kCategories.size(); ++i)
        lines.push_back("    " + std::string(kCategories[i]) + ": " + std::to_string(counts[i]));
    return ListReply(std::string("210 OK, status information follows") + kListFollows, lines);
}

// The topic must be written in lower case with single spaces, the form Help builds from the
// client's words.
struct HelpTopic {
    const char *topic;
    std::vector<std::string> text;
};

const std::vector<HelpTopic> &HelpTopics() {
    // Built on the first call and shared after that; C++ makes this initialization safe when
    // several threads arrive at once.
    static const std::vector<HelpTopic> topics = {
        {"", {"The following commands are supported:", "", "CDDB <subcmd> (valid subcmds: LSCAT QUERY READ)",
              "DISCID ntrks off_1 off_2 ... off_n nsecs", "HELP [command [subcmd]]", "MOTD", "PROTO [level]",
              "QUIT", "SITES", "STAT", "VER", "WHOM", "",
              "Records are submitted by HTTP POST to /~cddb/submit.cgi."}},
        {"cddb", {"CDDB <subcmd>", "    Database commands. Valid subcmds: LSCAT QUERY READ"}},
        {"cddb lscat", {"CDDB LSCAT", "    Lists the categories of the database."}},
        {"cddb query", {"CDDB QUERY discid ntrks off_1 off_2 ... off_n nsecs",
                        "    Finds the records of a disc: exact matches by disc ID and table",
                        "    of contents, else inexact matches by the table alone."}},
        {"cddb read", {"CDDB READ category discid", "    Sends the record of that category and disc ID."}},
        {"discid", {"DISCID ntrks off_1 off_2 ... off_n nsecs", "    Computes the disc ID of a table of contents."}},
        {"help", {"HELP [command [subcmd]]", "    Shows help on the commands, or on one of them."}},
        {"motd", {"MOTD", "    Shows the message of the day."}},
        {"proto", {"PROTO [level]", "    Shows the protocol level; over HTTP the proto field sets it."}},
        {"quit", {"QUIT", "    Ends the session."}},
        {"sites", {"SITES", "    Lists the servers of this database."}},
        {"stat", {"STAT", "    Shows the state of the server and the size of the database."}},
        {"ver", {"VER", "    Shows the version of the server."}},
        {"whom", {"WHOM", "    Lists the users of the server; this server does not offer it."}},
    };
    return topics;
}

std::string Help(const std::vector<std::string> &w) {
    std::string topic;
    // "HELP CDDB Read" gives "cddb read". Plain HELP leaves the topic empty, which matches the
    // first entry, the list of commands.
    for (std::size_t i = 1; i < w.size(); ++i) topic += (i > 1 ? " " : "") + LowerAscii(w[i]);
    for (const HelpTopic &t : HelpTopics())
        if (topic == t.topic)
            return ListReply(std::string("210 OK, help information follows") + kListFollows, t.text);
    return Line("401 No help information available for " + Echo(topic) + ".");
}

} // namespace

namespace {

// Without an argument it reports the level, with one it changes it. A value that is no number or
// out of range gets "501", the level already in force "502".
std::string Proto(const CommandCall &c) {
    if (c.words.size() == 1)
        return Line("200 CDDB protocol level: current " + std::to_string(c.level) + ", supported " +
                    std::to_string(kMaxProtocolLevel));
    const auto want = Number(c.words[1]);
    if (!want || *want < 1 || *want > kMaxProtocolLevel) return Line("501 Illegal CDDB protocol level.");
    if (*want == c.level) return Line("502 Protocol level already " + std::to_string(c.level) + ".");
    // The call object is const, yet the level can be set through it: this is how the new level
    // gets back to the code that ran the command.
    c.level = *want;
    return Line("201 OK, CDDB protocol level now: " + std::to_string(c.level));
}

std::string DiscId(const CommandCall &c) {
    // The table starts at word 1, as no disc ID comes before it: "discid 2 150 20000 400" has 1 +
    // 2 + 2 = 5 words. The command table sets no upper limit, so the exact count is checked here.
    const auto shape = ParseToc(c.words, 1);
    if (!shape) return kSyntaxError;
    XmcdComments comments;
    comments.offsets = shape->offsets;
    comments.discLength = shape->lengthSeconds;
    // Goes through the comment fields of a record, so the ID follows the same computation as for
    // stored ones. A table that yields no ID is answered as a syntax error.
    const auto id = ComputedDiscId(comments);
    if (!id) return kSyntaxError;
    return Line("200 Disc ID is " + DiscIdText(*id));
}

std::string Refused(const CommandCall &) { return Line("401 Permission denied."); }

// As an upper limit this never refuses, since no word count can exceed it.
constexpr std::size_t kAny = SIZE_MAX;

// clang-format off
const CommandSpec kCommands[] = {
    // verb     sub      words     reads  hello  ends
    {"cddb",    "query", 3, kAny,  true,  true,  false, [](const CommandCall &c) { return Query(c.db, c.words, c.level, c.status); }},
    {"cddb",    "read",  4, 4,     true,  true,  false, [](const CommandCall &c) { return Read(c.db, c.words, c.level, c.status); }},
    {"cddb",    "lscat", 2, 2,     false, true,  false, [](const CommandCall &) { return Lscat(); }},
    {"cddb",    "hello", 2, kAny,  false, false, false, nullptr},
    // motd and sites are held in memory, loaded again after each pass.
    {"motd",    "",      1, 1,     false, false, false, [](const CommandCall &c) { return Motd(c.db); }},
    {"help",    "",      1, kAny,  false, false, false, [](const CommandCall &c) { return Help(c.words); }},
    {"ver",     "",      1, 1,     false, false, false, [](const CommandCall &) {
        return Line("200 cddb-server v" CDDB_SERVER_VERSION " Copyright (c) the cddb project."); }},
    {"stat",    "",      1, 1,     true,  false, false, [](const CommandCall &c) { return Stat(c.db, c.level, c.status); }},
    {"sites",   "",      1, 1,     false, false, false, [](const CommandCall &c) { return Sites(c.db, c.level); }},
    {"whom",    "",      1, 1,     false, false, false, [](const CommandCall &) { return Line("401 No user information available."); }},
    {"quit",    "",      1, 1,     false, false, true,  [](const CommandCall &c) {
        return Line("230 " + c.status.hostName + " Closing connection.  Goodbye."); }},
    {"proto",   "",      1, 2,     false, false, false, Proto},
    {"discid",  "",      1, kAny,  false, false, false, DiscId},
    // What freedb's server offers its own operators and a mirror refuses.
    {"cddb",    "write", 2, kAny,  false, false, false, Refused},
    {"cddb",    "unlink", 2, kAny, false, false, false, Refused},
    {"log",     "",      1, kAny,  false, false, false, Refused},
    {"get",     "",      1, kAny,  false, false, false, Refused},
    {"put",     "",      1, kAny,  false, false, false, Refused},
    {"update",  "",      1, kAny,  false, false, false, Refused},
    {"validate", "",     1, kAny,  false, false, false, Refused},
    {"write",   "",      1, kAny,  false, false, false, Refused},
    {"unlink",  "",      1, kAny,  false, false, false, Refused},
};
// clang-format on

// A verb whose commands all have a second word.
bool TakesSub(std::string_view verb) {
    // Tells an incomplete command from an unknown one: true for "cddb", false for "motd" or a verb
    // that is not in the table.
    for (const CommandSpec &spec : kCommands)
        if (spec.verb == verb && !spec.sub.empty()) return true;
    return false;
}

} // namespace

// The result points into the static table: it stays valid for the whole run and is not to be
// freed. Null means that no row fits.
const CommandSpec *FindCommand(const std::vector<std::string> &w) {
    if (w.empty()) return nullptr;
    const std::string verb = LowerAscii(w[0]);
    const std::string sub = w.size() > 1 ? LowerAscii(w[1]) : std::string();
    // The first fit wins. A row with an empty sub takes any second word, so it would hide later
    // rows of the same verb. Only the input is lowered, so the table must be in lower case.
    for (const CommandSpec &spec : kCommands)
        if (spec.verb == verb && (spec.sub.empty() || spec.sub == sub)) return &spec;
    return nullptr;
}

// Finds the row, checks the number of words against it and calls its handler. Handlers rely on
// that check for the words they index, so a row's limits and its handler must be changed together.
std::string RunCommand(const Database &db, const std::vector<std::string> &w, int &level,
                       const ServerStatus &status) {
    if (w.empty()) return Line("500 Command syntax error: no command given.");
    const CommandSpec *spec = FindCommand(w);
    // A row without a handler, such as "cddb hello", counts as unrecognized here, although
    // FindCommand does find it.
    if (!spec || !spec->handler) {
        // "cddb" alone lacks its second word; "cddb foo" names no command.
        if (!spec && w.size() < 2 && TakesSub(LowerAscii(w[0]))) return kSyntaxError;
        return Line("500 Unrecognized command.");
    }
    // "cddb query" alone finds its row but has 2 words of at least 3; "motd now" has 2 of at most
    // 1. Both are syntax errors, not unknown commands.
    if (w.size() < spec->minWords || w.size() > spec->maxWords) return kSyntaxError;
    return spec->handler(CommandCall{db, w, level, status});
}

// Lets a caller tell a costly query before running it. Other commands and malformed queries give
// false, since Query answers the latter without any search.
bool QueryNeedsInexactSearch(const Database &db, const std::vector<std::string> &w) {
    if (w.size() < 3 || !EqualsIgnoreCase(w[0], "cddb") || !EqualsIgnoreCase(w[1], "query")) return false;
    const auto discid = ParseDiscIdLoose(w[2]);
    const auto shape = ParseToc(w, 3);
    return discid && shape && !db.HasExactMatch(*discid, *shape);
}

bool CommandReadsDatabase(const std::vector<std::string> &w) {
    const CommandSpec *spec = FindCommand(w);
    // False for an unknown command too: its error reply needs nothing from the database.
    return spec && spec->readsDatabase;
}

bool WellFormedHello(std::string_view hello) {
    const std::vector<std::string> w = Words(hello);
    if (w.size() != 4) return false;
    // Control characters are refused, and that includes the tab, although Words would split on it.
    // The unsigned type matters: with a signed char, a byte such as 0xE9 would be negative and
    // fail the first test.
    for (unsigned char c : hello)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Checks the level, then the hello, then the command, and stops at the first fault with its reply
// in the body. When words is given it replaces fields.cmd, which is then not split at all.
CgiReply RunCgiCommand(const Database &db, const CgiFields &fields, const ServerStatus &status,
                       const std::vector<std::string> *words) {
    CgiReply reply;
    // A request without a proto field runs at level 1: Latin-1 text, no DYEAR or DGENRE, and only
    // the first of several exact matches.
    int level = 1;
    if (fields.proto) {
        const auto n = Number(*fields.proto);
        if (!n || *n < 1 || *n > kMaxProtocolLevel) {
            // 501, not 500: clients step their level down on this code.
            reply.body = Line("501 Illegal CDDB protocol level: " + Echo(*fields.proto) + ", 1 to 6 expected.");
            return reply;
        }
        level = *n;
    }
    // Set before the hello is checked, so the error replies below carry it as well.
    reply.utf8 = level >= 6;
    if (!fields.hello || !WellFormedHello(*fields.hello)) {
        reply.body = Line("500 Missing or malformed hello: user, host, client and version expected.");
        return reply;
    }
    const std::vector<std::string> split = words || !fields.cmd ? std::vector<std::string>{} : Words(*fields.cmd);
    // A reference to either list, with no copy made; split is a named variable so that it outlives
    // the call to RunCommand.
    const std::vector<std::string> &w = words ? *words : split;
    if (w.empty()) {
        reply.body = Line("500 Command syntax error: no command given.");
        return reply;
    }
    // A proto command answers for this request alone: the next one brings
    // its own level.
    reply.body = RunCommand(db, w, level, status);
    // Handlers work in UTF-8 at every level and the conversion happens once, here. It can change
    // the length of the body, so a size must be taken after it.
    if (!reply.utf8) reply.body = Utf8ToLatin1(reply.body);
    return reply;
}

} // namespace cddb::server
