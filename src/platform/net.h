// The socket facilities the Redis link needs beyond its client library, and
// the HTTP service's sending of kept replies from memory files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::platform {

// Prepares the process for sockets, once: on POSIX a write to a connection
// the peer has closed fails with EPIPE instead of ending the process; on
// Windows the socket library is started.
void InitSockets();

// A host name looked up once: IPv4 first, then IPv6; a numeric address comes
// back as it is, and a name that does not resolve now comes back unchanged.
std::string NumericHost(const std::string& host);

// Whether the name (or numeric address) resolves now to an address.
bool HostResolves(const std::string& host);

// Why a listening socket could not be bound to `addr` (host:port), for an
// operator, from the system's error number of the bind (errno on POSIX, the
// WSA code on Windows) and its text: the port needs a privilege, is in use,
// or the address is not one of this computer's; with what to do. Any other
// error: its text alone.
std::string ListenFailureText(int error, const std::string& addr, const std::string& system_text);

// Waits up to `timeout_ms` for `sock` to become readable (or closed):
// 1 readable, 0 not within the time (or interrupted), -1 failure.
int WaitReadable(std::uintptr_t sock, int timeout_ms);

// One socket of a PollReadable wait and what the wait found: readable (or
// closed by the peer, or failed: a read tells which).
struct SocketWait {
  std::uintptr_t sock = 0;
  bool ready = false;
};
// Waits up to `timeout_ms` for any of `socks` to become readable: the
// number ready, 0 none within the time (or interrupted), -1 failure.
int PollReadable(std::vector<SocketWait>& socks, int timeout_ms);
// Makes reads and writes of `sock` return at once instead of waiting.
bool SetNonBlocking(std::uintptr_t sock);
// Reads what `sock` holds, up to `len` bytes: the count read; 0 the peer
// closed the connection; -1 nothing there now; -2 the connection failed.
long long ReceiveSome(std::uintptr_t sock, void* buf, std::size_t len);
void CloseSocket(std::uintptr_t sock);
// The numeric address of the connection's remote end ("192.0.2.7"); empty
// when it is not known.
std::string PeerAddress(std::uintptr_t sock);

// A sealed file in memory holding `bytes`, which SendFromFile hands to
// sockets by reference instead of copying them for every send; -1 where the
// system has no such file (Windows) or it could not be made.
int MemoryFile(std::string_view bytes);
void CloseMemoryFile(int file);

// Sends bytes [offset, offset + len) of memory file `file` on the
// non-blocking socket `sock`: the count sent, 0 when the socket's buffer is
// full, -1 on failure (the connection is gone).
long long SendFromFile(std::uintptr_t sock, int file, std::uint64_t offset, std::size_t len);

}  // namespace torvane::platform
