/*
 * Joins two pty pairs with one thread that copies bytes both ways between their master ends. Bytes
 * from the bus master's side are also kept under a mutex for sent().
 */
#include "support/pty_cable.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace torvane::testing {

namespace {

// Writes all of `n` bytes; false when the other end is gone.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

PtyCable::PtyCable() : thread_([this] { Run(); }) {}

// The join comes before the members are destroyed, so the thread does not touch closed pairs.
PtyCable::~PtyCable() {
  stop_ = true;
  thread_.join();
}

ByteVec PtyCable::sent() {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

void PtyCable::Run() {
  const int a = master_side_.master();
  const int b = board_side_.master();
  while (!stop_) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 20 ms timeout bounds how long an idle cable takes to see stop_.
    if (::poll(fds, 2, 20) <= 0) continue;
    uint8_t buf[512];
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(a, buf, sizeof buf);
      if (n > 0) {
        {
          // Stored before forwarding, so once the board reacts to a byte, sent() already holds it.
          std::lock_guard<std::mutex> lock(mu_);
          sent_.insert(sent_.end(), buf, buf + n);
        }
        WriteAll(b, buf, static_cast<size_t>(n));
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::read(b, buf, sizeof buf);
      if (n > 0) WriteAll(a, buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace torvane::testing
