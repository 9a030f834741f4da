#include "service_manager.h"

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace cddb::server {

std::vector<InheritedSocket> InheritedSockets() {
    char **names = nullptr;
    const int n = sd_listen_fds_with_names(1, &names);
    std::vector<InheritedSocket> sockets;
    for (int i = 0; i < n; ++i) {
        InheritedSocket s;
        s.fd = SD_LISTEN_FDS_START + i;
        if (names && names[i]) s.name = names[i];
        if (sd_is_socket(s.fd, AF_UNSPEC, SOCK_STREAM, 1) > 0) {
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
    if (names) {
        for (int i = 0; i < n; ++i) free(names[i]);
        free(names);
    }
    return sockets;
}

void NotifyReady(const std::string &status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

} // namespace cddb::server
