#include "updata/mqtt_link.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include "funcs/limits.h"
#include "funcs/text.h"
#include "updata/mqtt_state.h"

namespace torvane {

namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr size_t kWindow = 20;  // unacknowledged messages at most
constexpr auto kMaxBackoff = std::chrono::seconds(10);
// A connection that dies without a word (a cable, a router, a frozen broker)
// is not told by TCP for minutes, nor by the keep-alive for 1.5 x keepalive.
// After kProbeAfter without a packet from the broker the link asks it
// something (an UNSUBSCRIBE of <prefix>/probe, never subscribed: the broker
// answers UNSUBACK and no other client sees it); no packet within
// kProbeAnswer of that question counts the connection as lost.
constexpr auto kProbeAfter = std::chrono::seconds(1);
constexpr auto kProbeAnswer = std::chrono::seconds(3);

std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string MqttInfoJson(const std::string& version, const std::string& started,
                         const std::vector<std::string>& boilers) {
  Json j = Json::object();
  j["version"] = version;
  j["started"] = started;
  j["boilers"] = boilers;
  return Dump(j);
}

namespace {

void PutValue(Json& j, const std::string& key, const DatValue& v) {
  if (const auto* i = std::get_if<int32_t>(&v)) {
    j[key] = *i;
  } else {
    j[key] = std::get<std::string>(v);
  }
}

// Why the broker refused a connection, by its CONNACK code (3.1.1 or 5).
std::string ConnackText(int rc) {
  switch (rc) {
    case 4:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
      return "用户名或密码错误";
    case 5:
    case MQTT_RC_NOT_AUTHORIZED:
      return "未授权（用户名或密码错误，或此用户无权连接）";
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID:
      return "客户端标识不被接受";
    case 1:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
      return "代理不支持此协议版本（可设 protocol = 3.1.1）";
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
      return "代理暂不可用";
    default:
      return fmt::format("拒绝码 {}", rc);
  }
}

// What went wrong with TLS, from libmosquitto's error lines of this attempt
// (`tlsLog`: its own "Error: ..." lines and OpenSSL's first error). Without
// them (the broker may reset the connection before its alert is read) the
// text names every likely cause.
std::string TlsErrorText(const std::string& tlsLog) {
  struct Known {
    const char* mark;
    const char* text;
  };
  static const Known kKnown[] = {
      {"Unable to load CA", "TLS 设置失败：ca_file 不是可用的 CA 证书（PEM）"},
      {"Unable to load client certificate", "TLS 设置失败：cert_file 不是可用的证书（PEM）"},
      {"key values mismatch", "TLS 设置失败：cert_file 与 key_file 不是一对"},
      {"inconsistent", "TLS 设置失败：cert_file 与 key_file 不是一对"},
      {"Unable to load client key", "TLS 设置失败：key_file 不是可用的私钥（PEM，不能有口令）"},
      {"certificate verify failed",
       "TLS 握手失败：代理的证书未通过 ca_file 的校验（或主机名不符）"},
      {"certificate required", "TLS 握手失败：代理要求客户端证书（cert_file、key_file）"},
      {"alert unknown ca", "TLS 握手失败：代理不认可本站的客户端证书（cert_file）"},
      {"alert bad certificate", "TLS 握手失败：代理不认可本站的客户端证书（cert_file）"},
      {"alert certificate unknown", "TLS 握手失败：代理不认可本站的客户端证书（cert_file）"},
      {"wrong version number", "TLS 握手失败：代理的这个端口不用 TLS"},
  };
  std::string text =
      "TLS 握手失败：代理的证书未通过 ca_file 的校验（或主机名不符），代理要求或不认可本站的客户端证书，"
      "或代理不用 TLS";
  for (const Known& k : kKnown) {
    if (tlsLog.find(k.mark) != std::string::npos) {
      text = k.text;
      break;
    }
  }
  const size_t at = tlsLog.find("OpenSSL Error");
  if (at != std::string::npos) {
    const size_t colon = tlsLog.find(": ", at);
    const size_t end = tlsLog.find('\n', at);
    if (colon != std::string::npos && colon < end) {
      text += "（OpenSSL: " + tlsLog.substr(colon + 2, end - colon - 2) + "）";
    }
  }
  return text;
}

std::string LoopErrorText(int rc, const std::string& tlsLog = "") {
  // With TLS 1.3 a broker refuses a client certificate after the handshake:
  // the library then reports a lost connection and OpenSSL the reason, or
  // (when the alert was not read) the error EPROTO, its mark for TLS.
  if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE ||
      (rc == MOSQ_ERR_ERRNO && errno == EPROTO) || tlsLog.find("OpenSSL Error") != std::string::npos) {
    return TlsErrorText(tlsLog);
  }
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

struct MqttLink::News {
  enum class Kind { kReadings, kDrive, kEvent, kReply } kind = Kind::kReadings;
  std::string gl;
  Clock::WallTime time{};
  Clock::MonoTime mono{};
  DatMap values;
  DriveState drive;
  EventRecord event;
  std::string payload;
  std::string correlation;
};

struct MqttLink::Session {
  struct Flight {
    int mid = 0;
    MqttDiskQueue::Pos next;
    MqttClass cls = MqttClass::kReading;
    Steady::time_point sent;
    bool acked = false;
  };
  mosquitto* mosq = nullptr;
  bool connected = false;
  bool failed = false;
  std::string failure;
  Steady::time_point started = Steady::now();
  std::deque<Flight> inflight;
  MqttDiskQueue::Pos cursor;
  uint64_t generation = 0;
  int offlineMid = -1;
  bool offlineAcked = false;
  // The broker's last packet (any answer or message), and the probe asked
  // since it, if any.
  Steady::time_point heard = Steady::now();
  std::optional<Steady::time_point> probed;
  // libmosquitto's error lines of this attempt (TLS set-up and handshake).
  std::string tlsLog;
  ~Session() {
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }
};

// libmosquitto's callbacks; they run inside mosquitto_loop on the link's thread.
struct MqttCallbacks {
  static void OnConnect(mosquitto* mosq, void* obj, int rc, int, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(obj);
    MqttLink::Session* s = link->session_.get();
    if (s == nullptr || s->mosq != mosq) return;
    if (rc != 0) {
      s->failed = true;
      s->failure = "代理拒绝连接：" + ConnackText(rc);
      return;
    }
    s->connected = true;
    s->heard = Steady::now();
    s->cursor = link->queue_.Head();
    s->generation = link->queue_.generation();
    link->connected_ = true;
    link->changed_ = link->clock_->Now().time_since_epoch().count();
    ++link->connects_;
    link->backoff_ = std::chrono::seconds(1);
    link->lastProblem_.clear();
    link->outage_ = false;
    link->Say("MQTT 已连接 " + link->opt_.settings.Describe());
    const std::string status = link->Topic("status");
    mosquitto_publish(mosq, nullptr, status.c_str(), 6, "online", 1, true);
    link->PublishInfo(true);
    // Every boiler's state again on each connection.
    link->statesSent_.clear();
    link->statesChecked_ = {};
    const std::string cmd = link->Topic("cmd");
    mosquitto_subscribe(mosq, nullptr, cmd.c_str(), 1);
  }

