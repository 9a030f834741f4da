// The fetch job's transport thread: one GET with a CHttpRequest, reported to
// the client thread as events 2, 7, 3, 4 and 1 (2 and 1 when the request
// cannot be set up). Event 1 hands the TransferStatus over.
#include "http/fetch_job.h"

#include "http/http_request.h"

#include <chrono>
#include <new>
#include <optional>

namespace cddb {

namespace {
constexpr int32_t kReceiveSize = 0x4000;
constexpr int kPostRetryMs = 10;

// Only event 1 carries it: whoever discards that message frees the status.
void DeleteStatus(uint32_t, uintptr_t, intptr_t status) { delete reinterpret_cast<TransferStatus *>(status); }
// The status goes with event 1: the job posts nothing after it.
void FreeAfterClosed(TransferStatus *status, int event) {
    if (event == kEventClosed) delete status;
}
} // namespace

CHttpFetchJob::CHttpFetchJob(platform::UiThread &client, uint32_t message, const TransferTarget &target,
                             std::string_view pathAndQuery)
    : client_(client), message_(message),
      url_("http://" + target.serverHost + ":" + std::to_string(target.serverPort) + std::string(pathAndQuery)),
      useProxy_(target.useProxy), proxyText_(target.proxyHost), command_(target.command),
      requestId_(target.requestId), status_(std::make_unique<TransferStatus>()) {}

CHttpFetchJob::~CHttpFetchJob() = default;

bool CHttpFetchJob::Post(int event, TransferStatus *status, bool wake) {
    try {
        status->NotePost();
        if (client_.Post(message_, static_cast<uintptr_t>(event), reinterpret_cast<intptr_t>(status), nullptr, wake))
            return true;
        status->UnnotePost();
        return false;
    } catch (...) {
        return false;
    }
}

void CHttpFetchJob::PostClosed(TransferStatus *status, bool earlierQueued, const platform::StopSignal *stop) {
    for (;;) {
        bool posted = false;
        try {
            status->NotePost();
            posted = client_.Post(message_, kEventClosed, reinterpret_cast<intptr_t>(status), DeleteStatus);
            if (!posted) status->UnnotePost();
        } catch (...) {
        }
        if (posted) return;
        client_.Kick(); // what was posted before without a wake-up
        // Events already queued still point at the status, so it may only
        // go when none is, or when they will never be handled: the queue is
        // closed, or the client is being stopped. A full queue drains while
        // the client runs; its own thread cannot wait for that.
        const bool stopping = stop && stop->Requested();
        if (!earlierQueued || client_.Queue()->IsClosed() || stopping) {
            delete status;
            return;
        }
        if (client_.IsCurrentThread()) return; // left to the queue; see above
        // Rare: the client's queue is full. Retried after a short sleep that
        // a stop request cuts short.
        platform::Waker *const wakers[] = {stop ? &stop->Wake() : nullptr};
        net::SysError error = 0;
        platform::Wait({wakers, stop ? 1u : 0u}, {}, platform::DeadlineIn(kPostRetryMs), nullptr, &error);
    }
}

void CHttpFetchJob::Start(std::unique_ptr<CHttpFetchJob> job, platform::WorkerGroup &workers) {
    if (!job) return;
    CHttpFetchJob *raw = job.release();
    bool started = false;
    try {
        started = workers.Spawn([raw](const platform::StopSignal &stop) {
            std::unique_ptr<CHttpFetchJob> own(raw);
            own->Run(stop);
        });
    } catch (...) {
    }
    if (started) return;
    std::unique_ptr<CHttpFetchJob> own(raw);
    TransferStatus *status = own->status_.release();
    status->command = own->command_;
    status->requestId = own->requestId_;
    status->handled = FreeAfterClosed;
    status->error.store(kErrorSetup, std::memory_order_release);
    const bool queued = own->Post(kEventConnected, status);
    own->PostClosed(status, queued, nullptr);
}

void CHttpFetchJob::Run(const platform::StopSignal &stop) {
    TransferStatus *status = status_.release();
    status->command = command_;
    status->requestId = requestId_;
    status->handled = FreeAfterClosed;

    // Outlives event 1: destroying it closes the socket and joins the
    // resolver's lookup thread, which the client need not wait for.
    std::optional<CHttpRequest> request;
    bool setUp = false;
    try {
        // Open sends nothing yet; done before event 2, a set-up failure is
        // in the error word whenever the client handles that event.
        request.emplace(kOwnResolver, kReceiveSize, useProxy_ ? std::string_view(proxyText_) : std::string_view());
        request->Open(url_, 0);
        setUp = request->GetPhase() >= 0;
    } catch (...) {
    }
    if (!setUp) {
        status->error.store(kErrorSetup, std::memory_order_release);
        status->failure = {TransferCause::SetUp, 0};
    }
    // Events 7 and 3, or 1, follow at once: the last of them wakes the client.
    bool queued = Post(kEventConnected, status, false);
    if (!setUp) {
        PostClosed(status, queued, &stop);
        return;
    }

    uint32_t error = kErrorEmptyReply;
    try {
        queued |= Post(kEventSent, status, false);
        queued |= Post(kEventReceiving, status);
        std::string reply = ReceiveReply(*request, &stop);
        if (!reply.empty()) {
            status->response = std::move(reply);
            error = 0;
            queued |= Post(kEventComplete, status, false); // event 1 follows at once
        } else {
            status->failure = request->Failure();
            if (status->failure.cause == TransferCause::Receive) {
                // A reply cut short by a failed receive is no reply: the log
                // shows the system's error, then the failed transfer.
                status->error.store(status->failure.system, std::memory_order_release);
                queued |= Post(kEventReceiving, status, false);
            }
        }
    } catch (...) {
        error = kErrorEmptyReply;
    }
    status->error.store(error, std::memory_order_release);
    PostClosed(status, queued, &stop);
}

} // namespace cddb
