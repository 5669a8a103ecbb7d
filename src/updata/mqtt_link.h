// The northbound MQTT link of the site: readings, drive states and event-log
// lines go to the broker of [mqtt]; commands come back on <prefix>/cmd.
//
// Topics (QoS 1):
//   <prefix>/status          "online" (retained) on connect; "offline" as the
//                             last will and at an orderly stop
//   <prefix>/rtd/<boiler>    {"time":"<read time>","<key>":value,...}: the
//                             readings that changed beyond their deadband; all
//                             of the boiler's readings every `heartbeat` s
//                             (with "times":{"<key>":"<read time>"} for those
//                             read before "time"); raw table values
//   <prefix>/state/<boiler>  the boiler's labelled readings in engineering
//                             units with unit, quality and read time, and its
//                             drives (retained; mqtt_state.h): on a change, at
//                             most once a second, every `heartbeat` s and on
//                             every connect; never queued on the disk
//   <prefix>/drives/<boiler> {"time":...,"drive":"xhb1","running":true,
//                             "alarm":false,"stopped":false,"sdpl":3000,
//                             "sxpl":5000,"xxpl":2550,"state":"running"}
//                             on every change; "state" is "unknown" while
//                             the drive's state is not known
//   <prefix>/info            {"version":...,"started":"RFC 3339","boilers":["l1",...]}
//                             (retained) on every connect, and again when it
//                             changes (the boilers, once the scan has found them)
//   <prefix>/events          one event-log record as a JSON object
//   <prefix>/cmd             commands, the payloads of "gl_ctrl_req"
//   <prefix>/cmd/result      {"command":...,"result":"accepted"|refusal,
//                             "time":...}, with the request's MQTT 5
//                             correlation data
//
// A connection counts as up while the broker answers: after a second
// without a packet from it the link asks it something (an UNSUBSCRIBE of
// <prefix>/probe, never subscribed), and no answer within 3 s drops the
// connection, so a silently dead network is told within seconds, not after
// 1.5 x keepalive. An outage is said once when it starts and once when it
// ends.
//
// Threads: the watchers (polling thread, command tasks, event-log writers)
// hand their news to a bounded list in memory and return at once. The link's
// own thread turns the news into messages, writes them to the disk queue
// (mqtt_queue.h) and sends them from there, at most a window of them
// unacknowledged, removing each when the broker acknowledges it. A second
// thread carries out commands one at a time, so a command waiting for the bus
// never holds up publishing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "funcs/clock.h"
#include "config/labels.h"
#include "gl/guolu.h"
#include "platform/mutex.h"
#include "tx485/logs.h"
#include "updata/event_log.h"
#include "updata/mqtt_queue.h"
#include "tx485/services.h"
#include "updata/mqtt_settings.h"
#include "updata/remote_cmd.h"

namespace torvane {

class MqttLink : public GlWatcher, public EventWatcher {
 public:
  using CommandFn = std::function<CtrlOutcome(const std::string& payload)>;
  // One boiler's state: its code, the payload, and the payload without its
  // times (what tells a change).
  struct StateOut {
    std::string boiler;
    std::string payload;
    std::string content;
  };
  struct Options {
    MqttSettings settings;
    std::string queueDir;              // the disk queue's folder
    WriteFn console;                   // empty: standard output
    CommandFn command;                 // carries out a command (empty: none is)
    // Waits until commands may be carried out; false when `stop` came first
    // (empty: at once).
    std::function<bool(std::stop_token)> waitReady;
    // The payload of <prefix>/info (empty function or text: none).
    std::function<std::string()> info;
    // The retained state of each boiler (empty function: none is published).
    std::function<std::vector<StateOut>()> states;
    size_t handoffLimit = 4096;        // news waiting for the link's thread
    std::chrono::milliseconds connectTimeout{10000};  // TCP, TLS and CONNACK
    std::chrono::milliseconds syncEvery{1000};        // fsync of the queue
    // For tests: the disk queue's step hook (MqttDiskQueue::SetStepHook).
    std::function<int(const char*)> queueSteps;
  };

  // The clock of `services` times the messages and paces the link.
  MqttLink(Options options, const Services& services);
  ~MqttLink() override;
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Opens the disk queue and starts the threads; an error when the queue
  // cannot be opened.
  ErrorRef Start();
  // Publishes "offline" (waiting up to `grace` for the broker), writes the
  // queue through and ends the threads. What is left stays queued.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  // Watchers; they never wait.
  void OnReadings(const std::string& gl, Clock::WallTime readTime, const DatMap& values) override;
  void OnDriveState(const DriveState& state, Clock::WallTime when) override;
  void OnEvent(const EventRecord& r) override;

  struct Figures {
    bool connected = false;
    Clock::WallTime since{};    // the last change of `connected` (epoch: none yet)
    uint64_t made = 0;          // messages put into the disk queue
    uint64_t queued = 0;        // messages in the disk queue
    uint64_t queueBytes = 0;    // the queue's files
    uint64_t backlogBytes = 0;  // records in the queue not yet acknowledged
    uint64_t dropped = 0;       // readings dropped for room (queue and hand-off)
    uint64_t skipped = 0;       // damaged stretches of the disk queue read past
    // Messages the disk did not take, by MqttClass (a drive state is made
    // again at the next chance).
    std::array<uint64_t, 5> lost{};
    uint64_t published = 0;     // acknowledged by the broker
    uint64_t refused = 0;       // refused by the broker (ACL): not sent again
    uint64_t connects = 0;
    double latencySum = 0;      // seconds from publish to acknowledgement
    uint64_t latencyCount = 0;
    double latencyLast = 0;
  };
  Figures figures() const;