  static void Heard(MqttLink::Session* s) {
    s->heard = Steady::now();
    s->probed.reset();
  }

  // The answers to SUBSCRIBE and UNSUBSCRIBE (the probe's) only tell that
  // the broker is there.
  static void OnSubscribe(mosquitto* mosq, void* obj, int, int, const int*, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(obj);
    MqttLink::Session* s = link->session_.get();
    if (s != nullptr && s->mosq == mosq) Heard(s);
  }
  static void OnUnsubscribe(mosquitto* mosq, void* obj, int, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(obj);
    MqttLink::Session* s = link->session_.get();
    if (s != nullptr && s->mosq == mosq) Heard(s);
  }

  static void OnDisconnect(mosquitto* mosq, void* obj, int rc, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(obj);
    MqttLink::Session* s = link->session_.get();
    if (s == nullptr || s->mosq != mosq || s->failed) return;
    s->failed = true;
    s->failure = rc == 0 ? "连接已关闭" : LoopErrorText(rc, s->tlsLog);
  }

  // Keeps the error lines that say why TLS failed; the rest of the
  // library's log is not wanted.
  static void OnLog(mosquitto* mosq, void* obj, int level, const char* line) {
    auto* link = static_cast<MqttLink*>(obj);
    MqttLink::Session* s = link->session_.get();
    if (s == nullptr || s->mosq != mosq || level != MOSQ_LOG_ERR || line == nullptr) return;
    if (s->tlsLog.size() < 4096) s->tlsLog += std::string(line) + "\n";
  }

