// Client thread: dispatcher of requests, Close and transport events.
#include "client/client.h"

#include "api/results.h"
#include "client/requests.h"
#include "client/transfer_target.h"
#include "client/url.h"
#include "http/fetch_job.h"
#include "http/http_reply.h"
#include "http/submit_socket.h"
#include "platform/window.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace cddb {

// ---- request messages that are never handled ------------------------------

void FreeCommandData(uint32_t code, uintptr_t wParam) {
    if (!wParam) return;
    switch (code) {
    case ClientMsgQuery: delete reinterpret_cast<CddbQueryBlock *>(wParam); break;
    case ClientMsgRead: delete reinterpret_cast<ReadArgsCopy *>(wParam); break;
    case ClientMsgSubmit: delete reinterpret_cast<CddbSubmitData *>(wParam); break;
    default: break;
    }
}

void DropRequestMessage(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    FreeCommandData(code, wParam);
    delete reinterpret_cast<CddbRequest *>(lParam);
}

namespace {

const char *const kTitles[] = {"CDDB Whom\r\n", "CDDB Ver\r\n",   "CDDB Query\r\n", "CDDB Read\r\n",
                               "CDDB Motd\r\n", "CDDB Help\r\n",  "CDDB Lscat\r\n", "CDDB Sites\r\n",
                               "CDDB Stat\r\n", "CDDB Submit\r\n"};

void DropAppendText(uint32_t, uintptr_t wParam, intptr_t) { delete reinterpret_cast<std::string *>(wParam); }

// Results posted to a host window are freed if that window never takes them.
void DropWhom(uint32_t, uintptr_t w, intptr_t) { FreeWhomResult(reinterpret_cast<CddbWhomResult *>(w)); }
void DropQuery(uint32_t, uintptr_t w, intptr_t) { FreeQueryResult(reinterpret_cast<CddbQueryResult *>(w)); }
void DropRead(uint32_t, uintptr_t w, intptr_t) { FreeReadResult(reinterpret_cast<CddbReadResult *>(w)); }
void DropText(uint32_t, uintptr_t w, intptr_t) { FreeTextResult(reinterpret_cast<char *>(w)); }

platform::DropFn ResultDropper(int32_t command) {
    switch (command) {
    case ClientMsgWhom: return DropWhom;
    case ClientMsgQuery: return DropQuery;
    case ClientMsgRead: return DropRead;
    default: return DropText;
    }
}

std::string ErrorLine(const char *format, uint32_t error) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, format, error);
    return buffer;
}

} // namespace

namespace {
std::atomic<GetStarter> g_getStarter{nullptr};
}

void SetGetStarterForTesting(GetStarter starter) { g_getStarter.store(starter); }

struct CCddbClient::SubmitSockets {
    std::vector<std::unique_ptr<CCddbSubmitSocket>> live;
    std::vector<CCddbSubmitSocket *> finished;
};

CCddbClient::CCddbClient() : sockets_(std::make_unique<SubmitSockets>()) {}

CCddbClient::~CCddbClient() {
    RequestStop();
    Join();
}

bool CCddbClient::InitInstance() { return true; }

int CCddbClient::ExitInstance() {
    // Transports first: they may still post to this queue, which drops what
    // is left once the loop has ended.
    workers_.StopAndJoin();
    sockets_->live.clear();
    sockets_->finished.clear();
    if (status_) {
        statusPublished_.store(nullptr, std::memory_order_release);
        status_->RequestStop();
        status_->Join();
        status_.reset();
    }
    current_.reset();
    return 0;
}

void CCddbClient::Log(std::string text) {
    if (!status_) return;
    auto *copy = new std::string(std::move(text));
    if (!status_->Post(StatusMsgAppend, reinterpret_cast<uintptr_t>(copy), 0, DropAppendText)) delete copy;
}

void CCddbClient::HideStatus() {
    if (status_) status_->Post(StatusMsgHide, 0, 0);
}