  // Waits until every piece of news so far is acknowledged; false on timeout.
  bool WaitDrained(std::chrono::milliseconds timeout) const;
  bool connected() const { return connected_.load(); }

 private:
  struct News;
  struct Session;
  void Run(std::stop_token stop);
  void RunCommands(std::stop_token stop);
  void Hand(News n);
  void Process(News& n);
  // false: not in the queue (the disk did not take it, or it is too long).
  bool Enqueue(MqttMessage m);
  // Drive states the disk did not take, made again.
  void RetryDrives();
  void Say(const std::string& line);
  // `key`: what counts as the same problem (empty: the line itself).
  void SayProblem(const std::string& line, const std::string& key = "");
  std::string Topic(const std::string& tail) const;

  // Connection handling, all on the link's thread.
  void Connect();
  void Drop(std::string why);  // a copy: `why` may be the session's own, which it ends
  void FillWindow();
  // Publishes <prefix>/info when it is not what the broker has from this
  // connection; on the link's thread or in its connect callback.
  void PublishInfo(bool always);
  void SettleAcks();
  // Asks the broker something after a quiet second; marks the session
  // failed when the question stays unanswered (a silently dead connection).
  void Probe();
  // Publishes the states that changed (or every one, after a connect),
  // at most once a second; on the link's thread.
  void PublishStates();
  friend struct MqttCallbacks;

  Options opt_;
  Clock* clock_;
  ErrLog* errLog_;
  MqttDiskQueue queue_;

  // The hand-off list.
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<News> news_ GUARDED_BY(mu_);
  std::map<std::string, DriveState> handedDrives_ GUARDED_BY(mu_);
  uint64_t handoffDropped_ GUARDED_BY(mu_) = 0;

  // Commands waiting for the command thread: payload, correlation data.
  Mutex cmdMu_;
  CondVar cmdCv_;
  std::deque<std::pair<std::string, std::string>> commands_ GUARDED_BY(cmdMu_);

  // State of the link's thread.
  struct BoilerState {
    std::map<std::string, DatValue> published;
    std::map<std::string, DatValue> latest;
    std::optional<Clock::MonoTime> lastFull;
    std::map<std::string, Clock::WallTime> readAt;  // of each of `latest`
  };
  std::map<std::string, BoilerState> boilers_;
  // Drive states as last put into the queue; those the disk did not take
  // wait in unsentDrives_ (by the same key) to be tried again.
  std::map<std::string, DriveState> drives_;
  std::map<std::string, News> unsentDrives_;
  std::chrono::steady_clock::time_point drivesTried_{};
  // The queue's disk is failing: said once, and again when it recovers.
  bool queueFailing_ = false;
  uint64_t lostBefore_ = 0;
  std::unique_ptr<Session> session_;
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::chrono::seconds backoff_{1};
  std::string lastProblem_;
  bool outage_ = false;  // a lost connection was said, its end not yet
  std::string infoSent_;  // on this connection
  std::chrono::steady_clock::time_point infoChecked_{};
  std::chrono::steady_clock::time_point lastSync_{};
  bool unsynced_ = false;
  // The states published on this connection: content and when.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> statesSent_;
  std::chrono::steady_clock::time_point statesChecked_{};
  std::atomic<uint64_t> backlogBytes_{0};

  std::atomic<bool> connected_{false};
  std::atomic<Clock::WallTime::rep> changed_{0};  // when connected_ last changed, or the first failure
  std::atomic<bool> idle_{true};
  std::atomic<uint64_t> made_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> latencyCount_{0};
  std::atomic<double> latencySum_{0};
  std::atomic<double> latencyLast_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> pending_{0};  // news handed and not yet processed
  std::chrono::milliseconds grace_{1000};

  std::jthread cmdThread_;
  std::jthread thread_;
};

// The payload of <prefix>/info:
// {"version":"0.9.0.191026","started":"RFC 3339","boilers":["l1","l2"]}.
std::string MqttInfoJson(const std::string& version, const std::string& started,
                         const std::vector<std::string>& boilers);

// The process's link: none unless [mqtt] is configured and the link started.
// Master mode makes it the watcher of the boilers (GlContext::watcher).
MqttLink* SiteMqtt();
// Starts the site's link with the settings of [mqtt], queue in
// <dir4Dat>/mqtt-queue, commands carried out on `targets` once their list is
// complete, and makes it the watcher of the event log. A queue that cannot
// be opened ends nothing: the error goes to the console and there is no
// link. The link, to be made the boilers' watcher; null when none started.
// `version` and `started` (the process's start) go into <prefix>/info with
// the boiler codes of `targets`. With `labels`, each boiler's retained state
// carries its labelled readings.
MqttLink* StartMqttLink(const MqttSettings& settings, const Services& services,
                        const std::string& dir4Dat, const CtrlTargets& targets,
                        const std::string& version = "", Clock::WallTime started = {},
                        const LabelStore* labels = nullptr);
// At an orderly end: "offline" and the queue written through.
void StopMqttLink();

}  // namespace torvane