  // A private key with a passphrase is refused: nobody is there to type it,
  // and OpenSSL would otherwise ask on the console.
  static int NoPassphrase(char*, int, int, void*) { return 0; }

  static void OnPublish(mosquitto* mosq, void* obj, int mid, int reason, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(obj);
    MqttLink::Session* s = link->session_.get();
    if (s == nullptr || s->mosq != mosq) return;
    Heard(s);
    if (mid == s->offlineMid) s->offlineAcked = true;
    for (auto& f : s->inflight) {
      if (f.mid != mid || f.acked) continue;
      f.acked = true;
      const double secs = std::chrono::duration<double>(Steady::now() - f.sent).count();
      link->latencyLast_ = secs;
      link->latencySum_ = link->latencySum_.load() + secs;
      ++link->latencyCount_;
      if (reason >= 128) {
        ++link->refused_;
        link->SayProblem(fmt::format("MQTT 代理拒绝了发布（原因码 {}），请检查代理的 ACL", reason));
      } else {
        ++link->published_;
      }
      break;
    }
  }

  static void OnMessage(mosquitto* mosq, void* obj, const mosquitto_message* msg,
                        const mosquitto_property* props) {
    auto* link = static_cast<MqttLink*>(obj);
    MqttLink::Session* s = link->session_.get();
    if (s == nullptr || s->mosq != mosq || msg->topic == nullptr) return;
    Heard(s);
    if (link->Topic("cmd") != msg->topic) return;
    std::string payload(static_cast<const char*>(msg->payload),
                        static_cast<size_t>(std::max(msg->payloadlen, 0)));
    std::string correlation;
    void* data = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) &&
        data != nullptr) {
      correlation.assign(static_cast<const char*>(data), len);
    }
    std::free(data);
    // Refused at once, never queued: a command too long, and a retained one
    // as the broker hands it on at a subscription (it would run again at
    // every reconnect).
    std::string refusal;
    if (payload.size() > kMaxCommandBytes) {
      refusal = CommandTooLong(payload.size());
      payload = CutText(payload);
    } else if (msg->retain) {
      refusal = "保留的命令消息不执行（发布命令时不要设 retain）";
    }
    if (!refusal.empty()) {
      MqttLink::News n;
      n.kind = MqttLink::News::Kind::kReply;
      n.time = link->clock_->Now();
      n.payload = Dump({{"command", payload}, {"result", refusal}, {"time", FormatRfc3339(n.time)}});
      n.correlation = std::move(correlation);
      // Handed on, not pushed here: this runs inside the library's loop,
      // between the acknowledgements it gathers and their settlement, and a
      // push may rewrite the queue under the positions they name. The reply
      // is pushed at the top of the next pass (the queue also refuses to
      // settle a position of an earlier layout).
      link->Hand(std::move(n));
      return;
    }
    {
      MutexLock lock(link->cmdMu_);
      link->commands_.emplace_back(std::move(payload), std::move(correlation));
    }
    link->cmdCv_.Signal();
  }
};

MqttLink::MqttLink(Options options, const Services& services)
    : opt_(std::move(options)),
      clock_(&services.clock),
      errLog_(&services.err),
      queue_(opt_.queueDir, opt_.settings.queueLimit) {}

MqttLink::~MqttLink() {
  Stop(std::chrono::milliseconds(0));
}

std::string MqttLink::Topic(const std::string& tail) const {
  return opt_.settings.prefix + "/" + tail;
}

void MqttLink::Say(const std::string& line) {
  const std::string text = fmt::format("{} {}\n", FormatRfc3339(clock_->Now()), line);
  if (opt_.console) {
    opt_.console(text);
  } else {
    StdoutWriter()(text);  // the console queue: a stuck console never stops this thread
  }
}

// One line per problem until it changes or a connection succeeds: a broker
// that refuses every retry is reported once, not once per retry.
void MqttLink::SayProblem(const std::string& line, const std::string& key) {
  const std::string& k = key.empty() ? line : key;
  if (k == lastProblem_) return;
  lastProblem_ = k;
  Say(line);
}

