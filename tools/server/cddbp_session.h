// One connection of the line protocol: the banner, then one command at a
// time until a closing reply, the client's close or the idle deadline.
#pragma once

#include "connection.h"

namespace cddb::server {

std::shared_ptr<Connection> MakeCddbpSession(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket,
                                             const tcp::endpoint &peer, std::string key);

} // namespace cddb::server
