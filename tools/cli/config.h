// The settings in force and where each came from: the options given, the
// environment ($EMAIL, http_proxy), the configuration file
// ($XDG_CONFIG_HOME/cddb/config.toml) and the built-in defaults, in that
// order of precedence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cddb::cli {

struct HostPort {
    std::string host;
    int port = 80;
};
std::string Text(const HostPort &hp);
// "HOST[:PORT]"; throws UsageError starting with what, e.g. "--server".
HostPort ParseHostPort(const std::string &text, const std::string &what);

// Reads an environment variable; null when unset. Tests pass their own.
using GetEnv = std::function<const char *(const char *)>;

template <typename T> struct Sourced {
    T value{};
    std::string source = "built-in default"; // "--server", "$EMAIL", "FILE line N", ...
};

// What the configuration file holds; a key it leaves out is nullopt.
struct ConfigFile {
    std::string path;
    bool present = false;
    std::optional<std::string> server, proxy, email;
    std::optional<int> proto;
    std::optional<double> timeout;
    std::optional<bool> cache;
    // "FILE line N" for each key given, in the same order as above.
    std::string serverAt, proxyAt, emailAt, protoAt, timeoutAt, cacheAt;
};

// --config FILE, else $XDG_CONFIG_HOME/cddb/config.toml, else
// ~/.config/cddb/config.toml; empty when there is no home to look in.
std::string ConfigPath(const std::string &option, const GetEnv &env);
// $XDG_CACHE_HOME/cddb, else ~/.cache/cddb; empty without a home.
std::string CacheFolder(const GetEnv &env);

// A missing file is no error unless named with --config. Throws UsageError
// naming the file, the line and the key for a file that cannot be used.
ConfigFile LoadConfig(const std::string &path, bool named);
// The same from text, for tests.
ConfigFile ParseConfig(std::string_view text, const std::string &path);

// What the options say; a value not given is nullopt.
struct GivenOptions {
    std::optional<std::string> server, proxy, email;
    std::optional<int> proto;
    std::optional<double> timeout;
    bool noCache = false;
    bool local = false; // --local: no proxy from the environment
    std::string builtInServer; // for no_proxy when no server is named
};

struct Settings {
    Sourced<std::string> server; // empty: the library's built-in server
    Sourced<std::string> proxy;  // empty: none
    Sourced<std::string> email;  // empty: none
    Sourced<int> proto{6};
    Sourced<double> timeout{30};
    Sourced<bool> cache{true};
    // Credentials an http_proxy URL carried ("http://user:password@host").
    std::string proxyUser, proxyPassword;
    std::string configPath, cacheFolder;
    bool configPresent = false;
};

// Throws UsageError for a proxy variable that is not an http:// proxy.
Settings ResolveSettings(const GivenOptions &given, const ConfigFile &file, const GetEnv &env);

// The address of "Name <user@host>" or "user@host", nullopt when it is not
// of the form name@domain.
struct Address {
    std::string user, host;
};
std::optional<Address> ParseAddress(std::string_view text);

// http_proxy's "[http://][user[:password]@]host[:port][/]"; throws
// UsageError naming the variable for another scheme or a malformed value.
struct ProxyUrl {
    std::string hostPort, user, password;
};
ProxyUrl ParseProxyUrl(std::string_view text, const std::string &variable);
// no_proxy's "host,.domain,*" names the host.
bool ExemptFromProxy(std::string_view host, std::string_view noProxy);

} // namespace cddb::cli
