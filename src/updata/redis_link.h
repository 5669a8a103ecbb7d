// The Redis link: the one client of the process (`rdsc`), the mirror of
// fixed-read results as keys that expire after a minute, single-key writes for
// the drive keys, and the subscription that the command receiver listens on.
//
// A host name in the address is looked up once, when the client is made, so
// that connection attempts never wait for a name server.
// Connections open when a command needs one; each new connection
// authenticates (when a password is set) and selects the database. Timeouts:
// 300 ms to connect, 1 s for a command's reply. When the server cannot be
// reached the client waits 1 s before the next attempt, doubling up to 30 s,
// and fails every command in between at once, so a down server costs the
// polling thread almost nothing; the keys then simply age out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "funcs/clock.h"
#include "funcs/log_writers.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "tx485/mirror.h"
#include "tx485/rtd.h"
#include "tx485/services.h"

struct redisContext;

namespace torvane {

struct RedisSettings {
  std::string addr = "127.0.0.1:6379";  // host:port, "[::1]:6379" for IPv6
  int32_t db = 0;
  std::string password;  // empty: no AUTH
  std::chrono::milliseconds connect_timeout{300};
  std::chrono::milliseconds command_timeout{1000};
  // Pause after a failed connection attempt; doubles up to max_pause.
  std::chrono::milliseconds min_pause{1000};
  std::chrono::milliseconds max_pause{30000};
  // Subscriptions: PING after this much silence; no answer within
  // ping_timeout means the connection is dead and is opened again.
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds ping_timeout{3000};
};

// Returned by commands while the client waits before its next attempt to
// reach the server.
extern const ErrorRef ErrRedisUnavailable;

// Receives one published message: channel and payload.
using RedisMessageFn = std::function<void(std::string_view channel, std::string_view payload)>;

class RedisClient {
 public:
  // The clock of `services` paces the reconnect pause of commands; its error
  // and debug logs get the link's lines. `console` (empty: none) hears the
  // start and the end of each outage once.
  RedisClient(RedisSettings settings, const Services& services, WriteFn console = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // SET key value EX 60.
  ErrorRef SetEx60(std::string_view key, const RedisValue& value);
  // Plain SET: no expiry, and any earlier expiry of the key is gone.
  ErrorRef SetNoExpiry(std::string_view key, const RedisValue& value);

  // Sends all commands in one round trip and reads every reply. Returns the
  // first failure: no connection, a lost connection, or an error reply.
  ErrorRef Pipeline(const std::vector<std::vector<std::string>>& commands);

  // Mirrors a fixed-read result: SET key value EX 60 for every entry, all in
  // one round trip. Failed SETs are dropped.
  template <typename Map>
  ErrorRef UpdateGlRtd(const Map& rtd) {
    if (Waiting()) return ErrRedisUnavailable;  // skip building the commands
    std::vector<std::vector<std::string>> commands;
    commands.reserve(rtd.size());
    for (const auto& [key, value] : rtd) {
      commands.push_back({"SET", std::string(key), RedisValue(value).text(), "EX", "60"});
    }
    return Pipeline(commands);
  }

  // Listens on `channel` until `stop` is requested, calling `fn` for each
  // message in arrival order on the calling thread. Uses a connection of its
  // own; after a lost or silently dead connection (no answer to PING) it
  // connects, authenticates and subscribes again, pausing 1 s up to 30 s
  // between failed attempts.
  void Subscribe(const std::string& channel, const RedisMessageFn& fn, std::stop_token stop = {});

  const RedisSettings& settings() const { return settings_; }

  // Figures for the operator: a command connection is open; connections
  // made (the first one and every reconnect); commands that failed.
  bool connected() const { return connected_.load(); }
  uint64_t connects() const { return connects_.load(); }
  uint64_t failed_commands() const { return failed_.load(); }

  // True while the pause after a failed connection attempt runs: commands
  // fail at once with ErrRedisUnavailable.
  bool Waiting();

  // The link as the operator sees it: down from a failed attempt to connect,
  // for commands or the subscription, or from a command connection lost or
  // timed out, until the next connection either of them makes (both reach
  // the same server: the latest attempt tells).
  struct LinkState {
    bool tried = false;  // a connection was attempted
    bool down = false;
    Clock::WallTime since{};  // the last change (the start of the outage, or its end)
  };
  LinkState link() const EXCLUDES(linkMu_);

 private:
  // A new, authenticated connection on the selected database; null on
  // failure with `err` set. Writes the connect line to the debug log.
  redisContext* Open(ErrorRef& err);
  // Requires mu_: a usable connection or null with `err` set (also while the
  // reconnect pause runs).
  redisContext* Conn(ErrorRef& err) REQUIRES(mu_);
  void Drop() REQUIRES(mu_);
  // After each attempt to connect: a change of the link's state, with its
  // console line.
  void NoteAttempt(const ErrorRef& err) EXCLUDES(linkMu_);

  RedisSettings settings_;
  const Services& services_;  // the clock paces the reconnect pause; the logs
  std::string host_;
  int port_ = 0;

  // Held for one whole command or pipeline on the connection.
  Mutex mu_;
  redisContext* ctx_ GUARDED_BY(mu_) = nullptr;
  std::chrono::milliseconds pause_ GUARDED_BY(mu_){0};
  Clock::MonoTime next_try_ GUARDED_BY(mu_){};
  bool down_ GUARDED_BY(mu_) = false;  // the last attempt failed (logged once per outage)
  WriteFn console_;
  // Taken after mu_ when both are held; the console line is queued under it,
  // so the lines of an outage come in order.
  mutable Mutex linkMu_ ACQUIRED_AFTER(mu_);
  LinkState link_ GUARDED_BY(linkMu_);
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> failed_{0};
};

// Splits "host:port" / "[v6]:port"; false when the text is not of that form.
bool SplitHostPort(std::string_view addr, std::string* host, int* port);

// The process's one Redis client, absent until ConnectRedis creates it.
class RedisClientRef {
 public:
  RedisClient* get() const { return p_.load(std::memory_order_acquire); }
  RedisClient* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  friend void ConnectRedis(const Services& services, RedisSettings settings, WriteFn console);
  std::atomic<RedisClient*> p_{nullptr};
};
extern RedisClientRef rdsc;

// Creates `rdsc` with `settings` (the process's: redis_addr, redis_db,
// redis_pass) unless it exists, logging to the logs of `services` and pacing
// by its clock, the outages told to `console`; safe to call from several
// threads at once. Does not contact the server.
void ConnectRedis(const Services& services, RedisSettings settings, WriteFn console = {});

}  // namespace torvane
