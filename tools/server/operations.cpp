/*
 * Fills the gauges from the database and the access log at each call, then has the metrics render
 * them.
 */
#include "operations.h"

#include "database.h"

namespace cddb::server {

std::string Operations::MetricsText(const Database &db) const {
    Metrics::Gauges g;
    g.records = db.RecordCount();
    g.indexAgeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - db.LastMatched()).count();
    g.accessLogDropped = accessLog.Dropped();
    return metrics.Render(g);
}

} // namespace cddb::server
