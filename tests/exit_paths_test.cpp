// Every way master mode ends by itself ends the process promptly, whatever
// its background tasks are waiting for at that moment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

struct ExitCase {
  std::string name;
  const char* ini;  // nullptr: no INI file at all
  std::string expect;
  std::string httpd = "127.0.0.1:0/gl";
};

TEST(MasterExit, EveryExitPathEndsPromptly) {
  // A port some other program holds.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  const ExitCase cases[] = {
      {"missing INI", nullptr, "启动失败，缺少配置文件"},
      {"unreadable INI", "[common\n", "启动失败，配置文件无法读取"},
      {"GBK INI", "start-485 = COM1:1\n[formular]\nl1_wd = *10\xa1\xa1\n",
       "torvane.ini: line 3: 不是UTF-8编码（第12字节），请将文件另存为UTF-8编码"},
      {"bad start-485", "start-485 = COM1\n", "无效参数:start-485server=COM1"},
      {"bad start-485 list", "start-485 = COM1:1;2\n", "无效参数:start-485server=COM1:1;2"},
      {"port 0", "start-485 = COM0:1\n", "无效参数:start-485server=COM0:1"},
      {"HTTP port taken", "start-485 = COM1:1\n[common]\n",
       "启动失败:HTTP服务无法监听[" + busyAddr + "]:listen tcp " + busyAddr +
           ": bind: 端口已被占用：程序是否已经启动？或用 -httpd 改用其他端口",
       busyAddr + "/gl"},
  };
  for (const ExitCase& c : cases) {
    testing::TempDir dir;
    if (c.ini) testing::WriteFileText(dir.File("torvane.ini"), c.ini);
    // The HTTP case's INI is valid, so the bus master starts on a port that
    // does not exist while the HTTP service fails.
    for (int n = 1; n <= 9; ++n)
      ::setenv(("TORVANE_COM" + std::to_string(n)).c_str(), "/nonexistent", 1);
    for (int run = 0; run < 200; ++run) {
      auto r = testing::RunProcess(testing::TorvaneBin(), {"--httpd=" + c.httpd},
                                   testing::ProcessOptions().Cwd(dir.path()).Timeout(3000ms));
      ASSERT_FALSE(r.timed_out) << c.name << ": run " << run << " hung";
      ASSERT_EQ(r.status, 1) << c.name << ": run " << run << "\n" << r.out << r.err;
      ASSERT_NE(r.out.find(c.expect), std::string::npos) << c.name << "\n" << r.out;
    }
  }
  ::close(busy);
}

// The service refused its HTTP port names the real cause and what to do:
// no right to a port below 1024 (the unit grants it; by hand, another port
// with -httpd), an address that is not this machine's. (A port in use is
// above.) The permission case runs the binary as nobody when the tests run
// as root.
TEST(MasterExit, ARefusedListenNamesItsCauseAndTheFix) {
  // A port below 1024 that nothing holds (as root a bind tells; otherwise
  // any such port is refused for want of the right).
  int low = 999;
  if (::geteuid() == 0) {
    for (; low > 600; --low) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(low));
      const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(s);
      if (free) break;
    }
  }
  const std::string lowAddr = "127.0.0.1:" + std::to_string(low);
  const struct {
    std::string name, httpd, expect;
    bool unprivileged;
  } cases[] = {
      {"no right to a low port", lowAddr + "/gl",
       "启动失败:HTTP服务无法监听[" + lowAddr + "]:listen tcp " + lowAddr + ": bind: 没有监听端口" +
           std::to_string(low) +
           "的权限（1024以下的端口需要权限）：作为服务运行时由单元授予（AmbientCapabilities=CAP_NET_BIND_"
           "SERVICE）；手动启动时请用 -httpd 改用1024以上的端口，如 -httpd=:8080/gl (",
       true},
      {"address not on this machine", "192.0.2.1:8080/gl",
       "启动失败:HTTP服务无法监听[192.0.2.1:8080]:listen tcp 192.0.2.1:8080: bind: "
       "地址不是本机的地址：检查 -httpd 中的IP地址，或省略它以监听本机所有地址，如 -httpd=:80/gl (",
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::WriteFileText(dir.File("torvane.ini"), "start-485 = COM1:1\n[common]\n");
    // Open to the unprivileged user, who runs the program in it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(dir.File("torvane.ini"), std::filesystem::perms::all);
    std::string program = testing::TorvaneBin();
    std::vector<std::string> args{"--httpd=" + c.httpd};
    if (c.unprivileged && ::geteuid() == 0) {
      args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    testing::ProcessOptions opts;
    opts.Cwd(dir.path()).Timeout(5000ms);
    for (int n = 1; n <= 9; ++n) opts.Env("TORVANE_COM" + std::to_string(n), "/nonexistent");
    auto r = testing::RunProcess(program, args, opts);
    ASSERT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.name << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace torvane