ErrorRef MqttLink::Start() {
  if (thread_.joinable()) return nullptr;
  if (opt_.queueSteps) queue_.SetStepHook(opt_.queueSteps);
  if (ErrorRef err = queue_.Open()) return err;
  if (queue_.headDamaged()) {
    Say("MQTT 队列：head 文件损坏，未据它删除任何段，从最早的段开始发送（已送达的消息可能重发）");
  }
  if (queue_.torn() > 0) {
    Say(fmt::format("MQTT 队列：{} 处残缺记录（上次异常退出时正在写入）已跳过", queue_.torn()));
  }
  if (const uint64_t records = queue_.skipped() - (queue_.headDamaged() ? 1 : 0); records > 0) {
    Say(fmt::format("MQTT 队列：{} 处损坏记录已跳过，从下一条完整记录继续", records));
  }
  if (queue_.messages() > 0) {
    Say(fmt::format("MQTT 队列中有 {} 条待发消息，连接后按原顺序发送", queue_.messages()));
  }
  InitLibrary();
  stopping_ = false;
  cmdThread_ = std::jthread([this](std::stop_token st) { RunCommands(st); });
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  return nullptr;
}

void MqttLink::Stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  grace_ = grace;
  thread_.request_stop();
  cv_.SignalAll();
  thread_.join();
  cmdThread_.request_stop();
  cmdCv_.SignalAll();
  cmdThread_.join();
}

void MqttLink::Hand(News n) {
  {
    MutexLock lock(mu_);
    if (news_.size() >= opt_.handoffLimit && n.kind == News::Kind::kReadings) {
      // Full: the oldest readings give way; drive states and events never do.
      auto it = std::find_if(news_.begin(), news_.end(),
                             [](const News& x) { return x.kind == News::Kind::kReadings; });
      if (it != news_.end()) {
        news_.erase(it);
        ++handoffDropped_;
        --pending_;
      } else {
        ++handoffDropped_;
        return;
      }
    }
    news_.push_back(std::move(n));
    ++pending_;
  }
  cv_.Signal();
}

void MqttLink::OnReadings(const std::string& gl, Clock::WallTime readTime, const DatMap& values) {
  News n;
  n.kind = News::Kind::kReadings;
  n.gl = gl;
  n.time = readTime;
  n.mono = clock_->Mono();
  n.values = values;
  Hand(std::move(n));
}

void MqttLink::OnDriveState(const DriveState& state, Clock::WallTime when) {
  {
    // The boards report every drive's flags several times a minute: only
    // changes are handed on.
    MutexLock lock(mu_);
    auto [it, fresh] = handedDrives_.try_emplace(state.gl + "_" + state.sbdm, state);
    if (!fresh && it->second == state) return;
    it->second = state;
  }
  News n;
  n.kind = News::Kind::kDrive;
  n.gl = state.gl;
  n.time = when;
  n.drive = state;
  Hand(std::move(n));
}

void MqttLink::OnEvent(const EventRecord& r) {
  News n;
  n.kind = News::Kind::kEvent;
  n.event = r;
  Hand(std::move(n));
}

namespace {
uint64_t LostTotal(const MqttDiskQueue& q) {
  uint64_t n = 0;
  for (int c = 0; c <= static_cast<int>(MqttClass::kStatus); ++c) n += q.lost(static_cast<MqttClass>(c));
  return n;
}
}  // namespace

bool MqttLink::Enqueue(MqttMessage m) {
  if (ErrorRef err = queue_.Push(m)) {
    if (!queue_.failing()) {
      SayProblem(err->message());  // refused for its length
    } else if (!queueFailing_) {
      // Once per outage, however many pushes fail meanwhile.
      queueFailing_ = true;
      lostBefore_ = LostTotal(queue_) - 1;
      std::string why = err->message();
      if (StartsWith(why, "MQTT 队列")) why.erase(0, std::strlen("MQTT 队列"));
      const std::string line = fmt::format(
          "MQTT 队列无法写入：{}；写不进的消息计数（torvane_mqtt_queue_lost_total），"
          "变频器状态在恢复后重发，磁盘有空间后自动恢复",
          why);
      Say(line);
      errLog_->Printf("{}", line);
    }
    return false;
  }
  if (queueFailing_) {
    queueFailing_ = false;
    const std::string line = fmt::format("MQTT 队列已恢复写入，期间 {} 条消息未能写入",
                                         LostTotal(queue_) - lostBefore_);
    Say(line);
    errLog_->Printf("{}", line);
  }
  ++made_;
  unsynced_ = true;
  return true;
}

