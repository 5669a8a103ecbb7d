// What the polling loop polls: one control board on the line. The loop knows
// a board by its address (the port scan sends it the link check) and its code
// (the debug log), and gives it one step per cycle; the boilers (gl/guolu.h)
// implement it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace torvane {

class Polled {
 public:
  virtual ~Polled() = default;
  // The board's address on the line.
  virtual uint8_t Addr() const = 0;
  // Its code ("l" and the address), as the logs name it.
  virtual const std::string& Code() const = 0;
  // One polling step on the polling thread: the next fixed read, then the
  // next further exchange (a pending set frequency or a limit read).
  virtual void PollStep() = 0;
};

// The boards of the line in polling order.
using PolledList = std::span<Polled* const>;

}  // namespace torvane
