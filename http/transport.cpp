// The transports' events go to their own loop's queue with the error word of
// the moment; the transport is freed from the loop, never from inside one of
// its own members.
#include "http/transport.h"

namespace cddb {

CHttpTransport::CHttpTransport(platform::UiThread &loop, uint32_t message, const CddbRequest &request,
                               HttpReplyReader::Mode mode, DoneFn done)
    : loop_(loop), exchange_(loop, mode, *this), message_(message), done_(std::move(done)),
      alive_(std::make_shared<bool>(true)) {
    status_.command = request.command;
    status_.requestId = request.id;
    status_.owner = this;
    status_.handled = EventHandled;
}

CHttpTransport::~CHttpTransport() {
    *alive_ = false;
    exchange_.Stop();
}

void CHttpTransport::PostEvent(int event, uint32_t error) {
    status_.error.store(error, std::memory_order_release);
    status_.NotePost();
    // Posted from the loop's own thread: the loop drains it before it sleeps,
    // so no wake-up is needed.
    if (loop_.Post(message_, static_cast<uintptr_t>(event), reinterpret_cast<intptr_t>(&status_), nullptr, false))
        ++outstanding_;
    else
        status_.UnnotePost();
}

void CHttpTransport::Finish() {
    if (finished_) return;
    finished_ = true;
    exchange_.Stop();
    if (outstanding_ == 0) {
        loop_.PostTask([done = done_, self = this, alive = alive_] {
            if (*alive && done) done(self);
        });
    }
}

void CHttpTransport::EventHandled(TransferStatus *status, int) {
    auto *transport = static_cast<CHttpTransport *>(status->owner);
    if (!transport) return;
    if (transport->outstanding_ > 0) --transport->outstanding_;
    if (transport->finished_ && transport->outstanding_ == 0 && transport->done_) {
        const DoneFn done = transport->done_; // the call frees the transport and its own copy
        done(transport);
    }
}

} // namespace cddb
