/*
 * Starts a private redis-server on a loopback port and talks to it through hiredis. Start spawns
 * the process and repeats an authenticated PING until it answers; Command opens a new connection
 * for each call, so no client state carries over between calls or restarts. Failures come back as
 * text with a prefix rather than as exceptions.
 */
#include "redis_server.h"
#include "server_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <hiredis/hiredis.h>

extern char** environ;

namespace torvane::testing {

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The port is picked once here, so a server stopped and started again keeps its address.
RedisServer::RedisServer(std::string password)
    : password_(std::move(password)), port_(FreeLoopbackPort()) {}

RedisServer::~RedisServer() {
  Stop();
}

namespace {

// Nested arrays are flattened by the recursion: [1, [2, 3]] becomes 1, 2 and 3 on three lines.
std::string ReplyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(r->str, r->len);
    case REDIS_REPLY_ERROR:
      return "ERR: " + std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += '\n';
        out += ReplyText(r->element[i]);
      }
      return out;
    }
  }
  return "?";
}

// Lengths are passed along with the pointers, so arguments may hold spaces or zero bytes. hiredis
// returns null when the connection fails, and the reason is then in the context.
std::string Run(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
  if (r == nullptr) return std::string("IOERR: ") + c->errstr;
  std::string text = ReplyText(r);
  freeReplyObject(r);
  return text;
}

}  // namespace

// Each step runs only if the one before answered OK; otherwise that step's own text is returned,
// so a refused AUTH shows up as "ERR: ...". The 2 s limit covers the connect and each reply, which
// keeps a frozen server from blocking the test forever.
std::string RedisServer::Command(const std::vector<std::string>& argv, int db) const {
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (c == nullptr) return "IOERR: no context";
  if (c->err) {
    std::string e = std::string("IOERR: ") + c->errstr;
    redisFree(c);
    return e;
  }
  redisSetTimeout(c, tv);
  std::string text = Run(c, {"AUTH", password_});
  if (text == "OK") text = Run(c, {"SELECT", std::to_string(db)});
  if (text == "OK") text = Run(c, argv);
  redisFree(c);
  return text;
}

long long RedisServer::Info(const std::string& section, const std::string& field) const {
  std::istringstream in(Command({"INFO", section}));
  std::string line;
  while (std::getline(in, line)) {
    // The colon stops a field from matching a longer name that begins the same. INFO lines end in
    // "\r\n" and getline leaves the '\r', where stoll stops.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

bool RedisServer::Start() {
  if (pid_ > 0) return true;
  const std::string port = std::to_string(port_);
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--port",
                                   port,
                                   "--bind",
                                   "127.0.0.1",
                                   "--requirepass",
                                   password_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_.path(),
                                   "--logfile",
                                   dir_.File("redis.log"),
                                   "--daemonize",
                                   "no"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  pid_ = pid;
  // If the child ended early, pid_ is already -1 and the Stop below does nothing; on a timeout it
  // still holds the id and Stop ends the process.
  if (WaitUntilServing(&pid_, [this] { return Command({"PING"}) == "PONG"; })) return true;
  Stop();
  return false;
}

void RedisServer::Freeze(bool frozen) const {
  if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  StopChild(pid_, SIGTERM);
  pid_ = -1;
}

}  // namespace torvane::testing
