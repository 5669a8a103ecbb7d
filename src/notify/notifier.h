// Notification channels at work: each [notify:NAME] channel has its rules,
// its on-disk queue (<dirData>/notify-queue/<NAME>/, the segment queue:
// crash-consistent, bounded, counted) and one sender thread. The alarm
// monitor hands notes to OnNote, which only appends to a list; the channel's
// thread applies the rules, queues the messages (synced before sending) and
// sends them in order with libcurl: a message leaves the queue when the
// channel took it. Network errors, HTTP 5xx and 429 and the robots' own
// rate-limit codes are tried again with backoff (5 s doubling to 5 min); an
// answer that refuses (a bad key, a 4xx, a robot's other codes) is said once
// and tried again every 10 min, so fixing the channel delivers what waited;
// a message older than the channel's expire goes with one event line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "funcs/alarm_note.h"
#include "funcs/clock.h"
#include "funcs/segment_queue.h"
#include "notify/message.h"
#include "notify/rules.h"
#include "notify/notify_settings.h"
#include "platform/mutex.h"

namespace torvane {

// What a channel answered to one message.
struct SendResult {
  Answer answer = Answer::kRetry;
  std::string text;  // status, code and message; never a secret
};

// The form of a channel's queue records (one class, none dropped for room:
// the limit and the expiry bound them), as the channel opens its queue.
SegmentQueue::Format NotifyQueueFormat();

// Sends `m` now on channel `c` (no queue): for the test message and the
// sender threads. `timeoutSeconds` bounds the whole exchange.
SendResult SendNotification(const ChannelSettings& c, const std::string& site,
                            const std::string& page, const NotifyMessage& m, Clock& clock);

// Whether this build's libcurl sends e-mail (the Windows build's speaks
// HTTP and HTTPS only).
bool SmtpAvailable();

// The test message of channel `name`.
NotifyMessage TestMessage(const std::string& name, int64_t now);

class Notifier {
 public:
  // `event`: writes one event-log and console line (channel, action, text).
  using EventFn = std::function<void(const std::string& channel, const std::string& action,
                                     const std::string& text)>;
  Notifier(NotifySettings settings, std::string dirData, Clock& clock, EventFn event);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Opens each channel's queue and starts its thread.
  void Start();
  void Stop();

  // From the alarm monitor (under its lock): appended for every channel.
  void OnNote(const AlarmNote& n);

  // The channel's test message, sent now; what it answered.
  SendResult Test(const std::string& name);

  // "/gl/notify": [{"name","kind","url" (masked),"queued","sent","failed",
  // "expired","state":"ok"|"retrying"|"refused"|"idle","last":...,"lastAt":...}]
  std::string Json() const;
  // Exposition lines of torvane_notify_{sent,failed,expired,dropped}_total and
  // torvane_notify_queued, per channel.
  std::string MetricsText() const;
  const NotifySettings& settings() const { return settings_; }

 private:
  struct Channel;
  void Run(Channel& ch, std::stop_token stop);

  NotifySettings settings_;
  std::string dirData_;
  Clock& clock_;
  EventFn event_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::vector<std::jthread> threads_;
};

}  // namespace torvane
