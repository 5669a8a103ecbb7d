// A null-modem cable between two serial ports, both played by pty pairs: the
// bus master opens one slave path, the board (such as the simulator binary)
// the other, and a thread copies the bytes between the two master ends,
// keeping what went from the master's side to the board's.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "support/pty_board.h"

namespace torvane::testing {

class PtyCable {
 public:
  PtyCable();
  ~PtyCable();
  PtyCable(const PtyCable&) = delete;
  PtyCable& operator=(const PtyCable&) = delete;

  // The port for the bus master and the port for the board.
  const std::string& master_port() const { return master_side_.slave_path(); }
  const std::string& board_port() const { return board_side_.slave_path(); }

  // Every byte the master has sent so far, in order.
  ByteVec sent();

 private:
  void Run();

  PtyPair master_side_;
  PtyPair board_side_;
  std::mutex mu_;
  ByteVec sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace torvane::testing
