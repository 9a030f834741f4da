// Async-signal-safe handler: it only stores and calls kill.
#include "signals.h"

#include <atomic>
#include <csignal>

namespace cddb::cli {

namespace {

volatile std::sig_atomic_t g_signal = 0;
std::atomic<pid_t> g_child{0};

extern "C" void OnSignal(int sig) {
    g_signal = sig;
    pid_t child = g_child.load();
    if (child > 0) ::kill(child, SIGTERM);
}

} // namespace

void InstallSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking read returns and sees the signal
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int PendingSignal() { return g_signal; }

void SetChildToStop(pid_t pid) { g_child.store(pid); }

} // namespace cddb::cli
