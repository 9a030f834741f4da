// What the service manager hands the server and wants to hear from it:
// sockets it listens on for us (socket activation), and readiness and
// stopping notices. Outside systemd both are no-ops.
#pragma once

#include <string>
#include <vector>

namespace cddb::server {

struct InheritedSocket {
    int fd = -1;
    std::string name; // FileDescriptorName=, or the unit's name
    int port = -1;    // its local port, -1 if not a TCP socket
};

// The listening sockets passed to this process; the environment variables
// that passed them are removed so that children do not take them too.
std::vector<InheritedSocket> InheritedSockets();

void NotifyReady(const std::string &status);
void NotifyStopping();

} // namespace cddb::server