bool CCddbClient::PreTranslateMessage(const platform::Message &m) {
    // Nothing thrown (out of memory, at worst) may end the thread.
    try {
        return Dispatch(m);
    } catch (const std::exception &) {
        return true;
    }
}

bool CCddbClient::Dispatch(const platform::Message &m) {
    if (m.message >= ClientMsgWhom && m.message <= ClientMsgSubmit) {
        OnRequest(m.message, m.wParam, m.lParam);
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

void CCddbClient::OnRequest(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    workers_.Reap();
    current_.reset(reinterpret_cast<CddbRequest *>(lParam));
    if (current_) current_->command = static_cast<int32_t>(code);
    EnsureStatusThread();
    if (status_) status_->Post(StatusMsgShow, reinterpret_cast<uintptr_t>(this), 0);
    Log(kTitles[code - ClientMsgWhom]);
    Log("Connecting...");
    if (!current_) {
        FreeCommandData(code, wParam);
        return;
    }

    if (code == ClientMsgSubmit) {
        StartSubmission(wParam);
        return;
    }

    std::string url;
    if (code == ClientMsgQuery) {
        std::unique_ptr<CddbQueryBlock> block(reinterpret_cast<CddbQueryBlock *>(wParam));
        url = ComposeCommandUrl(*current_, code, block.get());
    } else if (code == ClientMsgRead) {
        std::unique_ptr<ReadArgsCopy> args(reinterpret_cast<ReadArgsCopy *>(wParam));
        url = ComposeCommandUrl(*current_, code, nullptr, args ? args->category : std::string(),
                                args ? args->discid : std::string());
    } else {
        url = ComposeCommandUrl(*current_, code);
    }
    // The mirror list always comes from the built-in server, on the
    // configured port.
    if (code == ClientMsgSites) current_->serverHost = kDefaultServerHost;
    if (GetStarter starter = g_getStarter.load())
        starter(*this, *current_, url);
    else
        CHttpFetchJob::Start(std::make_unique<CHttpFetchJob>(*this, ClientMsgTransport, TargetOf(*current_), url),
                             workers_);
}

void CCddbClient::StartSubmission(uintptr_t data) {
    std::unique_ptr<CddbSubmitData> submit(reinterpret_cast<CddbSubmitData *>(data));
    if (!submit) return;
    auto socket = std::make_unique<CCddbSubmitSocket>(
        *this, ClientMsgTransport, TargetOf(*current_), kSubmitMethod, kSubmitPath, submit->headers, submit->xmcd,
        [this](CCddbSubmitSocket *done) { SubmitSocketDone(done); });
    submit.reset();
    CCddbSubmitSocket *raw = socket.get();
    sockets_->live.push_back(std::move(socket));
    raw->Start();
}

void CCddbClient::SubmitSocketDone(CCddbSubmitSocket *socket) {
    // Freed once the events it posted before this point have been handled:
    // this runs from its last event's handling.
    for (auto it = sockets_->live.begin(); it != sockets_->live.end(); ++it) {
        if (it->get() == socket) {
            sockets_->live.erase(it);
            return;
        }
    }
}

void CCddbClient::OnClose() { current_.reset(); }

bool CCddbClient::IsCurrent(const TransferStatus &status) const {
    return current_ && current_->id == status.requestId;
}

void CCddbClient::OnTransport(int event, TransferStatus *status) {
    if (!status) return;
    const uint32_t error = status->TakePostedError();
    switch (event) {
    case kEventClosed:
        Log(error ? ErrorLine("Connection closed! (Error code: 0x%08X)\r\n", error) : "Connection closed.\r\n");
        break;
    case kEventConnected:
        Log(error ? ErrorLine("Connection failed! (Error code: 0x%08X)\r\n", error) : "Connected.\r\n");
        break;
    case kEventReceiving:
        if (error) {
            Log(ErrorLine("Error receiving data! (Error code: 0x%08X)\r\n", error));
        } else if (!status->receptionLogged) {
            // One transport serves one request, so its mark is the request's.
            Log("Receiving response...\r\n");
            status->receptionLogged = true;
        }
        break;
    case kEventComplete: ProcessResponse(status); break;
    case kEventSending:
        Log(error ? ErrorLine("Error sending data! (Error code: 0x%08X)\r\n", error) : "Sending request...\r\n");
        break;
    case kEventSocketFailed: Log("Socket creation failed"); break;
    case kEventSent: Log("Waiting for the response...\r\n"); break;
    default: break;
    }
    if (event == kEventClosed && status->command >= int32_t{ClientMsgWhom} && status->command <= int32_t{ClientMsgStat})
        delete status;
    else if (status->command == int32_t{ClientMsgSubmit})
        CCddbSubmitSocket::EventHandled(status, event);
}

void CCddbClient::ProcessResponse(TransferStatus *status) {
    Log("Processing response...\r\n");
    CHttpReply reply(status->response);
    int32_t code = 0;
    std::string reason, version, body;
    if (!reply.Parse(code, reason, version, body)) {
        Log("HTTP response parser error, rejected response follows:\r\n\r\n");
        Log(status->response.empty() ? std::string("<Remote server closed the connection>") : status->response);
        return;
    }
    if (code == 407) {
        if (IsCurrent(*status)) platform::PostToWindow(current_->notifyWindow, current_->notifyMessage, 0, 1);
        if (!current_ || IsCurrent(*status)) HideStatus(); // never hide a newer request's window
        return;
    }
    if (code != 200) {
        Log("HTTP Error\r\n");
        Log(reason);
        return;
    }
    switch (status->command) {
    case ClientMsgWhom: OnWhomReply(*status, body); break;
    case ClientMsgVer: OnVerReply(*status, body); break;
    case ClientMsgQuery: OnQueryReply(*status, body); break;
    case ClientMsgRead: OnReadReply(*status, body); break;
    case ClientMsgMotd:
    case ClientMsgHelp: OnMotdReply(*status, body); break;
    case ClientMsgLscat: OnLscatReply(*status, body); break;
    case ClientMsgSites: OnSitesReply(*status, body); break;
    case ClientMsgStat: OnStatReply(*status, body); break;
    case ClientMsgSubmit: OnSubmitReply(*status, body); break;
    default: break;
    }
}

void CCddbClient::Deliver(int32_t command, const TransferStatus &status, ReplyOutcome outcome) {
    for (std::string &line : outcome.log) Log(std::move(line));
    if (!outcome.result) return;
    // A reply whose request was replaced or closed reaches no window; the
    // status window is hidden as usual unless it now shows a newer request.
    if (!IsCurrent(status)) {
        FreeResult(command, outcome.result);
        if (!current_) HideStatus();
        return;
    }
    if (!platform::PostToWindow(current_->notifyWindow, current_->notifyMessage,
                                reinterpret_cast<uintptr_t>(outcome.result), 0, ResultDropper(command)))
        FreeResult(command, outcome.result);
    HideStatus();
}

void CCddbClient::OnWhomReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgWhom, s, HandleWhomReply(r)); }
void CCddbClient::OnVerReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgVer, s, HandleVerReply(r)); }
void CCddbClient::OnQueryReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgQuery, s, HandleQueryReply(r)); }
void CCddbClient::OnReadReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgRead, s, HandleReadReply(r)); }
void CCddbClient::OnMotdReply(const TransferStatus &s, std::string_view r) { Deliver(s.command, s, HandleMotdReply(r)); }
void CCddbClient::OnLscatReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgLscat, s, HandleLscatReply(r)); }
void CCddbClient::OnSitesReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgSites, s, HandleSitesReply(r)); }
void CCddbClient::OnStatReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgStat, s, HandleStatReply(r)); }
void CCddbClient::OnSubmitReply(const TransferStatus &s, std::string_view r) { Deliver(ClientMsgSubmit, s, HandleSubmitReply(r)); }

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
