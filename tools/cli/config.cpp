// The configuration file, read with toml++, and the settings resolved from
// the options, the environment, the file and the defaults.
#include "config.h"

#include "errors.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace cddb::cli {

namespace {

std::string Home(const GetEnv &env) {
    const char *home = env("HOME");
    return home && *home ? home : "";
}

// An XDG base folder: the variable when it is an absolute path (a relative
// one is ignored, as the XDG base directory rules ask), else the folder
// below home.
std::string BaseFolder(const GetEnv &env, const char *variable, const char *belowHome) {
    const char *value = env(variable);
    if (value && value[0] == '/') return value;
    const std::string home = Home(env);
    return home.empty() ? "" : home + "/" + belowHome;
}

std::string At(const std::string &path, const toml::source_region &where) {
    return path + " line " + std::to_string(where.begin.line);
}

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

} // namespace

std::string Text(const HostPort &hp) { return hp.host + ":" + std::to_string(hp.port); }

HostPort ParseHostPort(const std::string &text, const std::string &what) {
    HostPort hp;
    std::size_t colon = text.rfind(':');
    hp.host = text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = text.substr(colon + 1);
        bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        hp.port = digits ? std::stoi(port) : 0;
        if (hp.port < 1 || hp.port > 65535) throw UsageError(what + ": \"" + port + "\" is not a port number");
    }
    if (hp.host.empty() || hp.host.find_first_of(" \t\r\n@/") != std::string::npos)
        throw UsageError(what + ": expected HOST[:PORT], got \"" + text + "\"");
    return hp;
}

std::string ConfigPath(const std::string &option, const GetEnv &env) {
    if (!option.empty()) return option;
    const std::string base = BaseFolder(env, "XDG_CONFIG_HOME", ".config");
    return base.empty() ? "" : base + "/cddb/config.toml";
}

std::string CacheFolder(const GetEnv &env) {
    const std::string base = BaseFolder(env, "XDG_CACHE_HOME", ".cache");
    return base.empty() ? "" : base + "/cddb";
}

std::optional<Address> ParseAddress(std::string_view text) {
    // "Name <user@host>", as mail programs write $EMAIL.
    const std::size_t open = text.rfind('<');
    if (open != std::string_view::npos && !text.empty() && text.back() == '>')
        text = text.substr(open + 1, text.size() - open - 2);
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
    for (char c : text)
        if (IsBlankOrControl(c) || c == '<' || c == '>') return std::nullopt;
    return Address{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

ProxyUrl ParseProxyUrl(std::string_view text, const std::string &variable) {
    std::string_view rest = text;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        if (!EqualsNoCase(rest.substr(0, scheme), "http"))
            throw UsageError("$" + variable + ": only an http:// proxy can carry these requests, got \"" +
                             std::string(text) + "\"");
        rest.remove_prefix(scheme + 3);
    }
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    ProxyUrl url;
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = rest.substr(0, at);
        const std::size_t colon = credentials.find(':');
        url.user = std::string(credentials.substr(0, colon));
        if (colon != std::string_view::npos) url.password = std::string(credentials.substr(colon + 1));
        rest.remove_prefix(at + 1);
    }
    url.hostPort = std::string(rest);
    ParseHostPort(url.hostPort, "$" + variable);
    return url;
}

