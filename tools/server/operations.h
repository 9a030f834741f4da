// What the server tells its operator while it runs: the counters, the
// access log and the rate-limited log of refusals, shared by every loop.
#pragma once

#include "access_log.h"
#include "event_log.h"
#include "metrics.h"

namespace cddb::server {

class Database;

struct Operations {
    Metrics metrics;
    AccessLog accessLog;
    RateLimitedLog refusalLog;

    // GET /metrics: the counters with the database's gauges.
    std::string MetricsText(const Database &db) const;
};

} // namespace cddb::server
