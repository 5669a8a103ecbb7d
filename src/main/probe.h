// The bus probe (-probe COMn[:a-b]): which boards answer on a port. Sends the
// link check to every address of the range with the bus's normal pacing,
// then one fixed read of 0x40 to each board that answered, decoded by the
// configured header when the INI files give one (raw otherwise). Nothing
// else runs; the port is released at the end.
#pragma once

#include <cstdint>
#include <string>

namespace torvane {

// Parses "COMn", "COMn:a" or "COMn:a-b" (any case; addresses 0 to 255, a <= b;
// without a range 1-32). False for any other form.
bool ParseProbeArgs(const std::string& text, std::string* port, uint8_t* first, uint8_t* last);

// Runs the probe; the exit status: 0 when a board answered, 1 when none did,
// the port could not be opened or the value is malformed.
int RunBusProbe(const std::string& value);

}  // namespace torvane
