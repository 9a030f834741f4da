// Placeholder transport until the HTTP client lands: fails every request.
#include "http/fetch_job.h"

#include "client/messages.h"

namespace cddb {

namespace {
void DropStatusOnClose(uint32_t, uintptr_t event, intptr_t status) {
    if (event == kEventClosed) delete reinterpret_cast<TransferStatus *>(status);
}
} // namespace

CHttpFetchJob::CHttpFetchJob(platform::UiThread &client, uint32_t message,
                             const CddbRequest &request, std::string_view pathAndQuery)
    : client_(client), message_(message),
      url_("http://" + request.serverHost + ":" +
           std::to_string(static_cast<uint32_t>(request.serverPort)) + std::string(pathAndQuery)),
      useProxy_(request.useProxy), proxyText_(request.proxyHost.value_or("")),
      command_(request.command), requestId_(request.id) {}

CHttpFetchJob::~CHttpFetchJob() = default;

void CHttpFetchJob::Start(std::unique_ptr<CHttpFetchJob> job, platform::WorkerGroup &) {
    auto *status = new TransferStatus;
    status->command = job->command_;
    status->requestId = job->requestId_;
    status->error = kErrorSetup;
    job->client_.Post(job->message_, kEventConnected, reinterpret_cast<intptr_t>(status));
    if (!job->client_.Post(job->message_, kEventClosed, reinterpret_cast<intptr_t>(status),
                           DropStatusOnClose))
        delete status;
}

void CHttpFetchJob::Run(const std::atomic<bool> &) {}

} // namespace cddb
