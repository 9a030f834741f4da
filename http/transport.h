// What the GET and the submission share on the client thread's loop: the
// exchange they drive, the TransferStatus the client reads, the events
// posted to the loop, and a lifetime that lasts until the client has handled
// the last of them.
#pragma once

#include "base/request.h"
#include "http/exchange.h"
#include "http/transfer.h"
#include "platform/ui_thread.h"
#include "platform/worker_group.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace cddb {

class CHttpTransport : protected CHttpExchange::Listener {
public:
    // Called on the loop once the transport will post nothing more and all
    // it posted has been handled: the owner frees it then.
    using DoneFn = std::function<void(CHttpTransport *transport)>;

    virtual ~CHttpTransport();
    CHttpTransport(const CHttpTransport &) = delete;
    CHttpTransport &operator=(const CHttpTransport &) = delete;

    // Where a name lookup still running at the end is waited out.
    void SetWorkers(platform::WorkerGroup &workers) { exchange_.SetWorkers(&workers); }
    virtual void Start() = 0;

    // The loop has handled one of this transport's events; after the last
    // one the transport reports itself done.
    static void EventHandled(TransferStatus *status, int event);

protected:
    CHttpTransport(platform::UiThread &loop, uint32_t message, const CddbRequest &request, HttpReplyReader::Mode mode,
                   DoneFn done);
    // Posts event with the error word it is to be logged with.
    void PostEvent(int event, uint32_t error);
    // Nothing more will be posted.
    void Finish();

    platform::UiThread &loop_;
    TransferStatus status_;
    CHttpExchange exchange_;

private:
    uint32_t message_;
    DoneFn done_;
    int outstanding_ = 0; // events posted and not yet handled
    bool finished_ = false;
    std::shared_ptr<bool> alive_;
};

} // namespace cddb
