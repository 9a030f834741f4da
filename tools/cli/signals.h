// Interruption by SIGINT, SIGTERM or SIGHUP: the signal is noted for the main
// loop, and the local server child, if any, is told to stop at once.
#pragma once

#include <sys/types.h>

namespace cddb::cli {

void InstallSignalHandlers();
// The signal that arrived, or 0.
int PendingSignal();
// The child the handler passes SIGTERM to; 0 for none.
void SetChildToStop(pid_t pid);

} // namespace cddb::cli