void MqttLink::RetryDrives() {
  std::map<std::string, News> retry;
  retry.swap(unsentDrives_);
  for (auto& [key, n] : retry) {
    if (!unsentDrives_.empty()) {
      unsentDrives_.emplace(key, std::move(n));  // the disk still fails: the rest wait too
    } else {
      Process(n);
    }
  }
}

void MqttLink::Process(News& n) {
  switch (n.kind) {
    case News::Kind::kReadings: {
      BoilerState& b = boilers_[n.gl];
      for (const auto& [k, v] : n.values) {
        b.latest[k] = v;
        b.readAt[k] = n.time;
      }
      const bool full = !b.lastFull ||
                        n.mono - *b.lastFull >= std::chrono::seconds(opt_.settings.heartbeat);
      Json j = Json::object();
      j["time"] = FormatRfc3339(n.time);
      if (full) {
        for (const auto& [k, v] : b.latest) PutValue(j, k, v);
        // The values read before this message's time carry their own.
        Json times = Json::object();
        for (const auto& [k, t] : b.readAt) {
          if (t != n.time) times[k] = FormatRfc3339(t);
        }
        if (!times.empty()) j["times"] = std::move(times);
        b.published = b.latest;
        b.lastFull = n.mono;
      } else {
        for (const auto& [k, v] : n.values) {
          auto it = b.published.find(k);
          bool changed = it == b.published.end() || it->second.index() != v.index();
          if (!changed) {
            if (const auto* now = std::get_if<int32_t>(&v)) {
              const double diff = std::fabs(double(*now) - double(std::get<int32_t>(it->second)));
              auto db = opt_.settings.deadband.find(ToLowerAscii(k));
              changed = db == opt_.settings.deadband.end() || db->second <= 0 ? diff > 0
                                                                                : diff >= db->second;
            } else {
              changed = std::get<std::string>(v) != std::get<std::string>(it->second);
            }
          }
          if (!changed) continue;
          PutValue(j, k, v);
          b.published[k] = v;
        }
      }
      if (j.size() > 1) Enqueue({MqttClass::kReading, false, Topic("rtd/" + n.gl), "", Dump(j)});
      break;
    }
    case News::Kind::kDrive: {
      const DriveState& d = n.drive;
      const std::string key = d.gl + "_" + d.sbdm;
      auto it = drives_.find(key);
      if (it != drives_.end() && it->second == d) {
        unsentDrives_.erase(key);  // what the queue has is this state again
        break;
      }
      Json j = {{"time", FormatRfc3339(n.time)}, {"drive", d.sbdm},  {"running", d.running},
                {"alarm", d.alarm},                {"stopped", d.stopped}, {"sdpl", d.sdpl},
                {"sxpl", d.sxpl},                  {"xxpl", d.xxpl},
                {"state", !d.known ? "unknown" : d.running ? "running" : "stopped"}};
      // Remembered as sent only once in the queue: a state the disk did not
      // take is made again (a later state of the drive takes its place).
      if (Enqueue({MqttClass::kDrive, false, Topic("drives/" + d.gl), "", Dump(j)})) {
        drives_[key] = d;
        unsentDrives_.erase(key);
      } else {
        unsentDrives_[key] = n;
      }
      break;
    }
    case News::Kind::kEvent: {
      const EventRecord& r = n.event;
      Json j = {{"time", r.time},     {"event", r.event},   {"source", r.source},
                {"target", r.target}, {"action", r.action}, {"value", r.value},
                {"result", r.result}};
      Enqueue({MqttClass::kEvent, false, Topic("events"), "", Dump(j)});
      break;
    }
    case News::Kind::kReply:
      Enqueue({MqttClass::kReply, false, Topic("cmd/result"), n.correlation, n.payload});
      break;
  }
}

void MqttLink::RunCommands(std::stop_token stop) {
  for (;;) {
    std::pair<std::string, std::string> cmd;
    {
      MutexLock lock(cmdMu_);
      if (!cmdCv_.Wait(lock, stop, [this] {
            cmdMu_.AssertHeld();
            return !commands_.empty();
          })) {
        return;
      }
      cmd = std::move(commands_.front());
      commands_.pop_front();
    }
    // Commands that come while the boilers are being set up wait for them;
    // a stop in the meantime ends the wait.
    if (opt_.waitReady && !opt_.waitReady(stop)) return;
    CtrlOutcome out;
    if (opt_.command) out = opt_.command(cmd.first);
    News n;
    n.kind = News::Kind::kReply;
    n.time = clock_->Now();
    n.payload = Dump({{"command", cmd.first}, {"result", out.result}, {"time", FormatRfc3339(n.time)}});
    n.correlation = std::move(cmd.second);
    Hand(std::move(n));
  }
}

