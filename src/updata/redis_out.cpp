#include "updata/redis_out.h"

namespace torvane {

namespace {

// Quiet time after which the writer asks the server whether it is there.
constexpr auto kIdlePing = std::chrono::seconds(2);

}  // namespace

RedisOut::RedisOut(ClientFn client, size_t maxBatches)
    : client_(std::move(client)), maxBatches_(maxBatches == 0 ? 1 : maxBatches) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

RedisOut::~RedisOut() {
  thread_.request_stop();
  cv_.SignalAll();
}

void RedisOut::UpdateGlRtd(const DatMap& values) {
  if (values.empty()) return;
  Batch b;
  b.commands.reserve(values.size());
  for (const auto& [key, value] : values) {
    b.commands.push_back({"SET", key, RedisValue(value).text(), "EX", "60"});
  }
  Push(std::move(b));
}

void RedisOut::SetEx60(std::string_view key, const RedisValue& value) {
  Batch b;
  b.commands.push_back({"SET", std::string(key), value.text(), "EX", "60"});
  Push(std::move(b));
}

void RedisOut::SetNoExpiry(std::string_view key, const RedisValue& value) {
  Batch b;
  b.commands.push_back({"SET", std::string(key), value.text()});
  b.expiring = false;
  {
    MutexLock lock(mu_);
    lasting_[std::string(key)] = value.text();
  }
  Push(std::move(b));
}

void RedisOut::Push(Batch batch) {
  {
    MutexLock lock(mu_);
    if (queue_.size() >= maxBatches_) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->expiring) {
          queue_.erase(it);
          ++dropped_;
          break;
        }
      }
    }
    if (queue_.size() >= maxBatches_ && batch.expiring) {
      ++dropped_;  // the queue holds nothing but writes that must stay
      return;
    }
    queue_.push_back(std::move(batch));
  }
  cv_.Signal();
}

void RedisOut::Run(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.WaitFor(lock, stop, kIdlePing, [this] {
          mu_.AssertHeld();
          return !queue_.empty();
        })) {
      if (stop.stop_requested()) break;
      // Nothing to write for a while (the boards are silent): a PING tells
      // whether the server is still there, so the connection figure stays
      // true when no write would find out.
      lock.Unlock();
      if (RedisClient* c = client_ ? client_() : nullptr; c && !c->Waiting()) c->Pipeline({{"PING"}});
      lock.Lock();
      continue;
    }
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.Unlock();

    RedisClient* c = client_ ? client_() : nullptr;
    bool ok = false;
    bool retry = false;
    bool newConnection = false;
    if (c) {
      ok = c->Pipeline(batch.commands) == nullptr;
      // A lost server puts the client into its reconnect pause; an error
      // reply does not, and sending the same batch again would not help.
      retry = !ok && !batch.expiring && c->Waiting();
      const uint64_t connects = c->connects();
      newConnection = ok && connects != connectsSeen_;
      if (ok) connectsSeen_ = connects;
    }

    lock.Lock();
    busy_ = false;
    if (!ok) ++failed_;
    if (newConnection && !lasting_.empty()) {
      // What never expires is written again on each new connection: the
      // server may have lost it, or missed a change while it was away.
      Batch again;
      again.expiring = false;
      for (const auto& [key, value] : lasting_) again.commands.push_back({"SET", key, value});
      queue_.push_front(std::move(again));
    }
    if (retry) {
      queue_.push_front(std::move(batch));
      // Wait out a slice of the reconnect pause before the next try.
      cv_.WaitFor(lock, stop, std::chrono::milliseconds(500), [] { return false; });
    }
    if (queue_.empty()) idle_.SignalAll();
  }
}

bool RedisOut::Flush(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return idle_.WaitFor(lock, timeout, [this] {
    mu_.AssertHeld();
    return queue_.empty() && !busy_;
  });
}

uint64_t RedisOut::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

uint64_t RedisOut::failed() const {
  MutexLock lock(mu_);
  return failed_;
}

RedisOut& redisOut() {
  static RedisOut* out = new RedisOut([] { return rdsc.get(); });
  return *out;
}

}  // namespace torvane
