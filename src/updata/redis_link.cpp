/*
 * Talks to a Redis server through hiredis over two kinds of connection: one shared by all commands
 * and guarded by mu_, and one private to each Subscribe call. Commands go through Pipeline, which
 * gets the connection from Conn; Conn opens it on demand and, after a failed attempt, refuses at
 * once until the pause has run out. Both kinds are opened by Open and report to NoteAttempt, which
 * keeps the link state under its own lock and writes the console lines. ConnectRedis has to run
 * before rdsc gives a client.
 */
#include "updata/redis_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "platform/net.h"
#include "tx485/logs.h"

namespace torvane {

const ErrorRef ErrRedisUnavailable = MakeError("redis:等待重连，命令未发送");

RedisClientRef rdsc;

// The last colon separates the port, so "[::1]:6379" gives "::1" and 6379 once the brackets are
// removed. The outputs are written only on success; the five-digit limit keeps n at 99999 or less
// before the range check.
bool SplitHostPort(std::string_view addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || p.empty() || p.size() > 5) return false;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  *host = std::string(h);
  *port = n;
  return true;
}

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(d.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

// The pause after one more failed attempt: min, then doubling up to max.
std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, const RedisSettings& s) {
  // With the default settings the pauses run 1, 2, 4, 8, 16 and then 30 s, as 32 is cut to
  // max_pause. A pause of 0 means no failure came just before.
  return pause.count() == 0 ? s.min_pause : std::min(pause * 2, s.max_pause);
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

std::string ContextError(redisContext* c) {
  if (c->err == REDIS_ERR_EOF) return "redis:服务器关闭了连接";
  return fmt::format("redis:{}", c->errstr);
}

// The lengths go along with the pointers, so keys and values may hold spaces or zero bytes.
// hiredis only formats the command into its output buffer here; nothing is sent until Flush or
// redisGetReply.
void AppendArgv(redisContext* c, const std::vector<std::string>& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(cmd.size());
  lens.reserve(cmd.size());
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

// Writes everything hiredis holds in its output buffer.
bool Flush(redisContext* c) {
  int done = 0;
  do {
    if (redisBufferWrite(c, &done) != REDIS_OK) return false;
  } while (!done);
  return true;
}

// The view points into the reply, so it must be used or copied before the ReplyPtr goes out of
// scope. Other reply types give an empty view.
std::string_view ElementText(const redisReply* r) {
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
      r->type == REDIS_REPLY_ERROR) {
    return std::string_view(r->str, r->len);
  }
  return {};
}

}  // namespace

RedisClient::RedisClient(RedisSettings settings, const Services& services, WriteFn console)
    : settings_(std::move(settings)), services_(services), console_(std::move(console)) {
  // A write on a connection the server has closed must fail, not end the
  // process; the host is looked up here, once, so that no connection attempt
  // (made on the polling thread) waits for a name server.
  platform::InitSockets();
  if (!SplitHostPort(settings_.addr, &host_, &port_)) {
    // Port 0 marks an unusable address; Open then fails with a message on each attempt instead of
    // connecting.
    port_ = 0;
  } else {
    host_ = platform::NumericHost(host_);
  }
}

RedisClient::~RedisClient() {
  MutexLock lock(mu_);
  Drop();
}

redisContext* RedisClient::Open(ErrorRef& err) {
  if (port_ == 0) {
    err = MakeError(fmt::format("redis:地址无效：{}", settings_.addr));
    return nullptr;
  }
  redisContext* c =
      redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(settings_.connect_timeout));
  if (c == nullptr) {
    err = MakeError("redis:无法建立连接");
    return nullptr;
  }
  if (c->err) {
    err = MakeError(fmt::format("redis:连接{}失败：{}", settings_.addr, c->errstr));
    redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, ToTimeval(settings_.command_timeout));

  // AUTH (when a password is set) and SELECT in one round trip. Error texts
  // come from the server and never carry the password.
  std::vector<std::string> names;
  if (!settings_.password.empty()) {
    AppendArgv(c, {"AUTH", settings_.password});
    names.push_back("AUTH");
  }
  AppendArgv(c, {"SELECT", std::to_string(settings_.db)});
  names.push_back("SELECT");
  // Replies come in the order the commands were appended, so names pairs each with its command.
  // The first error is the one kept: after a refused AUTH the SELECT usually fails too, and its
  // message would hide the cause.
  for (const auto& name : names) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) {
      err = MakeError(ContextError(c));
      redisFree(c);
      return nullptr;
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR && !err) {
      err = MakeError(fmt::format("redis:{}失败：{}", name, ElementText(reply.get())));
    }
  }
  if (err) {
    redisFree(c);
    return nullptr;
  }
  services_.debug.Printf("redis connected {}/{}\n", settings_.addr, settings_.db);
  return c;
}

