// What the server allows a client, and how much of itself it spends.
#pragma once

#include "access_rules.h"

#include <chrono>
#include <cstddef>

namespace cddb::server {

struct ServerLimits {
    std::size_t maxLineBytes = 8192; // the request line, each header line, each command line
    std::size_t maxHeaderCount = 64;
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxBodyBytes = 256 * 1024; // a 100-track record is far smaller
    // Counted from accept: the request line and headers must be in by then.
    std::chrono::milliseconds headerTimeout{5000};
    // Longest silence while a request or its reply is under way.
    std::chrono::milliseconds idleTimeout{5000};
    // Counted from accept: the whole request must be in by then; a reply
    // must go out within as long again.
    std::chrono::milliseconds requestTimeout{15000};
    // A line-protocol session is closed when no whole command line came for this long.
    std::chrono::milliseconds cddbpIdleTimeout{60000};
    // How long a closing connection is drained so that its reply is not lost to a reset.
    std::chrono::milliseconds lingerTimeout{500};
    // Open connections in all, and from one address (an IPv6 /64 counts as one).
    std::size_t maxConnections = 4096;
    std::size_t maxPerAddress = 256;
    // Threads that run the sockets; 0: one per core, at most 8.
    std::size_t ioThreads = 0;
    // Threads that run commands (they read the disk), and the commands that may wait for them.
    std::size_t workers = 16;
    std::size_t maxQueuedCommands = 1024;
    // Who may connect and submit, and what becomes of a submission.
    AccessPolicy access;
    // Inexact queries run apart (inexact_lane.h): their threads and queue.
    std::size_t inexactWorkers = 4;
    std::size_t maxQueuedInexact = 256;
    // When every connection is taken, the session idle longest (no command,
    // or no request yet), if idle at least this long, makes room for a new one.
    std::chrono::milliseconds idleGrace{1000};
};

} // namespace cddb::server
