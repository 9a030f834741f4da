// Command data that travels with a request message to the client thread.
#pragma once

#include "api/discid.h"
#include "api/settings.h"

#include <cstdint>
#include <string>

namespace cddb {

struct ReadArgsCopy {
    std::string category;
    std::string discid;
};

struct CddbSubmitData {
    std::string headers; // the submission header block
    std::string xmcd;
};

// Frees the request (lParam) and the command data (wParam) of a request
// message that is never handled.
void DropRequestMessage(uint32_t code, uintptr_t wParam, intptr_t lParam);
void FreeCommandData(uint32_t code, uintptr_t wParam);

} // namespace cddb
