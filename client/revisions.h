// The process's revision table: the revision last read or written for each
// disc id, so that a corrected record is submitted as the next revision.
// Reads on the client thread and submissions on host threads meet here, so
// every lookup-and-store is one step under the table's lock.
#pragma once

#include "xmcd/xmcd.h"

#include <cstdint>

namespace cddb {

void RememberRevision(const RevisionSeen &seen);
// The remembered revision plus one, stored back; 0 for a disc never read.
int32_t NextRevision(uint32_t discid);
void ClearRevisions(); // library unload, tests

} // namespace cddb