void MqttLink::Connect() {
  const MqttSettings& s = opt_.settings;
  session_ = std::make_unique<Session>();
  mosquitto* mosq = mosquitto_new(s.clientId.c_str(), true, this);
  if (mosq == nullptr) {
    Drop("客户端无法创建");
    return;
  }
  session_->mosq = mosq;
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                       s.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(mosq, &MqttCallbacks::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq, &MqttCallbacks::OnDisconnect);
  mosquitto_publish_v5_callback_set(mosq, &MqttCallbacks::OnPublish);
  mosquitto_message_v5_callback_set(mosq, &MqttCallbacks::OnMessage);
  mosquitto_subscribe_v5_callback_set(mosq, &MqttCallbacks::OnSubscribe);
  mosquitto_unsubscribe_v5_callback_set(mosq, &MqttCallbacks::OnUnsubscribe);
  mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(kWindow));
  const std::string status = Topic("status");
  mosquitto_will_set(mosq, status.c_str(), 7, "offline", 1, true);
  if (!s.user.empty()) mosquitto_username_pw_set(mosq, s.user.c_str(), s.password.c_str());
  mosquitto_log_callback_set(mosq, &MqttCallbacks::OnLog);
  if (s.tls) {
    // Always verified: the CA of ca_file, the broker's name in its
    // certificate; this site's own certificate when the broker asks for one.
    const char* cert = s.certFile.empty() ? nullptr : s.certFile.c_str();
    const char* key = s.keyFile.empty() ? nullptr : s.keyFile.c_str();
    int rc = mosquitto_tls_set(mosq, s.caFile.c_str(), nullptr, cert, key, &MqttCallbacks::NoPassphrase);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      Drop(fmt::format("TLS 设置失败（ca_file {}{}）：{}", s.caFile,
                       cert == nullptr ? "" : "，cert_file " + s.certFile + "，key_file " + s.keyFile,
                       rc == MOSQ_ERR_INVAL ? "文件无法读取" : LoopErrorText(rc, session_->tlsLog)));
      return;
    }
  }
  const int rc = mosquitto_connect_bind_async(mosq, s.host.c_str(), s.port, s.keepalive, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) Drop(LoopErrorText(rc, session_->tlsLog));
}

void MqttLink::Drop(std::string why) {
  const bool wasConnected = session_ && session_->connected;
  session_.reset();
  connected_ = false;
  if (wasConnected || changed_.load() == 0) changed_ = clock_->Now().time_since_epoch().count();
  nextAttempt_ = Steady::now() + backoff_;
  const std::string what = fmt::format("MQTT {}（{}）：{}", wasConnected ? "连接断开" : "连接失败",
                                       opt_.settings.Url(), why);
  // TLS failures are one problem, however each attempt names it (a broker
  // that resets the connection may hide its reason from one attempt).
  const std::string key = StartsWith(why, "TLS ") ? "TLS " + opt_.settings.Url() : what;
  // An outage is said when it starts and when it ends ("MQTT 已连接"): the
  // attempts that fail in between are not said again.
  if (wasConnected) outage_ = true;
  if (wasConnected || !outage_) {
    SayProblem(fmt::format("{}，{} 秒后重试（相同的失败不再重复显示）", what, backoff_.count()), key);
  }
  backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<std::chrono::seconds>(kMaxBackoff));
}

void MqttLink::FillWindow() {
  Session& s = *session_;
  if (s.generation != queue_.generation()) {
    // Records were rewritten to make room: start again from the head (what
    // was in flight may arrive twice).
    s.inflight.clear();
    s.cursor = queue_.Head();
    s.generation = queue_.generation();
  }
  while (s.inflight.size() < kWindow) {
    MqttMessage m;
    MqttDiskQueue::Pos at = s.cursor;
    if (!queue_.Read(&at, &m)) break;
    mosquitto_property* props = nullptr;
    if (!m.correlation.empty() && opt_.settings.protocol == 5) {
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.correlation.data(),
                                    static_cast<uint16_t>(m.correlation.size()));
    }
    int mid = 0;
    const int rc = mosquitto_publish_v5(s.mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                        m.payload.data(), 1, m.retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) break;
    s.inflight.push_back({mid, at, m.cls, Steady::now(), false});
    s.cursor = at;
  }
}

