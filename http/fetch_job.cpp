// The fetch job's events: 2, 7 and 3 at the start (2 and 1 when the request
// cannot be set up), then 4 and 1 with a reply, or 1 with error 2 without one
// (a receive that failed first shows as event 3 with the system's error).
#include "http/fetch_job.h"

#include "http/limits.h"

namespace cddb {

CHttpFetchJob::CHttpFetchJob(platform::UiThread &loop, uint32_t message, const CddbRequest &request,
                             std::string_view pathAndQuery, DoneFn done)
    : CHttpTransport(loop, message, request, HttpReplyReader::Mode::Get, std::move(done)),
      url_("http://" + request.serverHost + ":" + std::to_string(static_cast<uint32_t>(request.serverPort)) +
           std::string(pathAndQuery)),
      request_(request.useProxy ? std::string_view(request.proxyHost.value_or("")) : std::string_view()) {}

void CHttpFetchJob::Start() {
    if (!request_.Open(url_, 0)) {
        status_.failure = {TransferCause::SetUp, 0};
        PostEvent(kEventConnected, kErrorSetup);
        PostEvent(kEventClosed, kErrorSetup);
        Finish();
        return;
    }
    PostEvent(kEventConnected, 0);
    PostEvent(kEventSent, 0);
    PostEvent(kEventReceiving, 0);
    exchange_.Start(request_.ConnectHost(), request_.ConnectPort(), request_.TakeText());
}

void CHttpFetchJob::OnRedirect(const std::string &location) {
    if (++redirects_ > kMaxRedirects) {
        exchange_.Abandon(TransferCause::Redirect);
        return;
    }
    // A location that cannot be opened (a bare path) fails the transfer.
    if (!request_.Open(location, 0)) {
        exchange_.Abandon(TransferCause::SetUp);
        return;
    }
    exchange_.Start(request_.ConnectHost(), request_.ConnectPort(), request_.TakeText());
}

void CHttpFetchJob::OnEnded() {
    status_.failure = exchange_.Failure();
    if (status_.failure.cause == TransferCause::None) {
        status_.reply = exchange_.Reader().TakeReply();
        PostEvent(kEventComplete, 0);
        PostEvent(kEventClosed, 0);
    } else {
        // A reply cut short by a failed receive is no reply: the log shows
        // the system's error, then the failed transfer.
        if (status_.failure.cause == TransferCause::Receive) PostEvent(kEventReceiving, status_.failure.system);
        // No socket at all is the system's failure (Winsock that cannot
        // start): its own error says more than the empty reply's code.
        const bool noSocket = status_.failure.cause == TransferCause::Socket && status_.failure.system != 0;
        PostEvent(kEventClosed, noSocket ? status_.failure.system : kErrorEmptyReply);
    }
    Finish();
}

} // namespace cddb
