#include "platform/console.h"

namespace torvane::platform {

void PrepareConsole() {}

}  // namespace torvane::platform
