// The cddb program: options, commands and exit statuses.
#pragma once

namespace cddb::cli {

// Exit status: 0 success, 1 the server or the transfer failed, 2 usage.
int RunCli(int argc, char **argv);

// Set when the program gives up on an exchange the library may still be
// working on; main then leaves without waiting for the library's threads.
bool AbandonOnExit();

} // namespace cddb::cli
