// A scripted HTTP server on 127.0.0.1 for tests: each accepted connection
// plays the next script (the bytes to send, with pauses, fragmentation down
// to single bytes, early close or reset, idling) and every byte it receives
// is recorded. Pointed at as a proxy it behaves the same: the request line
// and headers it gets are recorded, the answer comes from the script.
//
//   ScriptedServer s;
//   s.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n210 ok\r\n.\r\n"}});
//   ... connect to s.Port() ...
//   ASSERT_TRUE(s.WaitRequest(5000));
//   EXPECT_EQ(s.Requests()[0].Line(), "GET / HTTP/1.0");
//
// Connections are served side by side on one thread, scripts assigned in
// the order the connections are accepted. The destructor stops and joins
// the thread and closes every socket.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cddb::test {

constexpr int kForever = -1;

class ScriptedServer {
public:
    // A step pauses delayMs, writes send (in fragments if asked), then
    // resets, closes, or stays silent idleMs before the next step.
    struct Step {
        std::string send = {};     // bytes to write
        int delayMs = 0;           // pause before this step
        std::size_t fragment = 0;  // write in pieces of this many bytes; 0: all at once
        int fragmentDelayMs = 0;   // pause between pieces
        int idleMs = 0;            // then stay silent this long; kForever: until the peer closes
        bool close = false;        // then close (later steps are skipped)
        bool reset = false;        // then close with a TCP reset
    };

    // What one connection received.
    struct Request {
        std::string raw;       // every byte, in order
        bool complete = false; // header block and any Content-Length body are in
        std::string Line() const;   // request line without its line end
        std::string Target() const; // second word of the request line
        std::vector<std::string> Headers() const;
        // Value of the first header of that name (letter case ignored), with
        // the spaces around it removed; nullopt when there is none.
        std::optional<std::string> Header(std::string_view name) const;
        std::string Body() const;
    };

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    // Script of the next connection not yet scripted. With awaitRequest the
    // first step waits until the whole request is in (or the peer closed).
    // After its last step the connection is closed.
    void Script(std::vector<Step> steps, bool awaitRequest = true);
    // Script of every connection once the queued ones are used up. Without
    // one, such a connection is recorded and closed unanswered.
    void ScriptEvery(std::vector<Step> steps, bool awaitRequest = true);

    uint16_t Port() const { return port_; }
    std::string HostPort() const; // "127.0.0.1:port"
    std::string Url(std::string_view pathAndQuery = "/") const;

    // Until count connections have sent a complete request.
    bool WaitRequest(int timeoutMs, std::size_t count = 1) const;
    // Until count connections have been closed by either side.
    bool WaitClosed(int timeoutMs, std::size_t count = 1) const;
    std::vector<Request> Requests() const; // one per accepted connection
    std::size_t Accepted() const;

private:
    struct Plan {
        std::vector<Step> steps;
        bool awaitRequest = true;
    };
    struct Connection;
    void Run();
    void Accept();
    void Receive(Connection &c);
    void Advance(Connection &c);
    void BeginClose(Connection &c);

    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    bool stop_ = false; // guarded by mutex_
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Plan> scripts_;
    std::optional<Plan> every_;
    std::vector<Request> requests_;
    std::size_t closed_ = 0;
    std::thread thread_;
};

// A loopback port on which nothing listens: connecting to it is refused.
uint16_t UnusedPort();

} // namespace cddb::test
