/*
 * Drives one client connection as a cycle in which a single command is in progress at a time.
 * Start sends the banner; once a write is done, OnWritten arms the next read, OnBytes feeds the
 * line reader, and Next takes a complete line and dispatches it. The reply's write leads back to
 * OnWritten, which ends the session instead when last_ is set or the engine is draining. The idle
 * deadline hangs on lastCommand_, which is renewed only there.
 */
#include "cddbp_session.h"

#include "cddbp.h"

#include <ctime>

namespace cddb::server {

namespace {

class CddbpConnection final : public Connection {
public:
    using Connection::Connection;

    void Start() override { Send(CddbpBanner(engine_.HostName(), std::time(nullptr))); }

private:
    // Counted from the last finished write, so bytes of a half-sent line do not put the deadline
    // off.
    Clock::time_point ReadDeadline() const override { return lastCommand_ + engine_.Limits().cddbpIdleTimeout; }

    void OnReadTimeout() override {
        // Set before the send: OnWritten must see it and linger rather than read again.
        last_ = true;
        Send(CddbpTimeoutLine());
    }

    std::string FailureText() const override { return "402 Server error.\r\n"; }
    Outcome Busy() const override { return {"402 Server busy, try again later.\r\n", false}; }

    void OnWritten() override {
        if (last_ || engine_.Draining()) return Linger();
        lastCommand_ = Clock::now();
        Enter(Phase::Reading);
        Next();
    }

    // One command at a time: the next line is not read before the reply
    // to this one is out, so neither side's buffer grows without bound.
    void Next() {
        std::string line;
        for (;;) {
            switch (reader_.Take(line)) {
            case CddbpLineReader::Next::None:
                // Waiting for the client: the session idle longest may make
                // room when the server is full.
                MarkIdle();
                return Read();
            case CddbpLineReader::Next::TooLong: return Send(CddbpTooLongLine(engine_.Limits().maxLineBytes));
            case CddbpLineReader::Next::Line: break;
            }
            // Blank lines get no reply; the loop goes on to the next buffered line.
            if (!Words(line).empty()) break;
        }
        std::vector<std::string> words = Words(line);
        // Worked out before the call: words is moved away in the argument list, whose evaluation
        // order C++ leaves open.
        const bool readsDatabase = CommandReadsDatabase(words);
        const Clock::time_point started = Clock::now();
        const bool queued = Dispatch(
            [this, line = std::move(line), started](bool *wouldWait) {
                ServerStatus status = engine_.Status(Protocol::Cddbp);
                status.wouldWait = wouldWait;
                CddbpReply reply = RunCddbpLine(engine_.Db(), session_, line, status);
                // No reply exists yet, so nothing is observed. The closure is not mutable, which
                // keeps line intact for another run.
                if (wouldWait && *wouldWait) return Outcome{};
                NetworkServer::Engine::Answered a;
                a.protocol = Protocol::Cddbp;
                a.verb = CommandVerb(line);
                a.code = LeadingReplyCode(reply.text);
                a.bytes = reply.text.size();
                a.took = Clock::now() - started;
                engine_.Observe(peer_, a, [&](AccessEntry &e) { e.request = line; });
                return Outcome{std::move(reply.text), reply.close};
            },
            readsDatabase, false, [this, words = std::move(words)] { return QueryNeedsInexactSearch(engine_.Db(), words); });
        if (!queued) {
            engine_.CountRefusal(RefusalCause::Busy);
            Send(Busy().bytes);
        }
    }

    void OnDrain() override {
        // Between commands: nothing is lost by ending the session now.
        if (phase_ == Phase::Reading && reader_.Pending() == 0) Close();
    }

    void OnBytes(std::string_view bytes) override {
        if (bytes.empty()) return Close();
        reader_.Feed(bytes);
        Next();
    }

    CddbpLineReader reader_{engine_.Limits().maxLineBytes};
    CddbpSession session_;
    Clock::time_point lastCommand_ = Clock::now();
};

} // namespace

std::shared_ptr<Connection> MakeCddbpSession(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket,
                                             const tcp::endpoint &peer, std::string key) {
    return std::make_shared<CddbpConnection>(engine, loop, std::move(socket), peer, std::move(key));
}

} // namespace cddb::server
