// One HTTP GET of a CDDB command on a transport thread of its own, reporting
// to the client thread as ClientMsgTransport events with a TransferStatus.
#pragma once

#include "http/transfer.h"
#include "platform/ui_thread.h"
#include "platform/worker_group.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cddb {


class CHttpFetchJob {
public:
    // Copies everything it needs from the target (on the client thread).
    CHttpFetchJob(platform::UiThread &client, uint32_t message, const TransferTarget &target,
                  std::string_view pathAndQuery);
    ~CHttpFetchJob();

    // Runs the job on a worker of the group; the job belongs to that thread
    // from now on. Events 2, 7, 3, 4, 1 follow as the transfer goes; when no
    // thread can be started, events 2 and 1 with error 1 are posted at once.
    static void Start(std::unique_ptr<CHttpFetchJob> job, platform::WorkerGroup &workers);

    const std::string &Url() const { return url_; }

private:
    void Run(const platform::StopSignal &stop);
    // Without wake the client is woken by the next waking post.
    bool Post(int event, TransferStatus *status, bool wake = true);
    // Posts event 1 with the status, which then belongs to the client; frees
    // it when it cannot be handed over and nothing else refers to it.
    void PostClosed(TransferStatus *status, bool earlierQueued, const platform::StopSignal *stop);

    platform::UiThread &client_;
    uint32_t message_;
    std::string url_;
    bool useProxy_;
    std::string proxyText_;
    int32_t command_;
    uint64_t requestId_;
    // Made with the job on the client thread, where running out of memory
    // fails the request's set-up: the transport always has one to report with.
    std::unique_ptr<TransferStatus> status_;
};

} // namespace cddb
