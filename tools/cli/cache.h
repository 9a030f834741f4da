// The local cache of records read: FOLDER/<category>/<discid>, one xmcd
// file each, in the freedb folder layout so that other programs can read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::cli {

class RecordCache {
public:
    RecordCache() = default; // off
    explicit RecordCache(std::string folder) : folder_(std::move(folder)) {}
    bool On() const { return !folder_.empty(); }
    const std::string &Folder() const { return folder_; }

    std::optional<std::string> Load(const std::string &category, const std::string &discid) const;
    // The categories that hold the disc id, in name order.
    std::vector<std::string> CategoriesOf(const std::string &discid) const;
    // Written whole or not at all (a temporary file renamed); returns why
    // it failed, empty when it did not.
    std::string Store(const std::string &category, const std::string &discid, std::string_view text) const;

private:
    std::string folder_;
};

// A category a server names can become a folder: letters, digits, "-" and
// "_" only, so that no name reaches outside the cache.
bool IsSafeCategory(std::string_view category);
// Eight hexadecimal digits, in lower case as freedb's files are named.
bool IsDiscIdName(std::string_view discid);

} // namespace cddb::cli
