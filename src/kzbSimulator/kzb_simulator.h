// The control-board simulator start mode.
#pragma once

namespace torvane {

// Parses the start-kzb option, then plays one control board on that port for
// ever. An invalid option value ends the process with status 1.
void StartKzbSimulator();

}  // namespace torvane
