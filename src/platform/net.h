// The socket facilities the Redis link needs beyond its client library.
#pragma once

#include <cstdint>
#include <string>

namespace torvane::platform {

// Prepares the process for sockets, once: on POSIX a write to a connection
// the peer has closed fails with EPIPE instead of ending the process; on
// Windows the socket library is started.
void InitSockets();

// A host name looked up once: IPv4 first, then IPv6; a numeric address comes
// back as it is, and a name that does not resolve now comes back unchanged.
std::string NumericHost(const std::string& host);

// Waits up to `timeout_ms` for `sock` to become readable (or closed):
// 1 readable, 0 not within the time (or interrupted), -1 failure.
int WaitReadable(std::uintptr_t sock, int timeout_ms);

// Whether this build's MQTT client library speaks TLS (mqtts://). The
// Windows build's library is built without it.
bool MqttTlsAvailable();

}  // namespace torvane::platform
