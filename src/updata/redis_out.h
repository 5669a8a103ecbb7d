// Writes to Redis from tasks that must not wait for it. The polling thread
// hands its writes to one writer task through a bounded queue and goes on at
// once; the writer sends each batch in one round trip.
//
// When the queue is full, the oldest batch of 60-second mirror writes is
// dropped (its keys would soon expire anyway); writes without expiry (limit
// and set frequencies) are never dropped for room, and a batch of them that
// fails because the server cannot be reached is sent again once the client's
// reconnect pause is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "funcs/decode.h"
#include "platform/mutex.h"
#include "tx485/mirror.h"
#include "updata/redis_link.h"

namespace torvane {

class RedisOut final : public RtdMirror {
 public:
  using ClientFn = std::function<RedisClient*()>;
  static constexpr size_t kDefaultMaxBatches = 64;

  // `client` is asked for the client before every batch (it may appear
  // later); none means the batch is dropped.
  explicit RedisOut(ClientFn client, size_t maxBatches = kDefaultMaxBatches);
  ~RedisOut() override;
  RedisOut(const RedisOut&) = delete;
  RedisOut& operator=(const RedisOut&) = delete;

  // SET key value EX 60 for every decoded value, as one batch.
  void UpdateGlRtd(const DatMap& values) override;
  void SetEx60(std::string_view key, const RedisValue& value) override;
  // Plain SET. The latest value of every such key is kept and written again
  // after each new connection (Redis restarted, or reached again after an
  // outage), so a value that never expires is never left behind by one
  // that could not be sent.
  void SetNoExpiry(std::string_view key, const RedisValue& value) override;

  // Waits until every queued batch has been tried; false on timeout.
  bool Flush(std::chrono::milliseconds timeout);

  // Counters for the operator's metrics.
  uint64_t dropped() const;
  uint64_t failed() const;

 private:
  using Command = std::vector<std::string>;
  struct Batch {
    std::vector<Command> commands;
    bool expiring = true;  // only SET ... EX 60: may be dropped
  };
  void Push(Batch batch) EXCLUDES(mu_);
  void Run(std::stop_token stop) EXCLUDES(mu_);

  ClientFn client_;
  size_t maxBatches_;
  mutable Mutex mu_;
  CondVar cv_;    // a batch was queued
  CondVar idle_;  // the queue ran empty
  std::deque<Batch> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t failed_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string> lasting_ GUARDED_BY(mu_);  // no-expiry keys: latest values
  uint64_t connectsSeen_ = 0;  // the writer thread's own: the client's connections it has seen
  std::jthread thread_;
};

// The process's writer, sending through `rdsc`. Never destroyed.
RedisOut& redisOut();

// The process's mirror writes, by their old names: each queues on redisOut()
// and returns at once, so there is one write path and no caller waits for
// Redis.
inline void UpdateGlRtd(const DatMap& values) {
  redisOut().UpdateGlRtd(values);
}
inline void SetEx60(std::string_view key, const RedisValue& value) {
  redisOut().SetEx60(key, value);
}
inline void SetNoExpiry(std::string_view key, const RedisValue& value) {
  redisOut().SetNoExpiry(key, value);
}

}  // namespace torvane
