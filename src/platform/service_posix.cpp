// Services are a Windows feature; on POSIX systems an init system (systemd,
// say) runs master mode as a plain foreground process.
#include <cstdio>

#include "platform/service.h"

namespace torvane::platform {

int ServiceCommand(const std::vector<std::string>&, const MasterRunner&) {
  std::fprintf(stderr, "-service: 服务只在 Windows 上可用 (services are a Windows feature)\n");
  return 1;
}

bool RequestServiceStop() {
  return false;
}

void NoteProcessEnd(int) {}

void SetBeforeServiceEnd(std::function<void()>) {}

}  // namespace torvane::platform
