// Client thread: dispatcher of requests, Close and transport events.
#include "client/client.h"

#include "base/log_text.h"
#include "base/results.h"
#include "cddb/url.h"
#include "client/request_end.h"
#include "client/revisions.h"
#include "http/fetch_job.h"
#include "http/submit_socket.h"
#include "platform/window.h"

#include <mutex>
#include <vector>

namespace cddb {

void DropRequestMessage(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    FreeCommandData(code, wParam);
    auto *request = reinterpret_cast<CddbRequest *>(lParam);
    Withdraw(request, Withdrawal::ShutDown); // never handled: the client thread stopped
    delete request;
}

namespace {

// A result posted to a host window is freed if that window never takes it.
template <ResultKind kind> void DropResult(uint32_t, uintptr_t result, intptr_t) {
    FreeResult(kind, reinterpret_cast<void *>(result));
}

platform::DropFn ResultDropper(ResultKind kind) {
    switch (kind) {
    case ResultKind::Whom: return DropResult<ResultKind::Whom>;
    case ResultKind::Query: return DropResult<ResultKind::Query>;
    case ResultKind::Read: return DropResult<ResultKind::Read>;
    case ResultKind::Text: return DropResult<ResultKind::Text>;
    case ResultKind::Outcome: return DropResult<ResultKind::Outcome>;
    case ResultKind::None: break;
    }
    return nullptr;
}

std::atomic<GetStarter> g_getStarter{nullptr};

} // namespace

void SetGetStarterForTesting(GetStarter starter) { g_getStarter.store(starter); }

struct CCddbClient::Transports {
    struct Live {
        std::unique_ptr<CHttpTransport> transport;
        uint64_t requestId; // the request it was started for
    };
    std::vector<Live> live;
};

CCddbClient::CCddbClient() : transports_(std::make_unique<Transports>()) {
    // The log lines of one batch of messages wake the status thread once;
    // a batch without any (a socket that brought a header line) wakes
    // nothing.
    SetIdleHook([this] {
        if (status_ && statusPosted_) status_->Kick();
        statusPosted_ = false;
    });
}

CCddbClient::~CCddbClient() {
    RequestStop();
    Join();
}

bool CCddbClient::InitInstance() { return true; }

int CCddbClient::ExitInstance() {
    // Transports first: they may still post to this queue, which drops what
    // is left once the loop has ended.
    transports_->live.clear();
    workers_.StopAndJoin();
    if (status_) {
        statusPublished_.store(nullptr, std::memory_order_release);
        status_->RequestStop();
        status_->Join();
        status_.reset();
    }
    Withdraw(current_.get(), Withdrawal::ShutDown);
    current_.reset();
    return 0;
}

void CCddbClient::Log(std::string text) {
    if (!status_) return;
    // Owned until the queue takes it: a post that throws leaks nothing.
    // Woken when this thread goes idle (see the constructor).
    auto copy = std::make_unique<std::string>(std::move(text));
    if (status_->Post(StatusMsgAppend, reinterpret_cast<uintptr_t>(copy.get()), 0, DropLogText, false)) {
        copy.release();
        statusPosted_ = true;
    }
}


void CCddbClient::HideStatus() {
    if (status_ && status_->Post(StatusMsgHide, 0, 0, nullptr, false)) statusPosted_ = true; // woken when idle
}

bool CCddbClient::PreTranslateMessage(const platform::Message &m) {
    // Nothing thrown (out of memory, at worst) may end the thread.
    try {
        return Dispatch(m);
    } catch (const std::exception &) {
        // A request whose set-up ran out of memory fails as one that could
        // not be set up.
        if (FindCommand(m.message)) {
            if (current_.get() == reinterpret_cast<CddbRequest *>(m.lParam)) EndOutOfMemory(current_.get());
            try {
                Log(logtext::WithCode(logtext::kConnectFailed, kErrorSetup));
                Log(logtext::WithCode(logtext::kClosedWithError, kErrorSetup));
            } catch (const std::exception &) {
            }
        }
        return true;
    }
}

bool CCddbClient::Dispatch(const platform::Message &m) {
    if (const Command *command = FindCommand(m.message)) {
        OnRequest(*command, m.wParam, m.lParam);
        return true;
    }
    if (m.message == ClientMsgClose) {
        OnClose();
        return true;
    }
    if (m.message == ClientMsgTransport) {
        OnTransport(static_cast<int>(m.wParam), reinterpret_cast<TransferStatus *>(m.lParam));
        return true;
    }
    return false;
}

void CCddbClient::EnsureStatusThread() {
    if (status_) return;
    auto thread = std::make_unique<CCddbConnectionThread>();
    if (!thread->Start()) return; // logs go nowhere; requests still run
    status_ = std::move(thread);
    statusPublished_.store(status_.get(), std::memory_order_release);
}

void CCddbClient::OnRequest(const Command &command, uintptr_t wParam, intptr_t lParam) {
    workers_.Reap();
    Withdraw(current_.get(), Withdrawal::Replaced);
    current_.reset(reinterpret_cast<CddbRequest *>(lParam));
    if (current_) current_->command = static_cast<int32_t>(command.code);
    try {
        EnsureStatusThread();
        if (status_ && status_->Post(StatusMsgShow, reinterpret_cast<uintptr_t>(this), 0, nullptr, false))
            statusPosted_ = true;
        Log(std::string(command.title));
        Log(std::string(logtext::kConnecting));
    } catch (const std::exception &) {
        FreeCommandData(command.code, wParam); // each form below owns its data from its first line
        throw;
    }
    if (!current_) {
        FreeCommandData(command.code, wParam);
        return;
    }

    std::string url;
    switch (command.form) {
    case CommandForm::Submit: StartSubmission(wParam); return;
    case CommandForm::Plain: url = ComposeCommandUrl(*current_, command.code); break;
    case CommandForm::Query: {
        std::unique_ptr<CddbQueryBlock> block(reinterpret_cast<CddbQueryBlock *>(wParam));
        url = ComposeCommandUrl(*current_, command.code, block.get());
        break;
    }
    case CommandForm::Read: {
        std::unique_ptr<ReadArgsCopy> args(reinterpret_cast<ReadArgsCopy *>(wParam));
        url = ComposeCommandUrl(*current_, command.code, nullptr, args ? args->category : std::string(),
                                args ? args->discid : std::string());
        break;
    }
    }
    // Asked of the built-in server, on the configured port.
    if (command.builtInServer) current_->serverHost = kDefaultServerHost;
    if (GetStarter starter = g_getStarter.load()) {
        starter(*this, *current_, url);
        return;
    }
    StartTransport(std::make_unique<CHttpFetchJob>(*this, ClientMsgTransport, *current_, url,
                                                   [this](CHttpTransport *done) { TransportDone(done); }));
}

void CCddbClient::StartSubmission(uintptr_t data) {
    std::unique_ptr<CddbSubmitData> submit(reinterpret_cast<CddbSubmitData *>(data));
    if (!submit) return;
    auto socket = std::make_unique<CCddbSubmitSocket>(*this, ClientMsgTransport, *current_, kSubmitMethod, kSubmitPath,
                                                      submit->headers, submit->xmcd,
                                                      [this](CHttpTransport *done) { TransportDone(done); });
    submit.reset();
    StartTransport(std::move(socket));
}

void CCddbClient::StartTransport(std::unique_ptr<CHttpTransport> transport) {
    transport->SetWorkers(workers_);
    CHttpTransport *raw = transport.get();
    transports_->live.push_back({std::move(transport), current_->id});
    raw->Start();
}

void CCddbClient::TransportDone(CHttpTransport *transport) {
    // Freed once the events it posted before this point have been handled:
    // this runs from its last event's handling.
    auto &live = transports_->live;
    for (auto it = live.begin(); it != live.end(); ++it) {
        if (it->transport.get() == transport) {
            const uint64_t requestId = it->requestId;
            live.erase(it);
            // Its events said nothing that ended the request: one was lost.
            if (current_ && current_->id == requestId)
                EndRequest(current_.get(), [&] { return TransferNotice({}, kErrorEmptyReply, *current_); });
            return;
        }
    }
}

void CCddbClient::OnClose() {
    Withdraw(current_.get(), Withdrawal::Closed);
    current_.reset();
}

bool CCddbClient::IsCurrent(const TransferStatus &status) const {
    return current_ && current_->id == status.requestId;
}

void CCddbClient::OnTransport(int event, TransferStatus *status) {
    if (!status) return;
    // Out of memory while handling an event: the status is released all
    // the same.
    try {
        HandleTransportEvent(event, status);
    } catch (const std::exception &) {
        // Only a reply that could not be handled fails the command; other
        // events just lose their line.
        try {
            if (event == kEventComplete) Log(logtext::WithCode(logtext::kClosedWithError, kErrorEmptyReply));
        } catch (const std::exception &) {
        }
        if (event == kEventComplete && IsCurrent(*status)) EndOutOfMemory(current_.get());
    }
    // The transport says what becomes of its status once an event is handled.
    if (status->handled) status->handled(status, event);
}

void CCddbClient::HandleTransportEvent(int event, TransferStatus *status) {
    const uint32_t error = status->TakePostedError();
    using namespace logtext;
    switch (event) {
    case kEventClosed: Log(error ? WithCode(kClosedWithError, error) : std::string(kClosed)); break;
    case kEventConnected: Log(error ? WithCode(kConnectFailed, error) : std::string(kConnected)); break;
    case kEventReceiving:
        if (error) {
            Log(WithCode(kReceiveFailed, error));
        } else if (!status->receptionLogged) {
            // One transport serves one request, so its mark is the request's.
            Log(std::string(kReceiving));
            status->receptionLogged = true;
        }
        break;
    case kEventComplete: ProcessResponse(status); break;
    case kEventSending: Log(error ? WithCode(kSendFailed, error) : std::string(kSending)); break;
    case kEventSocketFailed: Log(std::string(kSocketFailed)); break;
    case kEventSent: Log(std::string(kWaiting)); break;
    default: break;
    }
    // A transport's failure is told by event 1 or 2 with an error, or 6; a
    // clean event 1 leaves the end to event 4. The transport sets its
    // failure before posting the event that reports it. After the event's
    // line, so that the host's notice follows the log.
    if (((event == kEventClosed || event == kEventConnected) && error) || event == kEventSocketFailed)
        if (IsCurrent(*status))
            EndRequest(current_.get(), [&] { return TransferNotice(status->failure, error, *current_); });
}

void CCddbClient::ProcessResponse(TransferStatus *status) {
    using namespace logtext;
    Log(std::string(kProcessing));
    HttpReply &reply = status->reply;
    if (!reply.parsed) {
        if (IsCurrent(*status)) EndRequest(current_.get(), [&] { return ResponseNotice(false, 0, {}, *current_); });
        Log(std::string(kHttpParserError));
        Log(reply.text.empty() ? std::string(kServerClosed) : std::move(reply.text));
        return;
    }
    const int32_t code = reply.code;
    if (code == 407) {
        // (0, 1) for a host without notices.
        if (IsCurrent(*status) &&
            !EndRequest(current_.get(), [&] { return ResponseNotice(true, code, reply.reason, *current_); }))
            platform::PostToWindow(current_->notifyWindow, current_->notifyMessage, 0, 1);
        if (!current_ || IsCurrent(*status)) HideStatus(); // never hide a newer request's window
        return;
    }
    if (code != 200) {
        if (IsCurrent(*status))
            EndRequest(current_.get(), [&] { return ResponseNotice(true, code, reply.reason, *current_); });
        Log(std::string(kHttpError));
        Log(std::move(reply.reason));
        return;
    }
    if (const Command *command = FindCommand(static_cast<uint32_t>(status->command)))
        Deliver(*command, *status, command->handle(reply.body));
}

void CCddbClient::Deliver(const Command &command, const TransferStatus &status, ReplyOutcome outcome) {
    // The result is freed unless it is posted, also when memory runs out on
    // the way.
    struct Owned {
        ResultKind kind;
        void *result;
        ~Owned() {
            if (result) FreeResult(kind, result);
        }
    } owned{command.result, outcome.result};
    if (!owned.result && IsCurrent(status)) {
        // The handler's first line says why; a submission's accepted verdict
        // is its result.
        const bool accepted = command.result == ResultKind::None && outcome.cause == 0;
        EndRequest(
            current_.get(),
            [&] {
                std::string text = outcome.log.empty() ? std::string() : outcome.log.front();
                text = text.substr(0, text.find_first_of("\r\n"));
                return Notice{accepted || outcome.cause ? outcome.cause : CDDB_OUTCOME_INVALID_REPLY, outcome.code,
                              std::move(text)};
            },
            accepted ? 0 : kNoticeParam);
    }
    for (std::string &line : outcome.log) Log(std::move(line));
    // Remembered whoever asked: the disc was read in this process.
    if (outcome.revision) RememberRevision(*outcome.revision);
    if (!owned.result) return;
    // A reply whose request was replaced or closed reaches no window; the
    // status window is hidden as usual unless it now shows a newer request.
    if (!IsCurrent(status)) {
        if (!current_) HideStatus();
        return;
    }
    MarkEnded(current_.get());
    if (platform::PostToWindow(current_->notifyWindow, current_->notifyMessage,
                               reinterpret_cast<uintptr_t>(owned.result), 0, ResultDropper(command.result)))
        owned.result = nullptr;
    HideStatus();
}

// ---- the process's client thread ------------------------------------------

namespace {
std::mutex g_clientMutex;
CCddbClient *g_clientThread = nullptr;
} // namespace

void LinkModule();

CCddbClient *StartClientThread() {
    LinkModule();
    std::lock_guard<std::mutex> lock(g_clientMutex);
    if (g_clientThread) return g_clientThread;
    auto client = std::make_unique<CCddbClient>();
    if (!client->Start()) return nullptr;
    g_clientThread = client.release();
    return g_clientThread;
}

CCddbClient *ClientThread() {
    std::lock_guard<std::mutex> lock(g_clientMutex);
    return g_clientThread;
}

void StopClientThread() {
    CCddbClient *client;
    {
        std::lock_guard<std::mutex> lock(g_clientMutex);
        client = g_clientThread;
        g_clientThread = nullptr;
    }
    delete client; // stops the loop, which stops and joins what it started
}

} // namespace cddb