bool ExemptFromProxy(std::string_view host, std::string_view noProxy) {
    for (std::size_t start = 0; start <= noProxy.size();) {
        std::size_t comma = noProxy.find(',', start);
        if (comma == std::string_view::npos) comma = noProxy.size();
        std::string_view entry = noProxy.substr(start, comma - start);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry == "*") return true;
        if (!entry.empty() && host.size() >= entry.size() &&
            EqualsNoCase(host.substr(host.size() - entry.size()), entry) &&
            (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.'))
            return true;
        start = comma + 1;
    }
    return false;
}

ConfigFile ParseConfig(std::string_view text, const std::string &path) {
    ConfigFile file;
    file.path = path;
    file.present = true;
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        throw UsageError(At(path, e.source()) + ": " + std::string(e.description()));
    }
    for (auto &&[key, node] : table) {
        const std::string name(key.str());
        const std::string at = At(path, key.source());
        auto fail = [&](const std::string &why) -> void { throw UsageError(at + ": " + name + ": " + why); };
        auto string = [&]() {
            if (!node.is_string()) fail("expected a quoted string");
            return *node.value<std::string>();
        };
        if (name == "server" || name == "proxy") {
            std::string value = string();
            ParseHostPort(value, at + ": " + name);
            (name == "server" ? file.server : file.proxy) = value;
            (name == "server" ? file.serverAt : file.proxyAt) = at;
        } else if (name == "email") {
            file.email = string();
            if (!ParseAddress(*file.email)) fail("\"" + *file.email + "\" is not an address of the form name@domain");
            file.emailAt = at;
        } else if (name == "proto") {
            if (!node.is_integer() || *node.value<int64_t>() < 1 || *node.value<int64_t>() > 6)
                fail("expected a protocol level from 1 to 6");
            file.proto = static_cast<int>(*node.value<int64_t>());
            file.protoAt = at;
        } else if (name == "timeout") {
            if (!node.is_number()) fail("expected a number of seconds");
            const double seconds = *node.value<double>();
            if (!std::isfinite(seconds) || seconds < 0.1 || seconds > 86400.0)
                fail("expected a number of seconds from 0.1 to 86400");
            file.timeout = seconds;
            file.timeoutAt = at;
        } else if (name == "cache") {
            if (!node.is_boolean()) fail("expected true or false");
            file.cache = *node.value<bool>();
            file.cacheAt = at;
        } else {
            fail("unknown key (the keys are server, proxy, email, proto, timeout and cache)");
        }
    }
    return file;
}

ConfigFile LoadConfig(const std::string &path, bool named) {
    ConfigFile none;
    none.path = path;
    if (path.empty()) return none;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT && !named) return none;
        throw UsageError(path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), path);
}

Settings ResolveSettings(const GivenOptions &given, const ConfigFile &file, const GetEnv &env) {
    Settings s;
    s.configPath = file.path;
    s.configPresent = file.present;
    s.cacheFolder = CacheFolder(env);
    // Each value from the first of option, file and default that has one.
    auto pick = [](auto &into, const auto &option, const char *optionName, const auto &fromFile, const std::string &fileAt) {
        if (option) into = {*option, optionName};
        else if (fromFile) into = {*fromFile, fileAt};
    };
    pick(s.server, given.server, "--server", file.server, file.serverAt);
    pick(s.proxy, given.proxy, "--proxy", file.proxy, file.proxyAt);
    pick(s.proto, given.proto, "--proto", file.proto, file.protoAt);
    pick(s.timeout, given.timeout, "--timeout", file.timeout, file.timeoutAt);
    if (given.noCache) s.cache = {false, "--no-cache"};
    else if (file.cache) s.cache = {*file.cache, file.cacheAt};
    // The address: the option, then $EMAIL, then the file.
    if (given.email) {
        s.email = {*given.email, "--email"};
    } else if (const char *email = env("EMAIL"); email && *email) {
        s.email = {email, "$EMAIL"};
    } else if (file.email) {
        s.email = {*file.email, file.emailAt};
    }
    // As curl and wget do, a proxy from the environment when none is named,
    // unless no_proxy exempts the server.
    if (s.proxy.value.empty() && !given.local) {
        for (const char *variable : {"http_proxy", "HTTP_PROXY"}) {
            const char *value = env(variable);
            if (!value || !*value) continue;
            const char *noProxy = env("no_proxy");
            if (!noProxy) noProxy = env("NO_PROXY");
            const std::string server = s.server.value.empty() ? given.builtInServer : s.server.value;
            const std::string host = server.substr(0, server.rfind(':'));
            if (noProxy && ExemptFromProxy(host, noProxy)) break;
            ProxyUrl url = ParseProxyUrl(value, variable);
            s.proxy = {url.hostPort, std::string("$") + variable};
            s.proxyUser = url.user;
            s.proxyPassword = url.password;
            break;
        }
    }
    return s;
}

} // namespace cddb::cli
