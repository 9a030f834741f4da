#include "http_session.h"

#include "http_exchange.h"

namespace cddb::server {

namespace {

class HttpConnection final : public Connection {
public:
    using Connection::Connection;

    void Start() override {
        Enter(Phase::Reading);
        Read();
    }

private:
    Clock::time_point ReadDeadline() const override {
        const ServerLimits &l = engine_.Limits();
        Clock::time_point at = std::min(accepted_ + l.requestTimeout, lastRead_ + l.idleTimeout);
        if (!reader_.HeadersComplete()) at = std::min(at, accepted_ + l.headerTimeout);
        return at;
    }

    void OnReadTimeout() override { Respond(RefusalResponse(Refusal::Timeout, engine_.Limits()), kHttp11); }

    void OnWritten() override { Linger(); }

    std::string FailureText() const override {
        return SerializeResponse(HttpResponse{500, "Server error: the request could not be answered.\r\n", false, {}},
                                 kHttp11);
    }

    void OnBytes(std::string_view bytes) override {
        const auto status = bytes.empty() ? reader_.End() : reader_.Feed(bytes);
        switch (status) {
        case HttpRequestReader::Status::NeedMore: return Read();
        case HttpRequestReader::Status::Refused:
            return Respond(RefusalResponse(reader_.refusal(), engine_.Limits()), kHttp11);
        case HttpRequestReader::Status::Complete: return Answer();
        }
    }

    void Answer() {
        const int version = reader_.Request().version;
        const bool queued = Offload(
            [this, version] {
                const HttpResponse response =
                    HandleHttpRequest(engine_.Db(), reader_.Request(), engine_.Status(Protocol::Http));
                return Outcome{SerializeResponse(response, version), true};
            },
            HttpRequestReadsDatabase(reader_.Request()));
        if (!queued) Respond(RefusalResponse(Refusal::Busy, engine_.Limits()), version);
    }

    void Respond(const HttpResponse &response, int version) { Send(SerializeResponse(response, version)); }

    HttpRequestReader reader_{engine_.Limits()};
};

} // namespace

std::shared_ptr<Connection> MakeHttpSession(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket,
                                            std::string key) {
    return std::make_shared<HttpConnection>(engine, loop, std::move(socket), std::move(key));
}

} // namespace cddb::server
