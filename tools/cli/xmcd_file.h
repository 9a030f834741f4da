// An xmcd disc file as the user submits it: its track offsets and disc
// length from the comment block, its fields, and the library's submission
// record built from them.
#pragma once

#include "cddb.h"
#include "text.h"
#include "toc.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::cli {

// Texts are in the submission's character set, with escapes resolved and
// continued lines joined.
struct SubmitDisc {
    Toc toc;            // lead-out from the disc length (whole seconds)
    std::string discid; // DISCID as the file gives it, possibly several ids
    std::string artist, title, extd, year, genre;
    std::vector<std::string> ttitles, extts; // one per track
    int revision = 0;                        // of the "# Revision:" comment
};

// What an xmcd text says, unchecked: the offsets and disc length of the
// comment block, its revision, and each key's value with continued lines
// joined (escapes not yet resolved).
struct XmcdFields {
    std::vector<int32_t> offsets;
    std::optional<int32_t> seconds;
    bool lengthGiven = false; // a "# Disc length:" line, with a number or not
    std::optional<int32_t> revision;
    std::map<std::string, std::string, std::less<>> values;

    // The key's value with escapes resolved; empty when absent.
    std::string Value(std::string_view key) const;
};
XmcdFields ReadXmcdFields(std::string_view text);
// DTITLE's "artist / title"; a title without " / " is both.
std::pair<std::string, std::string> SplitDtitle(const std::string &dtitle);
// 12 for "TTITLE12" with prefix "TTITLE"; -1 for another key.
int TrackIndex(std::string_view key, std::string_view prefix);

// The file's text in charset, the one the submission declares: a file in
// UTF-8 is taken as ISO-8859-1 when its characters fit, a file in ISO-8859-1
// is taken into UTF-8. Throws UsageError for a file that does not describe a
// disc or whose characters charset cannot carry.
SubmitDisc ParseXmcdFile(std::string_view text, Charset charset);

// "\n", "\t" and "\\" resolved; any other backslash stays as it is.
std::string UnescapeXmcdValue(std::string_view value);

// The eleven categories of the protocol.
bool IsStandardCategory(std::string_view name);
// The name of the file's folder when it is a category, as in a database
// laid out category/discid.
std::optional<std::string> CategoryFromPath(std::string_view path);

// The record refers to the disc's texts, which must outlive it.
class SubmitRecord {
public:
    SubmitRecord(const SubmitDisc &disc, std::string category);
    SubmitRecord(const SubmitRecord &) = delete;
    SubmitRecord &operator=(const SubmitRecord &) = delete;
    const CddbSubmitRecord *Get() const { return &record_; }

private:
    CddbToc toc_{};
    std::string category_;
    CddbSubmitRecord record_{};
};

} // namespace cddb::cli
