// Placeholder until the submission transport lands.
#include "xmcd/submit_socket.h"

#include "client/client.h"

namespace cddb {

std::string ComposeSubmitRequest(const CddbRequest &, std::string_view, std::string_view,
                                 std::string_view, std::string_view) {
    return {};
}

CCddbSubmitSocket::CCddbSubmitSocket(CCddbClient &client, uint32_t message, const CddbRequest &request,
                                     std::string_view method, std::string_view path,
                                     std::string_view headers, std::string_view body)
    : client_(client), message_(message),
      requestText_(ComposeSubmitRequest(request, method, path, headers, body)) {
    status_.command = request.command;
    status_.requestId = request.id;
    status_.owner = this;
}

CCddbSubmitSocket::~CCddbSubmitSocket() = default;

void CCddbSubmitSocket::Start() {
    status_.error = 1;
    client_.Post(message_, kEventSocketFailed, reinterpret_cast<intptr_t>(&status_));
}

void CCddbSubmitSocket::EventHandled(CCddbClient &client, TransferStatus *status, int) {
    client.SubmitSocketDone(static_cast<CCddbSubmitSocket *>(status->owner));
}

} // namespace cddb
