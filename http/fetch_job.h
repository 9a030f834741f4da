// One HTTP GET of a CDDB command, driven by the client thread's loop and
// reported to it as ClientMsgTransport events with a TransferStatus. A name
// lookup runs on the resolver's own thread, so the loop never waits for one.
#pragma once

#include "base/request.h"
#include "http/http_request.h"
#include "http/transport.h"

#include <string>
#include <string_view>

namespace cddb {

class CHttpFetchJob : public CHttpTransport {
public:
    // Composes the URL from the request's server and pathAndQuery; copies
    // what it needs of the request. Events go to loop.
    CHttpFetchJob(platform::UiThread &loop, uint32_t message, const CddbRequest &request,
                  std::string_view pathAndQuery, DoneFn done);

    // Events 2, 7, 3, 4, 1 follow as the transfer goes; 2 and 1 with error 1
    // when the request cannot be set up.
    void Start() override;

    const std::string &Url() const { return url_; }

private:
    void OnRedirect(const std::string &location) override;
    void OnEnded() override;
    void Open(std::string_view url);

    std::string url_;
    CHttpRequest request_;
    int redirects_ = 0;
};

} // namespace cddb