void MqttLink::SettleAcks() {
  if (!session_) return;
  auto& q = session_->inflight;
  while (!q.empty() && q.front().acked) {
    // A rewrite since the send: FillWindow starts again from the head.
    if (!queue_.Consume(q.front().next, q.front().cls)) break;
    q.pop_front();
    unsynced_ = true;
  }
}

void MqttLink::PublishInfo(bool always) {
  if (!opt_.info || !session_) return;
  const auto now = Steady::now();
  if (!always && now - infoChecked_ < std::chrono::seconds(1)) return;
  infoChecked_ = now;
  std::string payload = opt_.info();
  if (payload.empty() || (!always && payload == infoSent_)) return;
  const std::string topic = Topic("info");
  mosquitto_publish(session_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 1, true);
  infoSent_ = std::move(payload);
}

void MqttLink::PublishStates() {
  if (!opt_.states || !session_) return;
  const auto now = Steady::now();
  if (now - statesChecked_ < std::chrono::seconds(1)) return;
  statesChecked_ = now;
  for (StateOut& s : opt_.states()) {
    auto it = statesSent_.find(s.boiler);
    // A change, or the heartbeat: the read times move on too.
    if (it != statesSent_.end() && it->second.first == s.content &&
        now - it->second.second < std::chrono::seconds(opt_.settings.heartbeat)) {
      continue;
    }
    const std::string topic = Topic("state/" + s.boiler);
    if (mosquitto_publish(session_->mosq, nullptr, topic.c_str(), static_cast<int>(s.payload.size()),
                          s.payload.data(), 1, true) != MOSQ_ERR_SUCCESS) {
      continue;  // tried again at the next turn
    }
    statesSent_[s.boiler] = {std::move(s.content), now};
  }
}

void MqttLink::Probe() {
  Session& s = *session_;
  const auto now = Steady::now();
  if (s.probed) {
    if (now - *s.probed >= kProbeAnswer) {
      s.failed = true;
      s.failure = fmt::format("代理 {} 秒没有应答", std::chrono::duration_cast<std::chrono::seconds>(
                                                       now - s.heard).count());
    }
    return;
  }
  if (now - s.heard < kProbeAfter) return;
  const std::string topic = Topic("probe");
  if (mosquitto_unsubscribe(s.mosq, nullptr, topic.c_str()) == MOSQ_ERR_SUCCESS) s.probed = now;
}

void MqttLink::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Idle (no connection, or connected with nothing unacknowledged): wait
    // for news, looking at the socket now and then (commands, keep-alive).
    // Waiting for acknowledgements or for a connection: the socket's turn.
    const bool idle = !session_ || (session_->connected && session_->inflight.empty());
    std::deque<News> batch;
    {
      MutexLock lock(mu_);
      if (news_.empty() && idle) {
        cv_.WaitFor(lock, stop, std::chrono::milliseconds(session_ ? 50 : 100), [this] {
          mu_.AssertHeld();
          return !news_.empty();
        });
      }
      batch.swap(news_);
    }
    for (News& n : batch) Process(n);
    if (!batch.empty()) pending_ -= batch.size();

    const auto now = Steady::now();
    if (!unsentDrives_.empty() && (!batch.empty() || now - drivesTried_ >= std::chrono::seconds(1))) {
      drivesTried_ = now;
      RetryDrives();
    }
    if (unsynced_ && now - lastSync_ >= opt_.syncEvery) {
      if (ErrorRef err = queue_.Sync()) SayProblem(err->message());
      lastSync_ = now;
      unsynced_ = false;
    }
    if (!session_ && now >= nextAttempt_) Connect();
    if (!session_) continue;
    if (session_->connected) {
      PublishInfo(false);
      PublishStates();
      FillWindow();
    }
    const bool waiting = !session_->connected || !session_->inflight.empty();
    const int rc = mosquitto_loop(session_->mosq, waiting ? 20 : 0, 1);
    SettleAcks();
    backlogBytes_ = queue_.BacklogBytes();
    if (rc == MOSQ_ERR_SUCCESS && session_->connected && !session_->failed) Probe();
    if (rc != MOSQ_ERR_SUCCESS) {
      Drop(session_->failed ? session_->failure : LoopErrorText(rc, session_->tlsLog));
    } else if (session_->failed) {
      Drop(session_->failure);
    } else if (!session_->connected && Steady::now() - session_->started > opt_.connectTimeout) {
      Drop("代理在限定时间内没有应答");
    }
  }

  // An orderly end: "offline" replaces the retained "online" at once, then a
  // clean disconnect (which keeps the broker from sending the will as well).
  if (session_ && session_->connected) {
    const std::string status = Topic("status");
    mosquitto_publish(session_->mosq, &session_->offlineMid, status.c_str(), 7, "offline", 1, true);
    const auto until = Steady::now() + grace_;
    while (!session_->offlineAcked && !session_->failed && Steady::now() < until) {
      if (mosquitto_loop(session_->mosq, 20, 1) != MOSQ_ERR_SUCCESS) break;
      SettleAcks();
    }
    mosquitto_disconnect(session_->mosq);
    mosquitto_loop(session_->mosq, 20, 1);
  }
  session_.reset();
  connected_ = false;
  std::deque<News> rest;
  {
    MutexLock lock(mu_);
    rest.swap(news_);
  }
  for (News& n : rest) Process(n);
  pending_ -= rest.size();
  queue_.Sync();
}