redisContext* RedisClient::Conn(ErrorRef& err) {
  if (ctx_ != nullptr) return ctx_;
  if (pause_.count() > 0 && services_.clock.Mono() < next_try_) {
    err = ErrRedisUnavailable;
    return nullptr;
  }
  ctx_ = Open(err);
  NoteAttempt(err);
  if (ctx_ == nullptr) {
    pause_ = NextPause(pause_, settings_);
    next_try_ = services_.clock.Mono() + pause_;
    // down_ limits the error log to one line per outage, while the debug log gets each failed
    // attempt.
    if (!down_) services_.err.Println("redis不可用，稍后重试：", err);
    services_.debug.Println("redis:", err, "下次重试间隔", ValueText(pause_.count()) + "ms");
    down_ = true;
    return nullptr;
  }
  pause_ = std::chrono::milliseconds{0};
  down_ = false;
  connected_ = true;
  ++connects_;
  return ctx_;
}

void RedisClient::NoteAttempt(const ErrorRef& err) {
  MutexLock lock(linkMu_);
  const bool down = err != nullptr;
  // Only a change goes further, so repeated failures keep the `since` of the first one.
  if (link_.tried && link_.down == down) return;
  const bool wasUp = link_.tried && !link_.down;
  const bool first = !link_.tried;
  link_ = LinkState{true, down, services_.clock.Now()};
  // A first attempt that succeeds is recorded but not announced.
  if (!console_ || (first && !down)) return;
  const std::string at = FormatRfc3339(link_.since);
  if (!down) {
    console_(fmt::format("{} Redis 连接恢复（{}）\n", at, settings_.addr));
  } else {
    console_(fmt::format("{} Redis {}（{}）：{}，稍后重试\n", at, wasUp ? "连接中断" : "无法连接",
                         settings_.addr, err->message()));
  }
}

RedisClient::LinkState RedisClient::link() const {
  MutexLock lock(linkMu_);
  return link_;
}

bool RedisClient::Waiting() {
  MutexLock lock(mu_);
  return ctx_ == nullptr && pause_.count() > 0 && services_.clock.Mono() < next_try_;
}

void RedisClient::Drop() {
  if (ctx_ != nullptr) redisFree(ctx_);
  ctx_ = nullptr;
  connected_ = false;
}

ErrorRef RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty()) return nullptr;
  MutexLock lock(mu_);
  ErrorRef err;
  redisContext* c = Conn(err);
  if (c == nullptr) {
    failed_ += commands.size();
    return err;
  }
  // All commands are buffered first; the first redisGetReply sends them, and replies then arrive
  // in command order. The loop goes on after an error reply because an unread reply would be taken
  // by the next pipeline as its own.
  for (const auto& cmd : commands) AppendArgv(c, cmd);
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) {
      // Lost or timed out (a PING unanswered within the command timeout
      // included): the link is down from now, and the next command connects
      // afresh.
      err = MakeError(ContextError(c));
      // The replies before i were already judged, so just the rest count as failed here: with 10
      // commands and a loss at i = 3, that is 7.
      failed_ += commands.size() - i;
      Drop();
      NoteAttempt(err);
      return err;
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      ++failed_;
      if (!err) err = MakeError(fmt::format("redis:{}", ElementText(reply.get())));
    }
  }
  return err;
}

ErrorRef RedisClient::SetEx60(std::string_view key, const RedisValue& value) {
  return Pipeline({{"SET", std::string(key), value.text(), "EX", "60"}});
}

ErrorRef RedisClient::SetNoExpiry(std::string_view key, const RedisValue& value) {
  return Pipeline({{"SET", std::string(key), value.text()}});
}

