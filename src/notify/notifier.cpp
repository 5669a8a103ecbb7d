/*
 * Delivers alarm notifications, with one thread and one disk queue for each channel, so a slow or
 * dead channel does not hold up the others. OnNote only hands a note to each channel; the
 * channel's thread passes it to its rules, pushes the messages they yield to the queue and sends
 * from the queue's head. A message leaves the queue when the channel took it, when it is too old
 * or when it cannot be decoded; otherwise it stays at the head and is tried again after a wait.
 * Start must run before anything is sent, and Stop joins the threads before it syncs the queues.
 */
#include "notify/notifier.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "funcs/segment_queue.h"
#include "funcs/text.h"
#include "platform/time_parts.h"

namespace torvane {

// Run puts a class byte before the JSON, so no body it pushes is shorter than 2 bytes, and with a
// single class that byte is 0.
SegmentQueue::Format NotifyQueueFormat() {
  SegmentQueue::Format f;
  f.what = "通知队列";
  f.classes = 1;
  f.droppable = -1;  // every message is kept; the limit and expiry bound them
  f.minBody = 2;
  return f;
}

namespace {

using json = nlohmann::json;

// Bytes of an answer that are kept (65536); KeepAnswer drops the rest.
constexpr size_t kMaxAnswer = 64 << 10;
// Seconds. Failed sends wait 5, 10, 20, 40, 80, 160 and then 300 each time; a refusal waits 600,
// since it seldom passes by itself.
constexpr int64_t kFirstBackoff = 5;
constexpr int64_t kMaxBackoff = 300;
constexpr int64_t kRefusedRetry = 600;

// Sends run on several channel threads and on the caller of Test, so whichever comes first
// initialises libcurl and the others wait for it.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Returns the full length even when part of it is dropped: libcurl takes a smaller number for a
// write error and would end the transfer. With 65000 bytes kept and 1000 arriving, 536 are
// appended and 1000 is returned.
size_t KeepAnswer(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (out->size() < kMaxAnswer) out->append(data, std::min(len, kMaxAnswer - out->size()));
  return len;
}

// The mail being sent and how much of it libcurl has taken; it must live until the transfer ends.
struct Upload {
  std::string data;
  size_t at = 0;
};
// Copies the next piece, as much as fits. With all of it taken `len` is 0, which tells libcurl
// that the mail is complete.
size_t ReadUpload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t len = std::min(size * n, u->data.size() - u->at);
  std::memcpy(buf, u->data.data() + u->at, len);
  u->at += len;
  return len;
}

// False only when the file cannot be opened; an empty file is read as empty text.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The system's CAs and the channel's cafile, or empty (the system's alone).
std::string TrustPem(const std::string& cafile, std::string* error) {
  // Empty without an error leaves libcurl's own trust settings in force.
  if (cafile.empty()) return {};
  std::string extra;
  if (!ReadFile(cafile, &extra)) {
    *error = "cafile 无法读取：" + cafile;
    return {};
  }
  std::string pem;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The blob made from this text takes the place of libcurl's default bundle file, so that bundle
  // is read in first; otherwise a channel with a cafile would trust that file's CAs alone. A build
  // that names no bundle, or one that cannot be read, adds nothing.
  if (info && info->cainfo) ReadFile(info->cainfo, &pem);
  // Keeps the bundle's last END line and the cafile's first BEGIN line apart.
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  return pem + extra;
}

int64_t UnixNow(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// Local time as 0 to 1439, for the rules: 22:30 is 22 * 60 + 30 = 1350.
int MinuteOfDay(int64_t t) {
  std::tm tm{};
  long off = 0;
  platform::LocalTimeParts(static_cast<std::time_t>(t), &tm, &off);
  return tm.tm_hour * 60 + tm.tm_min;
}

// The numbers are those Run stores in Channel::state.
const char* StateName(int s) {
  switch (s) {
    case 1: return "ok";
    case 2: return "retrying";
    case 3: return "refused";
    default: return "idle";
  }
}

}  // namespace

// Asks the libcurl in use at run time, since SMTP can be left out of a build. The protocol list
// ends with a null pointer.
bool SmtpAvailable() {
  GlobalInitOnce();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  for (const char* const* p = info ? info->protocols : nullptr; p && *p; ++p) {
    if (std::strcmp(*p, "smtp") == 0) return true;
  }
  return false;
}

NotifyMessage TestMessage(const std::string& name, int64_t now) {
  NotifyMessage m;
  m.event = "test";
  m.created = now;
  NotifyItem i;
  i.change = "test";
  // Render takes the channel's name for a test's title from the first item's label.
  i.label = name;
  i.raised = i.at = now;
  m.items.push_back(std::move(i));
  return m;
}

// One attempt, without retries: waiting and trying again are up to Run. Each call has its own curl
// handle, so channel threads and Test may send at the same time.
SendResult SendNotification(const ChannelSettings& c, const std::string& site,
                            const std::string& page, const NotifyMessage& m, Clock& clock) {
  GlobalInitOnce();
  SendResult r;
  std::string trustError;
  const std::string pem = TrustPem(c.cafile, &trustError);
  // An unreadable cafile stops the send before any connection; going on with the system's CAs
  // alone would hide the wrong setting.
  if (!trustError.empty()) {
    r.answer = Answer::kRefused;
    r.text = trustError;
    return r;
  }
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    r.text = "curl_easy_init 失败";
    return r;
  }
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string answer;
  // Without this libcurl may use signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Redirects are not followed; the 3xx status reaches JudgeAnswer, which refuses it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Connecting gets 5 seconds at most within the whole limit: a timeout of 10 gives 5000 and 10000
  // ms, a timeout of 3 gives 3000 for both.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(c.timeoutSeconds, 5) * 1000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeoutSeconds) * 1000);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_blob blob{};
  // Schannel (the Windows build): a certificate whose CA names no
  // revocation list is not refused for that alone.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!pem.empty()) {
    blob.data = const_cast<char*>(pem.data());
    blob.len = pem.size();
    // libcurl reads `pem` in place, so it must stay unchanged until the transfer is over.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  // These three stand outside the branches because libcurl keeps pointers to the lists, the upload
  // and the POST body until the transfer is done. Plain string options such as the URL or
  // MAIL_FROM are copied, so `from` may end with its block.
  std::unique_ptr<curl_slist, ListDeleter> list;
  Upload upload;
  HttpPost post;
  if (c.kind == NotifyKind::kEmail) {
    if (!SmtpAvailable()) {
      r.answer = Answer::kRefused;
      r.text = "此版本的 libcurl 不支持 SMTP，无法发送邮件";
      return r;
    }
    curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Unless the channel is set to plain, TLS is demanded: a server that does not offer it fails
    // the send before the login, and the password is not sent in the clear.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(c.smtpPlain ? CURLUSESSL_NONE : CURLUSESSL_ALL));
    if (!c.user.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, c.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
    }
    const std::string from = "<" + c.from + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* rcpt = nullptr;
    // Each append returns the head of the list, which is then owned by `list` and freed on return.
    for (const std::string& a : c.to) rcpt = curl_slist_append(rcpt, ("<" + a + ">").c_str());
    list.reset(rcpt);
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    upload.data = BuildMail(c, site, page, m, nowMs / 1000);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    // Makes libcurl send a mail, with its text taken from ReadUpload.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  } else {
    post = BuildPost(c, site, page, m, nowMs);
    curl_easy_setopt(h, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_slist* headers = nullptr;
    for (const std::string& l : post.headers) headers = curl_slist_append(headers, l.c_str());
    // A header without a value removes it: libcurl would otherwise announce larger bodies with
    // "Expect: 100-continue" and wait for a reply that some servers never send.
    headers = curl_slist_append(headers, "Expect:");
    list.reset(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.body.c_str());
    // The length is given, so libcurl does not look for the end of the body itself.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The curl's text names a host at most, never the address's secret parts.
  const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // SMTP has no body to judge, so the transfer's result and the last reply code decide: 550 or a
  // denied login is a refusal, 421 or a lost connection a retry.
  if (c.kind == NotifyKind::kEmail) {
    if (rc == CURLE_OK) {
      r.answer = Answer::kOk;
      r.text = fmt::format("SMTP {}", status);
    } else if (rc == CURLE_LOGIN_DENIED || rc == CURLE_REMOTE_ACCESS_DENIED ||
               rc == CURLE_USE_SSL_FAILED || (status >= 500 && status < 600)) {
      r.answer = Answer::kRefused;
      r.text = fmt::format("SMTP {}：{}", status, why);
    } else {
      r.answer = Answer::kRetry;
      r.text = fmt::format("SMTP {}：{}", status, why);
    }
    return r;
  }
  if (rc != CURLE_OK) {
    // Status 0 stands for no answer, and the error text takes the place of the body.
    const AnswerVerdict v = JudgeAnswer(c.kind, 0, why);
    // A certificate that does not verify is the site's to fix, as a wrong key.
    const bool trust = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
    r.answer = trust ? Answer::kRefused : v.answer;
    r.text = v.text;
    return r;
  }
  const AnswerVerdict v = JudgeAnswer(c.kind, status, answer);
  r.answer = v.answer;
  r.text = v.text;
  return r;
}

// What one channel's thread works with and what it shares. `mu` guards the notes coming in and the
// last answer going out; the counters and the state are atomics, so Json and MetricsText read them
// without waiting for a send.
struct Notifier::Channel {
  explicit Channel(const ChannelSettings& s, const std::string& dir)
      : settings(s), rules(s), queue(NotifyQueueFormat(), dir, s.queueLimit) {}
  ChannelSettings settings;
  NotifyRules rules;  // the channel's thread only
  SegmentQueue queue;  // the channel's thread only
  Mutex mu;
  CondVar cv;
  std::vector<AlarmNote> notes GUARDED_BY(mu);
  std::string last GUARDED_BY(mu);     // the last answer
  int64_t lastAt GUARDED_BY(mu) = 0;
  std::atomic<int> state{0};  // 0 idle, 1 ok, 2 retrying, 3 refused
  std::atomic<uint64_t> sent{0}, failed{0}, expired{0}, lost{0};
  // Set by Start and read by Stop, so stopping a notifier that was never started syncs no queue.
  bool opened = false;
};

Notifier::Notifier(NotifySettings settings, std::string dirData, Clock& clock, EventFn event)
    : settings_(std::move(settings)), dirData_(std::move(dirData)), clock_(clock), event_(std::move(event)) {
  for (const ChannelSettings& c : settings_.channels) {
    // The queue lies in a directory named after the channel, so messages not yet sent outlast a
    // restart; a renamed channel begins with an empty queue and leaves the old one behind.
    channels_.push_back(std::make_unique<Channel>(
        c, JoinPath(JoinPath(dirData_, "notify-queue"), c.name)));
  }
}

// An earlier Stop does no harm: no threads are left to join, and the queues are synced once more.
Notifier::~Notifier() { Stop(); }

void Notifier::Start() {
  for (auto& ch : channels_) {
    // The queue is opened before its thread starts, so the two never use it at once. An error is
    // reported, and the thread starts all the same.
    if (ErrorRef err = ch->queue.Open()) {
      if (event_) event_(ch->settings.name, "queue", fmt::format("{}", err));
    }
    ch->opened = true;
    Channel* c = ch.get();
    threads_.emplace_back([this, c](std::stop_token stop) { Run(*c, stop); });
  }
}

void Notifier::Stop() {
  // All threads are asked first and joined afterwards, so they wind down side by side. One in the
  // middle of a send finishes that attempt, so Stop may take as long as the channel's timeout.
  for (auto& t : threads_) t.request_stop();
  for (auto& ch : channels_) ch->cv.SignalAll();
  threads_.clear();  // joins
  for (auto& ch : channels_) {
    // After the join, when no channel thread uses the queue any more.
    if (ch->opened) ch->queue.Sync();
  }
}

// Copies the note into each channel's list and wakes its thread; there is no disk or network work
// here, so the caller is held up only by short locks.
void Notifier::OnNote(const AlarmNote& n) {
  for (auto& ch : channels_) {
    MutexLock lock(ch->mu);
    ch->notes.push_back(n);
    ch->cv.Signal();
  }
}

// Sends on the caller's thread and waits for the answer. It passes by the queue, the rules, the
// counters and the state, so a test neither waits behind a backlog nor changes the figures.
SendResult Notifier::Test(const std::string& name) {
  const ChannelSettings* c = settings_.Find(name);
  if (c == nullptr) return {Answer::kRefused, "没有这个通知通道：" + name};
  return SendNotification(*c, settings_.site, settings_.page, TestMessage(name, UnixNow(clock_)), clock_);
}

void Notifier::Run(Channel& ch, std::stop_token stop) {
  // 0 lies in the past, so messages left from the last run are tried on the first pass.
  int64_t nextTry = 0;
  int64_t backoff = kFirstBackoff;
  bool outage = false;  // said once per outage
  while (!stop.stop_requested()) {
    std::vector<AlarmNote> notes;
    {
      MutexLock lock(ch.mu);
      // The swap empties the shared list in one step, and the rules then run without the lock.
      notes.swap(ch.notes);
    }
    for (const AlarmNote& n : notes) ch.rules.OnNote(n);
    const int64_t now = UnixNow(clock_);
    bool pushed = false;
    // Tick runs on every pass, with or without notes, at least about once a second while nothing
    // is being sent, so messages due by time alone come out as well.
    for (const NotifyMessage& m : ch.rules.Tick(now, MinuteOfDay(now))) {
      // Made by count, since a "\0" literal would give an empty string. The byte is cut off again
      // by `substr(1)` before decoding.
      std::string body(1, '\0');  // class 0
      body += m.Encode();
      if (ErrorRef err = ch.queue.Push(body)) {
        // The message is gone at this point: it is counted and reported, but not pushed again.
        ++ch.lost;
        if (event_) event_(ch.settings.name, "lost", fmt::format("{}", err));
      }
      pushed = true;
    }
    // One sync covers all messages of the pass, and it comes before the first send.
    if (pushed) ch.queue.Sync();
    // Send from the head while the channel takes them.
    while (!stop.stop_requested() && UnixNow(clock_) >= nextTry) {
      // A message is read here but consumed only after the channel's answer. A crash in between
      // sends it a second time after the restart instead of losing it.
      SegmentQueue::Pos at = ch.queue.Head();
      std::string body;
      if (!ch.queue.Read(&at, &body)) break;
      NotifyMessage m;
      if (!NotifyMessage::Decode(body.substr(1), &m)) {
        // Left in place, it would stay at the head and block all messages behind it.
        ch.queue.Consume(at, 0);  // nothing a channel could take
        continue;
      }
      const int64_t t = UnixNow(clock_);
      // Age counts from when the message was queued and is checked before each attempt. With
      // `created` 1000 and 3600 seconds allowed it is still sent at 4600 and dropped at 4601.
      if (m.created + ch.settings.expireSeconds < t) {
        ch.queue.Consume(at, 0);
        ++ch.expired;
        if (event_) {
          event_(ch.settings.name, "expire",
                 fmt::format("通知过期未送达（{} 秒）：{}", ch.settings.expireSeconds,
                             CutUtf8(Render(m, settings_.site, "").title, 200)));
        }
        continue;
      }
      const SendResult r = SendNotification(ch.settings, settings_.site, settings_.page, m, clock_);
      {
        // Taken after the send, never across it, so OnNote and Json do not wait for the network.
        MutexLock lock(ch.mu);
        ch.last = r.text;
        ch.lastAt = UnixNow(clock_);
      }
      if (r.answer == Answer::kOk) {
        ch.queue.Consume(at, 0);
        // Synced at once, so that a restart does not send a delivered message again.
        ch.queue.Sync();
        ++ch.sent;
        ch.state = 1;
        backoff = kFirstBackoff;
        if (outage && event_) event_(ch.settings.name, "resume", "通知通道恢复：" + r.text);
        outage = false;
        continue;
      }
      // Counts attempts, not messages: one message that fails three times adds 3.
      ++ch.failed;
      const bool refused = r.answer == Answer::kRefused;
      ch.state = refused ? 3 : 2;
      // Only the first failure after a success is reported. If a retry later turns into a refusal,
      // the state and the last answer show it, but no new event is raised.
      if (!outage && event_) {
        event_(ch.settings.name, refused ? "refused" : "retry",
               (refused ? "通知通道拒绝（每10分钟重试）：" : "通知发送失败，稍后重试：") + r.text);
      }
      outage = true;
      // Nothing is consumed, so this message stays first and the order is kept. The wait is taken
      // before doubling: the first failure waits 5 and leaves 10 for the next, and 160 leaves 300,
      // not 320. A refusal does not change the backoff.
      nextTry = UnixNow(clock_) + (refused ? kRefusedRetry : backoff);
      if (!refused) backoff = std::min(backoff * 2, kMaxBackoff);
      // Back to the outer loop, which goes on queueing new notes while the channel waits for its
      // next try.
      break;
    }
    MutexLock lock(ch.mu);
    // Ends on a new note, on stop or after a second. The condition is checked under the lock, so a
    // note that came since the swap is not slept over; the second's limit lets Tick and `nextTry`
    // take effect without a note.
    ch.cv.WaitFor(lock, stop, std::chrono::seconds(1), [&] {
      // Tells the lock analysis that the condition runs with `mu` held, which it cannot see inside
      // a lambda.
      ch.mu.AssertHeld();
      return !ch.notes.empty();
    });
  }
}

std::string Notifier::Json() const {
  json out = json::array();
  for (const auto& chp : channels_) {
    Channel& ch = *chp;
    std::string last;
    int64_t lastAt = 0;
    {
      // Both are copied under one lock, so the text and its time belong to the same answer.
      MutexLock lock(ch.mu);
      last = ch.last;
      lastAt = ch.lastAt;
    }
    out.push_back({{"name", ch.settings.name},
                   {"kind", NotifyKindName(ch.settings.kind)},
                   {"url", ch.settings.ShownUrl()},
                   {"queued", ch.queue.messages()},
                   {"sent", ch.sent.load()},
                   {"failed", ch.failed.load()},
                   {"expired", ch.expired.load()},
                   {"lost", ch.lost.load()},
                   {"state", StateName(ch.state.load())},
                   {"last", last},
                   {"lastAt", lastAt ? FormatRfc3339(Clock::WallTime(std::chrono::seconds(lastAt))) : ""}});
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Notifier::MetricsText() const {
  std::string out;
  // Writes one metric: its HELP and TYPE lines once, then a sample for each channel. The loop over
  // the channels is inside because the Prometheus text format wants a metric's samples together.
  const auto family = [&](const char* name, const char* type, const char* help, auto value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    for (const auto& ch : channels_) {
      out += fmt::format("{}{{channel=\"{}\",kind=\"{}\"}} {}\n", name, ch->settings.name,
                         NotifyKindName(ch->settings.kind), value(*ch));
    }
  };
  family("torvane_notify_sent_total", "counter", "Notifications the channel took.",
         [](const Channel& c) { return c.sent.load(); });
  family("torvane_notify_failed_total", "counter", "Sends that failed (tried again later).",
         [](const Channel& c) { return c.failed.load(); });
  family("torvane_notify_expired_total", "counter", "Notifications dropped undelivered after expire.",
         [](const Channel& c) { return c.expired.load(); });
  family("torvane_notify_lost_total", "counter", "Notifications the disk did not take.",
         [](const Channel& c) { return c.lost.load(); });
  // A gauge, as it falls when messages are sent; the counters above only grow while the program
  // runs.
  family("torvane_notify_queued", "gauge", "Notifications waiting in the channel's queue.",
         [](const Channel& c) { return c.queue.messages(); });
  return out;
}

}  // namespace torvane
