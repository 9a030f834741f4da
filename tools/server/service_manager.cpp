/*
 * Lets the server work with systemd without being linked to its library. The three library
 * functions are looked up at run time, once, and kept in one table; the search for inherited
 * sockets and both notices go through it, and a null pointer there turns them into no-ops. The
 * table is filled on first use, so the variables set by the service manager must still be in the
 * environment then.
 */
#include "service_manager.h"

#include "event_log.h"

#include <cstdlib>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace cddb::server {

namespace {

// The library, and the ones it pulls in, cost a millisecond or more at
// every start: it is loaded only when a service manager started the server
// (the variables it sets say so), and never unloaded.
struct ServiceCalls {
    decltype(&sd_listen_fds_with_names) listenFds = nullptr;
    decltype(&sd_is_socket) isSocket = nullptr;
    decltype(&sd_notify) notify = nullptr;
};

const ServiceCalls &Calls() {
    // Kept for the life of the process: InheritedSockets has the library unset LISTEN_FDS, so a
    // later look at the environment could come out differently.
    static const ServiceCalls calls = [] {
        ServiceCalls c;
        if (!std::getenv("LISTEN_FDS") && !std::getenv("NOTIFY_SOCKET")) return c;
        void *library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char *why = ::dlerror();
            LogEvent(LogLevel::Warning, std::string("started by a service manager, but its library cannot be loaded: ") +
                                            (why ? why : "libsystemd.so.0"));
            return c;
        }
        c.listenFds = reinterpret_cast<decltype(c.listenFds)>(::dlsym(library, "sd_listen_fds_with_names"));
        c.isSocket = reinterpret_cast<decltype(c.isSocket)>(::dlsym(library, "sd_is_socket"));
        c.notify = reinterpret_cast<decltype(c.notify)>(::dlsym(library, "sd_notify"));
        // All three or none: InheritedSockets tests listenFds alone before it also calls isSocket.
        if (!c.listenFds || !c.isSocket || !c.notify) c = {};
        return c;
    }();
    return calls;
}

void Notify(const std::string &state) {
    // The 0 leaves NOTIFY_SOCKET set, so that a stopping notice can still follow the ready one.
    if (Calls().notify) Calls().notify(0, state.c_str());
}

} // namespace

std::vector<InheritedSocket> InheritedSockets() {
    const ServiceCalls &calls = Calls();
    if (!calls.listenFds) return {};
    char **names = nullptr;
    const int n = calls.listenFds(1, &names);
    std::vector<InheritedSocket> sockets;
    for (int i = 0; i < n; ++i) {
        InheritedSocket s;
        s.fd = SD_LISTEN_FDS_START + i;
        if (names && names[i]) s.name = names[i];
        // A descriptor that fails this test is still returned, with port -1.
        if (calls.isSocket(s.fd, AF_UNSPEC, SOCK_STREAM, 1) > 0) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            if (::getsockname(s.fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
                if (address.ss_family == AF_INET)
                    s.port = ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
                else if (address.ss_family == AF_INET6)
                    s.port = ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
            }
        }
        sockets.push_back(std::move(s));
    }
    // The library allocates the array and each name; the caller has to free both.
    if (names) {
        for (int i = 0; i < n; ++i) free(names[i]);
        free(names);
    }
    return sockets;
}

void NotifyReady(const std::string &status) { Notify("READY=1\nSTATUS=" + status); }

void NotifyStopping() { Notify("STOPPING=1"); }

} // namespace cddb::server