void RedisClient::Subscribe(const std::string& channel, const RedisMessageFn& fn,
                            std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  Mutex wait_mu;
  CondVar wait_cv;
  auto pause_for = [&](std::chrono::milliseconds d) {
    MutexLock lock(wait_mu);
    wait_cv.WaitFor(lock, stop, d, [] { return false; });
  };

  std::chrono::milliseconds pause{0};
  bool reported = false;  // this outage is in the error log already
  while (!stop.stop_requested()) {
    ErrorRef err;
    redisContext* c = Open(err);
    if (c == nullptr) {
      NoteAttempt(err);
      if (!reported) services_.err.Println("redis订阅连接失败，稍后重试：", channel, err);
      reported = true;
      pause = NextPause(pause, settings_);
      pause_for(pause);
      continue;
    }

    AppendArgv(c, {"SUBSCRIBE", channel});
    bool alive = Flush(c);
    // The subscription's confirmation counts as the answer to a PING.
    auto last_rx = Steady::now();
    auto request_sent = Steady::now();
    bool waiting = true;
    bool subscribed = false;
    while (alive && !stop.stop_requested()) {
      void* raw = nullptr;
      // Takes a reply that is already buffered without touching the socket; raw stays null when
      // none is complete. The continue below drains the buffer before waiting again, since the
      // socket need not become readable for data already read.
      if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) {
        err = MakeError("redis:协议错误");
        alive = false;
        break;
      }
      if (raw != nullptr) {
        ReplyPtr reply(static_cast<redisReply*>(raw));
        last_rx = Steady::now();
        waiting = false;
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements >= 3) {
          std::string_view kind = ElementText(reply->element[0]);
          if (kind == "message") {
            // Both views die with the reply at the end of this pass, so fn has to copy what it
            // keeps. While fn runs, nothing is read and no PING goes out.
            fn(ElementText(reply->element[1]), ElementText(reply->element[2]));
          } else if (kind == "subscribe" && !subscribed) {
            subscribed = true;
            NoteAttempt(nullptr);
            if (reported) services_.err.Println("redis订阅已恢复：", channel);
            reported = false;
            pause = std::chrono::milliseconds{0};
          }
        } else if (reply->type == REDIS_REPLY_ERROR) {
          err = MakeError(fmt::format("redis:{}", ElementText(reply.get())));
          alive = false;
        }
        continue;
      }

      // Waiting in slices of 100 ms lets a stop request be noticed soon and the silence timers
      // below be checked.
      int n = platform::WaitReadable(static_cast<std::uintptr_t>(c->fd), 100);
      if (n < 0) {
        err = MakeError("redis:poll失败");
        alive = false;
      } else if (n > 0) {
        if (redisBufferRead(c) != REDIS_OK) {
          err = MakeError(ContextError(c));
          alive = false;
        }
      } else {
        const auto now = Steady::now();
        // waiting is set after SUBSCRIBE and after a PING, and cleared by any complete reply. With
        // the default settings, 15 s of silence brings a PING, and 3 s more without an answer end
        // the connection.
        if (waiting) {
          if (now - request_sent >= settings_.ping_timeout) {
            err = MakeError("redis:连接无响应");
            alive = false;
          }
        } else if (now - last_rx >= settings_.ping_interval) {
          AppendArgv(c, {"PING"});
          if (!Flush(c)) {
            err = MakeError(ContextError(c));
            alive = false;
          }
          request_sent = now;
          waiting = true;
        }
      }
    }
    redisFree(c);
    if (stop.stop_requested()) break;
    if (subscribed) {
      services_.err.Println("redis订阅中断，重新连接：", channel, err);
    } else if (!reported) {
      services_.err.Println("redis订阅失败，稍后重试：", channel, err);
    }
    reported = true;
    if (subscribed) continue;  // it worked before: try again at once
    pause = NextPause(pause, settings_);
    pause_for(pause);
  }
}

void ConnectRedis(const Services& services, RedisSettings settings, WriteFn console) {
  static Mutex create_mu;
  // The lock makes check and creation one step, so two callers cannot both create a client. The
  // release store pairs with the acquire load in get(), so a reader that sees the pointer also
  // sees the finished object. The client keeps services by reference, so it has to live as long as
  // the client does.
  MutexLock lock(create_mu);
  if (rdsc.get() != nullptr) return;
  services.debug.Printf("连接redis...{}\n", settings.addr);
  // Lives for the rest of the process.
  rdsc.p_.store(new RedisClient(std::move(settings), services, std::move(console)), std::memory_order_release);
}

}  // namespace torvane
