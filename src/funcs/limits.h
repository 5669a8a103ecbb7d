// Sizes that every door of the service holds to alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvane {

// The longest drive command taken in, whichever way it comes (the HTTP
// "/bpq" parameters together, a Redis "gl_ctrl_req" message, an MQTT "cmd"
// message): "l1_xhb1,mbpl,3500" needs a few dozen bytes. A longer one is
// refused whole, never carried out nor queued.
inline constexpr size_t kMaxCommandBytes = 4096;

// How much of a refused over-long message the replies and the logs repeat.
inline constexpr size_t kCommandCutBytes = 64;

// The first `max` bytes of `s` at most, cut at a character boundary, with
// "…(<n> 字节)" behind when anything was cut.
std::string CutText(std::string_view s, size_t max = kCommandCutBytes);

}  // namespace torvane
