// One pass over the data lines files each under its key.
#include "disc_view.h"

#include "base/text.h"
#include "record.h"
#include "xmcd/xmcd.h"

#include <algorithm>
#include <map>

namespace cddb::server {

namespace {

// Takes one or two digits after prefix, so n stays below 100 and cannot overflow: with "TTITLE",
// "TTITLE12" gives 12, while "TTITLE" alone and "TTITLE123" give nullopt.
std::optional<int> TrackNumber(std::string_view key, std::string_view prefix) {
    if (!key.starts_with(prefix) || key.size() == prefix.size() || key.size() > prefix.size() + 2) return std::nullopt;
    int n = 0;
    for (char c : key.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n < kMaxRecordTracks ? std::optional<int>(n) : std::nullopt;
}

} // namespace

DiscView ReadDiscView(std::string_view text) {
    DiscView v;
    const XmcdComments comments = ParseXmcdComments(text);
    v.revision = comments.revision;
    v.lengthSeconds = comments.discLength.value_or(0);
    // std::less<> lets field look a key up by string_view without building a string.
    std::map<std::string, std::string, std::less<>> fields;
    for (const std::string &line : SplitXmcdLines(text)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // A key that comes again is a continuation: its values are joined in file order with
        // nothing between. Only the first '=' splits, so a value may hold more of them.
        fields[line.substr(0, eq)] += std::string_view(line).substr(eq + 1);
    }
    const auto field = [&](std::string_view key) -> std::string {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    const std::string dtitle = field("DTITLE");
    const DiscTitle split = SplitDiscTitle(dtitle);
    v.artist = std::string(split.artist);
    v.title = std::string(split.title);
    v.year = field("DYEAR");
    v.genre = field("DGENRE");
    v.extended = field("EXTD");
    v.playOrder = field("PLAYORDER");

    // No disc has more tracks than a record may list.
    std::size_t count = std::min(comments.offsets.size(), static_cast<std::size_t>(kMaxRecordTracks));
    // Without offsets the highest numbered title sets the count: TTITLE0 and TTITLE4 alone give
    // five tracks, the three between with empty titles.
    if (count == 0)
        for (const auto &[key, value] : fields)
            if (auto n = TrackNumber(key, "TTITLE")) count = std::max<std::size_t>(count, static_cast<std::size_t>(*n) + 1);
    v.tracks.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        TrackView &t = v.tracks[i];
        t.title = field("TTITLE" + std::to_string(i));
        t.extended = field("EXTT" + std::to_string(i));
        // Only a spaced slash splits: "AC/DC" or "Love/Hate" is one name.
        if (const std::size_t slash = t.title.find(" / "); slash != std::string::npos && slash > 0) {
            t.artist = t.title.substr(0, slash);
            // The first " / " decides: "A / B / C" gives artist "A" and name "B / C".
            t.name = t.title.substr(slash + 3);
        } else {
            t.name = t.title;
        }
        if (i < comments.offsets.size()) {
            t.offset = comments.offsets[i];
            // The last track ends at the disc's length, at 75 frames a second. Offsets 150 and
            // 15150 on a disc of 300 seconds give (15150 - 150) / 75 = 200 and (22500 - 15150) /
            // 75 = 98 seconds.
            const int64_t end = i + 1 < comments.offsets.size() ? comments.offsets[i + 1]
                                                                : int64_t{v.lengthSeconds} * 75;
            // An end at or before the start, as for the last track when the disc length is absent
            // and counts as 0, gives 0 and not a negative length.
            t.lengthSeconds = end > t.offset ? static_cast<int32_t>((end - t.offset) / 75) : 0;
        }
    }
    return v;
}

} // namespace cddb::server
