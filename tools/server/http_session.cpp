/*
 * Takes one HTTP connection from its first read to its close. Incoming bytes are fed to the
 * request reader until it calls the request complete or refused; a refusal is answered at once,
 * while a complete request becomes a job that builds the whole reply as one string. The parsed
 * target and the version live in the connection and must be set before the job is dispatched,
 * because the job and the busy reply read them. Answers from both paths are recorded before they
 * are sent, and once the reply is written the connection closes or lingers.
 */
#include "http_session.h"

#include "http_exchange.h"

namespace cddb::server {

namespace {

class HttpConnection final : public Connection {
public:
    using Connection::Connection;

    void Start() override {
        Enter(Phase::Reading);
        MarkIdle(); // until its first bytes
        Read();
    }

private:
    // The earliest limit wins. With a request limit of 15 s and an idle limit of 5 s, a last read
    // 12 s after the accept gives min(15, 17), so 15 s: steady trickling cannot stretch a request.
    Clock::time_point ReadDeadline() const override {
        const ServerLimits &l = engine_.Limits();
        Clock::time_point at = std::min(accepted_ + l.requestTimeout, lastRead_ + l.idleTimeout);
        if (!reader_.HeadersComplete()) at = std::min(at, accepted_ + l.headerTimeout);
        return std::min(at, drainBy_);
    }

    // Equal times mean nothing was read since the accept, so a drained connection closes without a
    // reply. A client that has sent part of a request is told of the time-out instead.
    void OnReadTimeout() override {
        if (Clock::now() >= drainBy_ && lastRead_ == accepted_) return Close();
        Respond(RefusalResponse(Refusal::Timeout, engine_.Limits()), kHttp11);
    }

    // Lingering is for a client that may still be sending.
    void OnWritten() override {
        if (reader_.ReadExactly()) return Close();
        // Closing a socket with unread input can make TCP reset the connection, and the client
        // could lose the reply.
        Linger();
    }

    // A client that has sent nothing yet has no request under way; its
    // request may be on the wire still, so it gets a moment.
    void OnDrain() override {
        // The minimum keeps a repeated call from extending the grace: after one at 0 ms, another
        // at 100 ms leaves the end at 250 ms.
        drainBy_ = std::min(drainBy_, Clock::now() + kDrainGrace);
        Reschedule();
    }
    static constexpr std::chrono::milliseconds kDrainGrace{250};
    Clock::time_point drainBy_ = kNever;

    Outcome Busy() const override {
        return {SerializeResponse(RefusalResponse(Refusal::Busy, engine_.Limits()), version_), true};
    }

    std::string FailureText() const override {
        return SerializeResponse(HttpResponse{500, "Server error: the request could not be answered.\r\n", false, {}},
                                 kHttp11);
    }

    void OnBytes(std::string_view bytes) override {
        // An empty view stands for the end of the client's stream, and the reader decides whether
        // what it holds is a request.
        const auto status = bytes.empty() ? reader_.End() : reader_.Feed(bytes);
        switch (status) {
        case HttpRequestReader::Status::NeedMore: return Read();
        case HttpRequestReader::Status::Refused:
            return Respond(RefusalResponse(reader_.refusal(), engine_.Limits()), kHttp11);
        case HttpRequestReader::Status::Complete:
            target_ = ReadRequestTarget(reader_.Request());
            return Answer();
        }
    }

    void Answer() {
        const int version = reader_.Request().version;
        version_ = version;
        // Taken before the dispatch, so the logged duration includes the time spent queued.
        const Clock::time_point started = Clock::now();
        const bool queued = Dispatch(
            [this, version, started](bool *wouldWait) {
                ServerStatus status = engine_.Status(Protocol::Http, &peer_);
                status.wouldWait = wouldWait;
                const HttpResponse response = HandleHttpRequest(engine_.Db(), reader_.Request(), target_, status);
                // An attempt that would have to wait leaves before Observe, so no answer is logged
                // that was not given.
                if (wouldWait && *wouldWait) return Outcome{};
                std::string bytes = SerializeResponse(response, version);
                Observe(response, bytes.size(), started);
                return Outcome{std::move(bytes), true};
            },
            HttpRequestReadsDatabase(target_), target_.kind == RequestTarget::Kind::Search,
            [this] { return QueryNeedsInexactSearch(engine_.Db(), target_.words); });
        if (!queued) {
            // Counted here because Respond derives only time-outs and malformed requests from the
            // status.
            engine_.CountRefusal(RefusalCause::Busy);
            Respond(RefusalResponse(Refusal::Busy, engine_.Limits()), version);
        }
    }

    // Refusals and time-outs count too: an operator wants to see them.
    void Respond(const HttpResponse &response, int version) {
        std::string bytes = SerializeResponse(response, version);
        if (response.status == 408) engine_.CountRefusal(RefusalCause::Timeout);
        else if (response.status == 400 || response.status == 413 || response.status == 411 || response.status == 431)
            engine_.CountRefusal(RefusalCause::Malformed);
        Observe(response, bytes.size(), Clock::now());
        Send(std::move(bytes));
    }

    void Observe(const HttpResponse &response, std::size_t bytes, Clock::time_point started) {
        const HttpRequest &request = reader_.Request();
        NetworkServer::Engine::Answered a;
        a.protocol = Protocol::Http;
        const std::string_view verb = HttpRequestVerb(target_);
        a.verb = verb;
        a.status = response.status;
        a.code = LeadingReplyCode(response.body);
        a.bytes = bytes;
        a.took = Clock::now() - started;
        engine_.Observe(peer_, a, [&](AccessEntry &e) {
            e.method = request.method;
            e.request = request.target;
            e.version = request.version;
        });
        if (verb == "submit") engine_.NoteSubmission(peer_, response.status, response.body);
    }

    // The base class is constructed first, so engine_ can be used in this initializer.
    HttpRequestReader reader_{engine_.Limits()};
    RequestTarget target_; // once the request is complete; before, that of no request
    int version_ = kHttp11;
};

} // namespace

std::shared_ptr<Connection> MakeHttpSession(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket,
                                            const tcp::endpoint &peer, std::string key) {
    return std::make_shared<HttpConnection>(engine, loop, std::move(socket), peer, std::move(key));
}

} // namespace cddb::server
