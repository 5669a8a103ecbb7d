// What the start of master mode needs from the layers above the bus: the
// mirror's connection, the boilers of the start-485 addresses, and the
// thermocouple table. main implements it for the process; StartTx485Server
// calls it in the order of the start sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "tx485/polled.h"

namespace torvane {

class MasterPlant {
 public:
  virtual ~MasterPlant() = default;
  // Readies the mirror of the table (the Redis client); contacts nothing.
  virtual void ConnectMirror() = 0;
  // Creates and initialises one boiler per address, in the order given, and
  // makes the list known to the tasks that wait for it. The boards stay
  // owned by the plant for the life of the process.
  virtual std::vector<Polled*> BuildBoilers(const std::vector<uint8_t>& addrs) = 0;
  // Loads the thermocouple conversion table, before the first fixed read.
  virtual void LoadThermocouples() = 0;
};

}  // namespace torvane
