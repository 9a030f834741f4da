// The network calls' portable front: each call is counted by the fault
// table and, when a test asks, fails with its error or goes to a test's
// hook, before the backend makes the system call.
#include "platform/fault_table.h"
#include "platform/system_calls.h"

namespace cddb::net {

namespace {
// True (with the error stored) when this call of that kind is to fail.
bool Fails(Call call, SysError *error) {
    SysError injected = 0;
    if (!detail::Injected(call, injected)) return false;
    if (error) *error = injected;
    return true;
}
} // namespace

Socket OpenStreamSocket(SysError *error) {
    if (Fails(Call::Socket, error)) return kNoSocket;
    return sys::OpenStreamSocket(error);
}

int StartConnect(Socket socket, const Ipv4Address &to, SysError *error) {
    if (Fails(Call::Connect, error)) return -1;
    if (auto hook = detail::CurrentHooks().connect) return hook(socket, to, error);
    return sys::StartConnect(socket, to, error);
}

int64_t Send(Socket socket, const void *data, std::size_t length, SysError *error) {
    if (Fails(Call::Send, error)) return -1;
    return sys::Send(socket, data, length, error);
}

int64_t Recv(Socket socket, void *data, std::size_t length, SysError *error) {
    if (Fails(Call::Recv, error)) return -1;
    return sys::Recv(socket, data, length, error);
}

void ShutdownAndClose(Socket socket) {
    if (socket == kNoSocket) return;
    sys::Shutdown(socket);
    // Counted, but the socket goes either way, as close() does even when
    // it reports an error.
    SysError ignored = 0;
    Fails(Call::Close, &ignored);
    sys::Close(socket);
}

int LookupIPv4(const char *name, uint32_t *address) {
    SysError injected = 0;
    if (detail::Injected(Call::Lookup, injected))
        return injected ? static_cast<int>(injected) : sys::kLookupFailed;
    if (auto hook = detail::CurrentHooks().lookup) return hook(name, address);
    return sys::LookupIPv4(name, address);
}

} // namespace cddb::net
