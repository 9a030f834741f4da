// The client thread: takes requests, keeps the current one, composes command
// URLs, starts transports and turns their events into log lines and results.
#pragma once

#include "base/request.h"
#include "cddb/commands.h"
#include "client/messages.h"
#include "http/transfer.h"
#include "client/status_thread.h"
#include "platform/ui_thread.h"
#include "platform/worker_group.h"

#include <atomic>
#include <memory>
#include <string>

namespace cddb {

class CHttpTransport;

class CCddbClient : public platform::UiThread {
public:
    CCddbClient();
    ~CCddbClient() override;

    // Posts a log line to the status thread (nothing before it exists).
    void Log(std::string text);
    void HideStatus();
    // The status thread, once the first request has started it.
    CCddbConnectionThread *StatusThread() const { return statusPublished_.load(std::memory_order_acquire); }

protected:
    bool InitInstance() override;
    bool PreTranslateMessage(const platform::Message &message) override;
    int ExitInstance() override;

private:
    bool Dispatch(const platform::Message &message);
    void OnRequest(const Command &command, uintptr_t wParam, intptr_t lParam);
    void OnClose();
    void OnTransport(int event, TransferStatus *status);
    void HandleTransportEvent(int event, TransferStatus *status);
    void ProcessResponse(TransferStatus *status);
    void Deliver(const Command &command, const TransferStatus &status, ReplyOutcome outcome);
    bool IsCurrent(const TransferStatus &status) const;
    void EnsureStatusThread();
    void StartSubmission(uintptr_t data);
    void StartTransport(std::unique_ptr<CHttpTransport> transport);
    // A transport reports that it will post nothing more.
    void TransportDone(CHttpTransport *transport);

    std::unique_ptr<CddbRequest> current_;
    std::unique_ptr<CCddbConnectionThread> status_;
    std::atomic<CCddbConnectionThread *> statusPublished_{nullptr};
    bool statusPosted_ = false; // since the status thread was last woken
    platform::WorkerGroup workers_;
    struct Transports;
    std::unique_ptr<Transports> transports_;
};

// Frees the request (lParam) and the command data (wParam) of a request
// message that is never handled.
void DropRequestMessage(uint32_t code, uintptr_t wParam, intptr_t lParam);

// Test seam: when set, a GET command calls this instead of starting its
// fetch job (on the client thread, with the request and its command text).
using GetStarter = void (*)(CCddbClient &client, const CddbRequest &request, const std::string &url);
void SetGetStarterForTesting(GetStarter starter);

// The one client thread of the process, started by the first request.
CCddbClient *StartClientThread();
CCddbClient *ClientThread();
// Stops and joins the client thread and everything it started.
void StopClientThread();

} // namespace cddb
