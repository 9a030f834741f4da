// Release of the result records, shared by the exported release functions
// and by the client thread when a result cannot be delivered.
#pragma once

#include "cddb.h"

namespace cddb {

void FreeWhomResult(CddbWhomResult *result);
void FreeTextResult(char *text);
void FreeQueryResult(CddbQueryResult *result);
void FreeReadResult(CddbReadResult *result);

} // namespace cddb
