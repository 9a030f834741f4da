// One HTTP connection: a request read within its deadlines, one answer,
// then the close.
#pragma once

#include "connection.h"

namespace cddb::server {

std::shared_ptr<Connection> MakeHttpSession(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket,
                                            const tcp::endpoint &peer, std::string key);

} // namespace cddb::server
