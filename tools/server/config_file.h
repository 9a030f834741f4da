// cddb-server's configuration file: TOML whose keys are the long options'
// names without their dashes ("max-connections = 512"), a repeated option
// as an array ("allow = ["10.0.0.0/8", "::1/128"]"). Options given on the
// command line win over the file.
#pragma once

#include <CLI/CLI.hpp>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace cddb::server {

constexpr const char *kDefaultConfigFile = "/etc/cddb-server.conf";

// CLI11 reads the file through this: toml++ parses it, and each key is
// checked against the program's options here, so that an error names the
// file, the line and the key.
class TomlOptionFile : public CLI::Config {
public:
    explicit TomlOptionFile(const CLI::App &app) : app_(app) {}

    std::string to_config(const CLI::App *, bool, bool, std::string) const override { return {}; }
    std::vector<CLI::ConfigItem> from_config(std::istream &input) const override;

    // The file being read, for messages.
    void SetPath(std::string path) { path_ = std::move(path); }
    // "FILE:LINE: key: what" for an option error that a key of the file
    // caused (the option not given on the command line), else empty.
    std::string Blame(const std::string &message, const std::vector<std::string> &commandLine) const;
    // The line of key in the last file read; absent keys sort last.
    long LineOf(const std::string &key) const {
        const auto it = lines_.find(key);
        return it == lines_.end() ? std::numeric_limits<long>::max() : it->second;
    }

private:
    const CLI::App &app_;
    std::string path_ = kDefaultConfigFile;
    mutable std::map<std::string, long> lines_; // key -> line, of the last file read
};

// The --config value in argv, or the default file.
std::string ConfigPathIn(int argc, char **argv);

} // namespace cddb::server