MqttLink::Figures MqttLink::figures() const {
  Figures f;
  f.connected = connected_.load();
  f.since = Clock::WallTime(Clock::WallTime::duration(changed_.load()));
  f.made = made_.load();
  f.queued = queue_.messages();
  f.queueBytes = queue_.bytes();
  f.backlogBytes = backlogBytes_.load();
  {
    MutexLock lock(mu_);
    f.dropped = queue_.dropped() + handoffDropped_;
  }
  f.skipped = queue_.skipped();
  for (size_t c = 0; c < f.lost.size(); ++c) f.lost[c] = queue_.lost(static_cast<MqttClass>(c));
  f.published = published_.load();
  f.refused = refused_.load();
  f.connects = connects_.load();
  f.latencySum = latencySum_.load();
  f.latencyCount = latencyCount_.load();
  f.latencyLast = latencyLast_.load();
  return f;
}

bool MqttLink::WaitDrained(std::chrono::milliseconds timeout) const {
  const auto until = Steady::now() + timeout;
  while (Steady::now() < until) {
    if (pending_.load() == 0 && queue_.messages() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {
MqttLink* gLink = nullptr;
}  // namespace

MqttLink* SiteMqtt() {
  return gLink;
}

MqttLink* StartMqttLink(const MqttSettings& settings, const Services& services,
                        const std::string& dir4Dat, const CtrlTargets& targets,
                        const std::string& version, Clock::WallTime started,
                        const LabelStore* labels) {
  if (!settings.enabled || gLink != nullptr) return nullptr;
  MqttLink::Options o;
  o.settings = settings;
  o.queueDir = JoinPath(dir4Dat, "mqtt-queue");
  o.waitReady = [&targets](std::stop_token stop) { return targets.boilers.WaitReady(stop); };
  o.info = [&targets, version, started = FormatRfc3339(started)] {
    std::vector<std::string> codes;
    for (const auto& g : targets.boilers.Snapshot()) codes.push_back(g->code);
    return MqttInfoJson(version, started, codes);
  };
  if (labels != nullptr) {
    o.states = [&targets, labels, &services] {
      std::vector<MqttLink::StateOut> out;
      const std::shared_ptr<const LabelTable> table = labels->Get();
      const Clock::WallTime now = services.clock.Now();
      for (const auto& g : targets.boilers.Snapshot()) {
        out.push_back({g->code, MqttStateJson(*g, *table, services.rtd, now),
                       MqttStateJson(*g, *table, services.rtd, now, false)});
      }
      return out;
    };
  }
  o.command = [&targets](const std::string& payload) {
    return DealCtrl(payload, StdoutWriter(), "mqtt", targets);
  };
  auto* link = new MqttLink(std::move(o), services);  // for the whole process
  if (ErrorRef err = link->Start()) {
    const std::string line = fmt::format("{} MQTT 未启动：{}\n", FormatRfc3339(services.clock.Now()),
                                         err->message());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    delete link;
    return nullptr;
  }
  gLink = link;
  targets.events.SetWatcher(link);
  return link;
}

void StopMqttLink() {
  if (gLink != nullptr) gLink->Stop();
}

}  // namespace torvane
