/*
 * Turns a TOML configuration file into the option items CLI11 expects, and ties option errors back
 * to lines of that file. A separate scan of argv finds the file's path. from_config parses the
 * stream, checks each key against the program's options and notes its line in lines_; Blame
 * searches those lines, so it can name a key only after a file has been read.
 */
#include "config_file.h"

#include <toml++/toml.h>

#include <sstream>

namespace cddb::server {

namespace {

std::string Where(const std::string &path, long line) { return path + ":" + std::to_string(line) + ": "; }

// A TOML value as the text an option would get on the command line.
bool AsInput(const toml::node &node, std::string &out) {
    if (const auto *s = node.as_string()) out = s->get();
    else if (const auto *i = node.as_integer()) out = std::to_string(i->get());
    else if (const auto *b = node.as_boolean()) out = b->get() ? "true" : "false";
    else if (const auto *f = node.as_floating_point()) {
        // A stream writes 2.5 as "2.5", where std::to_string would give "2.500000".
        std::ostringstream text;
        text << f->get();
        out = text.str();
    } else
        return false;
    return true;
}

} // namespace

std::vector<CLI::ConfigItem> TomlOptionFile::from_config(std::istream &input) const {
    // Cleared before parsing, so that a file that fails to parse leaves no lines of an earlier one
    // for Blame.
    lines_.clear();
    toml::table table;
    try {
        table = toml::parse(input, path_);
    } catch (const toml::parse_error &e) {
        throw CLI::ConfigError(Where(path_, static_cast<long>(e.source().begin.line)) +
                               std::string(e.description()));
    }
    std::vector<CLI::ConfigItem> items;
    for (const auto &[key, node] : table) {
        const std::string name(key.str());
        const long line = static_cast<long>(node.source().begin.line);
        lines_[name] = line;
        // The key "config" is refused like an unknown one: a file cannot name another file.
        const CLI::Option *option = name == "config" ? nullptr : app_.get_option_no_throw("--" + name);
        if (!option) throw CLI::ConfigError(Where(path_, line) + name + ": no such option");
        CLI::ConfigItem item;
        item.name = name;
        std::string text;
        if (const auto *array = node.as_array()) {
            for (const toml::node &element : *array) {
                // An element that is itself an array, a table or a date fails here and rejects the
                // whole file.
                if (!AsInput(element, text))
                    throw CLI::ConfigError(Where(path_, line) + name + ": an array of plain values is expected");
                item.inputs.push_back(text);
            }
        } else if (AsInput(node, text)) {
            item.inputs.push_back(text);
        } else {
            throw CLI::ConfigError(Where(path_, line) + name + ": a string, number, boolean or array is expected");
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string TomlOptionFile::Blame(const std::string &message, const std::vector<std::string> &commandLine) const {
    for (const auto &[key, line] : lines_) {
        const std::string option = "--" + key;
        bool given = false;
        // Both "--port" followed by "80" and "--port=80" count as given, which clears the file's
        // key.
        for (const std::string &arg : commandLine) given |= arg == option || arg.starts_with(option + "=");
        if (given) continue;
        const std::size_t at = message.find(option);
        if (at == std::string::npos) continue;
        const std::size_t after = at + option.size();
        // "--port" must not blame "port" for an error of "--port-x".
        if (after < message.size() && (message[after] == '-' || (message[after] >= 'a' && message[after] <= 'z')))
            continue;
        return Where(path_, line) + key + ": " + message;
    }
    return {};
}

std::string ConfigPathIn(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--config" && i + 1 < argc) return argv[i + 1];
        // The prefix is nine characters long, so "--config=a.conf" yields "a.conf". The first
        // match wins; a bare --config as the last argument is passed over.
        if (arg.starts_with("--config=")) return std::string(arg.substr(9));
    }
    return kDefaultConfigFile;
}

} // namespace cddb::server
