// Cache files: read whole, written through a temporary file and a rename so
// that a reader never sees half a record.
#include "cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace cddb::cli {

namespace fs = std::filesystem;

bool IsSafeCategory(std::string_view c) {
    // Dots fail as well, which rules out "." and "..".
    return !c.empty() && c.size() <= 64 && std::all_of(c.begin(), c.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    });
}

bool IsDiscIdName(std::string_view d) {
    // Upper case is refused, not converted, so callers lower the id first.
    return d.size() == 8 && d.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> RecordCache::Load(const std::string &category, const std::string &discid) const {
    // Cache off, an unusable name and a missing file look the same to the caller: no record.
    if (!On() || !IsSafeCategory(category) || !IsDiscIdName(discid)) return std::nullopt;
    std::ifstream in(folder_ + "/" + category + "/" + discid, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::vector<std::string> RecordCache::CategoriesOf(const std::string &discid) const {
    std::vector<std::string> found;
    if (!On() || !IsDiscIdName(discid)) return found;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A miss can leave ec set, but increment sets it anew before the loop tests it, so the
        // search goes on.
        if (IsSafeCategory(name) && fs::is_regular_file(it->path() / discid, ec)) found.push_back(name);
    }
    // Directory order is unspecified, and lookup --first depends on the order of matches.
    std::sort(found.begin(), found.end());
    return found;
}

std::string RecordCache::Store(const std::string &category, const std::string &discid, std::string_view text) const {
    if (!On()) return {};
    if (!IsSafeCategory(category) || !IsDiscIdName(discid))
        return "the server's names " + category + "/" + discid + " are no file names";
    const fs::path dir = fs::path(folder_) / category;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return dir.string() + ": " + ec.message();
    const fs::path final = dir / discid;
    // In the same folder, so the rename stays within one file system. The process id keeps two
    // running programs apart, and IsDiscIdName rejects such a name.
    const fs::path temporary = dir / ("." + discid + "." + std::to_string(::getpid()) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Buffered bytes may reach the disk only here, so a full disk shows after the close.
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            return temporary.string() + ": " + std::strerror(errno);
        }
    }
    fs::rename(temporary, final, ec);
    if (ec) {
        // A separate code, so that the clean-up does not overwrite the rename's error reported
        // below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return final.string() + ": " + ec.message();
    }
    return {};
}

} // namespace cddb::cli
