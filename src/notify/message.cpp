/*
 * Turns alarm notes into notification texts and the requests that carry them, and reads what a
 * channel answered. ItemOf makes an item of a note, and Encode and Decode take a message to the
 * queue's JSON and back. BuildPost and BuildMail both start from Render, so the robots, the
 * webhook and the mail say the same title and lines, which are then cut, wrapped and signed as the
 * channel wants. JudgeAnswer sorts the reply into delivered, try again or refused. Nothing here
 * keeps state or touches the network: the time that goes into a signature is passed in by the
 * caller.
 */
#include "notify/message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "funcs/text.h"
#include "platform/time_parts.h"

namespace torvane {

namespace {

using json = nlohmann::json;

// Local time "2026-12-18 10:31:58".
std::string LocalText(int64_t t) {
  std::tm tm{};
  long off = 0;
  platform::LocalTimeParts(static_cast<std::time_t>(t), &tm, &off);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The word for a change in a group's lines; "raise" and anything unknown fall through to the plain
// alarm word.
const char* ChangeWord(const std::string& change) {
  if (change == "repeat") return "未确认";
  if (change == "clear") return "恢复";
  if (change == "ack") return "确认";
  return "报警";
}

// The separator goes before each line, so the text never ends with one and a message without lines
// is its title alone.
std::string Joined(const RenderedText& t, const char* sep) {
  std::string out = t.title;
  for (const std::string& l : t.lines) out += sep + l;
  return out;
}

// The longest text each robot takes, in bytes.
constexpr size_t kWecomMarkdownBytes = 4096;
// Bytes, not characters: a Chinese character takes 3 in UTF-8, so 2048 bytes hold 681 of them and
// the 3-byte "…".
constexpr size_t kWecomTextBytes = 2048;
constexpr size_t kDingtalkBytes = 18000;
constexpr size_t kFeishuBytes = 18000;
// A group lists this many items at most; Render gives the rest as a count.
constexpr size_t kGroupLines = 20;

}  // namespace

// The keys written here are the ones Decode looks up, so a renamed key would make messages already
// queued on disk come back with that field at its default.
std::string NotifyMessage::Encode() const {
  json j;
  j["event"] = event;
  j["created"] = created;
  json items = json::array();
  for (const NotifyItem& i : this->items) {
    items.push_back({{"change", i.change}, {"key", i.key},     {"kind", i.kind},
                     {"boiler", i.boiler}, {"label", i.label}, {"text", i.text},
                     {"shown", i.shown},   {"limit", i.limit}, {"by", i.by},
                     {"raised", i.raised}, {"at", i.at},       {"repeat", i.repeat}});
  }
  j["items"] = std::move(items);
  // With `replace`, bytes that are not valid UTF-8 become U+FFFD; the default handler would throw,
  // and one bad label would stop the message from being queued.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parsing runs without exceptions: broken text gives a discarded value, which is not an object,
// and so false. The message is built in `m` and moved out at the end, so `*out` is untouched on
// false.
bool NotifyMessage::Decode(const std::string& text, NotifyMessage* out) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) return false;
  NotifyMessage m;
  // A missing key takes the default given here, so a record without, say, "repeat" still decodes.
  m.event = j.value("event", "alarm");
  m.created = j.value("created", int64_t{0});
  for (const json& i : j["items"]) {
    if (!i.is_object()) return false;
    NotifyItem it;
    it.change = i.value("change", "");
    it.key = i.value("key", "");
    it.kind = i.value("kind", "");
    it.boiler = i.value("boiler", "");
    it.label = i.value("label", "");
    it.text = i.value("text", "");
    it.shown = i.value("shown", "");
    it.limit = i.value("limit", "");
    it.by = i.value("by", "");
    it.raised = i.value("raised", int64_t{0});
    it.at = i.value("at", int64_t{0});
    it.repeat = i.value("repeat", 0);
    m.items.push_back(std::move(it));
  }
  *out = std::move(m);
  return true;
}

// A note has three changes; "repeat" is not among them, and the item's `repeat` count stays 0
// here.
NotifyItem ItemOf(const AlarmNote& n) {
  NotifyItem i;
  switch (n.change) {
    case AlarmNote::Change::kRaise: i.change = "raise"; break;
    case AlarmNote::Change::kClear: i.change = "clear"; break;
    case AlarmNote::Change::kAck: i.change = "ack"; break;
  }
  i.key = n.key;
  i.kind = n.kind;
  const size_t us = n.key.find('_');
  // The boiler is what stands before the first underscore: "l1_lt_wd" gives "l1". A disk alarm
  // belongs to no boiler, so its key is not split and the field stays empty.
  if (us != std::string::npos && n.kind != "disk") i.boiler = n.key.substr(0, us);
  i.label = n.label;
  i.text = n.text;
  i.shown = n.shown;
  i.limit = n.limit;
  i.by = n.by;
  // Cut to whole unix seconds, the unit Encode stores and LocalText takes.
  i.raised = std::chrono::duration_cast<std::chrono::seconds>(n.raised.time_since_epoch()).count();
  i.at = std::chrono::duration_cast<std::chrono::seconds>(n.at.time_since_epoch()).count();
  return i;
}

// Three shapes: a test message, a single item with its details on lines of their own, and a group
// with one line per item. A message with no items that is not a test takes the group shape with a
// count of 0.
RenderedText Render(const NotifyMessage& m, const std::string& site, const std::string& page) {
  RenderedText t;
  const std::string head = site.empty() ? "" : "【" + site + "】";
  if (m.event == "test") {
    const std::string name = m.items.empty() ? "" : m.items[0].label;
    t.title = head + "测试消息：通知通道 " + name;
    t.lines.push_back("这是一条测试消息，收到即表示通道工作正常。");
    t.lines.push_back("时间：" + LocalText(m.created));
  } else if (m.items.size() == 1) {
    const NotifyItem& i = m.items[0];
    const std::string what = i.label + " " + i.text;
    if (i.change == "repeat") t.title = fmt::format("{}报警未确认（第{}次提醒）：{}", head, i.repeat, what);
    else if (i.change == "clear") t.title = head + "报警恢复：" + what;
    else if (i.change == "ack") t.title = head + "报警已确认：" + what;
    else t.title = head + "报警：" + what;
    // The limit is shown only behind a value; an item without a value has no such line, even when
    // it has a limit.
    if (!i.shown.empty()) {
      t.lines.push_back((i.change == "clear" ? "恢复时数值：" : "数值：") + i.shown +
                        (i.limit.empty() ? "" : "，限值 " + i.limit));
    }
    // The time of the alarm is given for each change, so a recovery or an acknowledgement shows
    // both when it began and when it ended or was confirmed.
    t.lines.push_back("报警时间：" + LocalText(i.raised));
    if (i.change == "clear") t.lines.push_back("恢复时间：" + LocalText(i.at));
    if (i.change == "ack") {
      t.lines.push_back("确认：" + (i.by.empty() ? std::string("（未知）") : i.by) + " 于 " + LocalText(i.at));
    }
  } else {
    // The conditional yields a copy, either of an empty item or of the first one; binding it to
    // the reference keeps that copy alive to the end of the block.
    const NotifyItem& f = m.items.empty() ? NotifyItem{} : m.items[0];
    t.title = fmt::format("{}{} 个报警 ({} {} 等)", head, m.items.size(), f.label, f.text);
    for (size_t k = 0; k < m.items.size() && k < kGroupLines; ++k) {
      const NotifyItem& i = m.items[k];
      // A raise is dated by when the alarm came, the other changes by when they happened.
      std::string line = fmt::format("{} {} {} {}", LocalText(i.change == "raise" ? i.raised : i.at),
                                     ChangeWord(i.change), i.label, i.text);
      if (!i.shown.empty()) line += " " + i.shown;
      if (i.change == "ack" && !i.by.empty()) line += "（" + i.by + "）";
      t.lines.push_back(line);
    }
    // For 23 items the loop above writes 20 lines and this one says that 3 more exist.
    if (m.items.size() > kGroupLines) t.lines.push_back(fmt::format("…另有 {} 条", m.items.size() - kGroupLines));
  }
  if (!page.empty()) t.lines.push_back("页面：" + page);
  return t;
}

// The result, "…" included, never exceeds `bytes`. Four Chinese characters (12 bytes) cut to 10:
// `end` starts at 10 - 3 = 7, inside the third character, steps back to its first byte at 6, and 6
// + 3 = 9 bytes are returned.
std::string CutUtf8(const std::string& s, size_t bytes) {
  if (s.size() <= bytes) return s;
  static const std::string kEllipsis = "…";
  // No room even for the 3-byte "…", so nothing is returned rather than part of a character.
  if (bytes < kEllipsis.size()) return std::string();
  size_t end = bytes - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + kEllipsis;
}

std::string Base64(const std::string& data) {
  // Four characters for each 3 bytes begun, and one for the NUL that EVP_EncodeBlock writes behind
  // them. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {
// The digest as 32 raw bytes, which the two functions below encode.
std::string HmacRaw(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // Built with its length, since a digest may hold zero bytes, at which a C string would end.
  return std::string(reinterpret_cast<const char*>(mac), len);
}
}  // namespace

std::string HmacSha256Base64(const std::string& key, const std::string& data) {
  return Base64(HmacRaw(key, data));
}

std::string HmacSha256Hex(const std::string& key, const std::string& data) {
  std::string out;
  // `unsigned char` keeps a byte such as 0xF0 positive, so it prints as "f0"; each byte gives two
  // lower-case digits, 64 in all.
  for (unsigned char c : HmacRaw(key, data)) out += fmt::format("{:02x}", c);
  return out;
}

// Letters, digits and "-_.~" stay, every other byte becomes %XX. A Base64 signature needs this:
// its "+", "/" and "=" become %2B, %2F and %3D, where a bare "+" in a query may be read as a
// space.
std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// `nowMs` is used as milliseconds for DingTalk and divided to seconds for Feishu and the webhook.
// Without a secret the post goes out unsigned.
HttpPost BuildPost(const ChannelSettings& c, const std::string& site, const std::string& page,
                   const NotifyMessage& m, int64_t nowMs) {
  const RenderedText t = Render(m, site, page);
  HttpPost p;
  p.url = c.url;
  p.headers.push_back("Content-Type: application/json; charset=utf-8");
  json body;
  switch (c.kind) {
    case NotifyKind::kWecom: {
      // Mentions of mobiles work in text messages only.
      if (c.markdown && c.mobiles.empty()) {
        // Each line is quoted with "> ". The cut comes after this markup is added, since the
        // markup counts towards the limit too.
        std::string content = "### " + t.title;
        for (const std::string& l : t.lines) content += "\n> " + l;
        body = {{"msgtype", "markdown"}, {"markdown", {{"content", CutUtf8(content, kWecomMarkdownBytes)}}}};
      } else {
        json text = {{"content", CutUtf8(Joined(t, "\n"), kWecomTextBytes)}};
        if (!c.mobiles.empty()) text["mentioned_mobile_list"] = c.mobiles;
        body = {{"msgtype", "text"}, {"text", std::move(text)}};
      }
      break;
    }
    case NotifyKind::kDingtalk: {
      std::string content = Joined(t, "\n");
      // A DingTalk robot set up with a keyword turns down texts that lack it. It is added only
      // when the text does not hold it yet, and at the front, where the cut below does not reach
      // it.
      if (!c.keyword.empty() && content.find(c.keyword) == std::string::npos) {
        content = c.keyword + " " + content;
      }
      // The numbers go into the text as well as into `atMobiles`: the list says who is called, the
      // text shows the @.
      for (const std::string& mob : c.mobiles) content += " @" + mob;
      body = {{"msgtype", "text"},
              {"text", {{"content", CutUtf8(content, kDingtalkBytes)}}},
              {"at", {{"atMobiles", c.mobiles}, {"isAtAll", false}}}};
      if (!c.secret.empty()) {
        // The signed string is the millisecond timestamp, a newline and the secret, with the
        // secret as the key too. The same `ts` must stand in the query, as the robot computes the
        // signature from it. An address that already has a query is extended with "&", another one
        // with "?".
        const std::string ts = std::to_string(nowMs);
        p.url += (p.url.find('?') == std::string::npos ? "?" : "&") + std::string("timestamp=") + ts +
                 "&sign=" + UrlEncode(HmacSha256Base64(c.secret, ts + "\n" + c.secret));
      }
      break;
    }
    case NotifyKind::kFeishu: {
      body = {{"msg_type", "text"}, {"content", {{"text", CutUtf8(Joined(t, "\n"), kFeishuBytes)}}}};
      if (!c.secret.empty()) {
        // Feishu: the key is "timestamp\nsecret", the message empty.
        const std::string ts = std::to_string(nowMs / 1000);
        // The signature travels in the body here, so it must be set before the body is dumped
        // below.
        body["timestamp"] = ts;
        body["sign"] = HmacSha256Base64(ts + "\n" + c.secret, "");
      }
      break;
    }
    // The webhook gets the rendered text and the single fields, with times as RFC 3339 instead of
    // unix seconds; `shown` is called "value" there.
    case NotifyKind::kWebhook:
    case NotifyKind::kEmail: {
      json items = json::array();
      for (const NotifyItem& i : m.items) {
        items.push_back({{"change", i.change},
                         {"key", i.key},
                         {"kind", i.kind},
                         {"boiler", i.boiler},
                         {"label", i.label},
                         {"text", i.text},
                         {"value", i.shown},
                         {"limit", i.limit},
                         {"raised", FormatRfc3339(Clock::WallTime(std::chrono::seconds(i.raised)))},
                         {"at", FormatRfc3339(Clock::WallTime(std::chrono::seconds(i.at)))},
                         {"acknowledgedBy", i.by},
                         {"repeat", i.repeat}});
      }
      body = {{"site", site},
              {"event", m.event},
              {"created", FormatRfc3339(Clock::WallTime(std::chrono::seconds(m.created)))},
              {"title", t.title},
              {"text", Joined(t, "\n")},
              {"page", page},
              {"items", std::move(items)}};
      break;
    }
  }
  p.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // Signed after the dump, over the very bytes that are sent: timestamp, ".", body. A receiver
  // must check against the raw body, as JSON written out again may differ in order or spacing.
  if (c.kind == NotifyKind::kWebhook && !c.secret.empty()) {
    const std::string ts = std::to_string(nowMs / 1000);
    p.headers.push_back("X-Torvane-Timestamp: " + ts);
    p.headers.push_back("X-Torvane-Signature: sha256=" + HmacSha256Hex(c.secret, ts + "." + p.body));
  }
  return p;
}

std::string BuildMail(const ChannelSettings& c, const std::string& site, const std::string& page,
                      const NotifyMessage& m, int64_t nowSeconds) {
  const RenderedText t = Render(m, site, page);
  // The subject as RFC 2047 words of at most 45 bytes each (whole characters).
  std::string subject;
  // Bounds the subject before it is split; the full title still opens the mail's body.
  const std::string title = CutUtf8(t.title, 300);
  for (size_t i = 0; i < title.size();) {
    // 45 bytes give 60 Base64 characters, and with the 12 of "=?UTF-8?B?" and "?=" a word has 72,
    // under the 75 that RFC 2047 allows. The loop steps back to a character's start: after one
    // ASCII letter and Chinese text, position 45 is inside the character begun at 43, so the word
    // takes 43 bytes.
    size_t end = std::min(title.size(), i + 45);
    while (end < title.size() && end > i && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
    // Words are folded onto lines of their own; a mail reader drops the white space between
    // neighbouring encoded words, so the title joins up again.
    if (!subject.empty()) subject += "\r\n ";
    subject += "=?UTF-8?B?" + Base64(title.substr(i, end - i)) + "?=";
    i = end;
  }
  std::tm tm{};
  platform::UtcTimeParts(static_cast<std::time_t>(nowSeconds), &tm);
  // Mail dates need the English names whatever the locale, so they come from tables.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string text;
  for (const std::string& l : t.lines) text += l + "\n";
  const std::string b64 = Base64(t.title + "\n\n" + text);
  std::string body;
  // Base64 lines in a mail may have 76 characters at most.
  for (size_t i = 0; i < b64.size(); i += 76) body += b64.substr(i, 76) + "\r\n";
  std::string to;
  for (const std::string& a : c.to) to += (to.empty() ? "" : ", ") + a;
  // What follows the "@". Without one, `npos + 1` wraps to 0 and the whole `from` is taken.
  const std::string domain = c.from.substr(c.from.find('@') + 1);
  return fmt::format(
      "Date: {}, {:02} {} {:04} {:02}:{:02}:{:02} +0000\r\n"
      "From: {}\r\n"
      "To: {}\r\n"
      "Subject: {}\r\n"
      "Message-ID: <torvane.{}.{}@{}>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n{}",
      kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
      tm.tm_sec, c.from, to, subject, nowSeconds, m.created ^ static_cast<int64_t>(m.items.size()) * 7919,
      domain, body);
}

// The checks run from the outside in: no answer, HTTP status, then the robot's own code in the
// body. An answer that cannot be understood counts as retry, so the message is kept.
AnswerVerdict JudgeAnswer(NotifyKind kind, long status, const std::string& body) {
  AnswerVerdict v;
  const std::string shortBody = CutUtf8(body, 200);
  if (status == 0) {
    v.answer = Answer::kRetry;
    v.text = "无应答：" + shortBody;
    return v;
  }
  // Conditions that may pass by themselves: too many requests, a timeout, a server error.
  if (status == 429 || status == 408 || status >= 500) {
    v.answer = Answer::kRetry;
    v.text = fmt::format("HTTP {}：{}", status, shortBody);
    return v;
  }
  // Any other status outside 2xx is a refusal, redirects included: 503 is tried again soon, 404
  // and 302 are refused.
  if (status < 200 || status >= 300) {
    v.answer = Answer::kRefused;
    v.text = fmt::format("HTTP {}：{}", status, shortBody);
    return v;
  }
  // For a webhook the status alone decides; its body is not read.
  if (kind == NotifyKind::kWebhook || kind == NotifyKind::kEmail) {
    v.answer = Answer::kOk;
    v.text = fmt::format("HTTP {}", status);
    return v;
  }
  // The robots report their errors inside a 2xx answer, so the body must be read before the
  // message counts as delivered.
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) {
    v.answer = Answer::kRetry;
    v.text = fmt::format("HTTP {}，无法解析的应答：{}", status, shortBody);
    return v;
  }
  const char* codeKey = kind == NotifyKind::kFeishu ? "code" : "errcode";
  const char* msgKey = kind == NotifyKind::kFeishu ? "msg" : "errmsg";
  const json* code = nullptr;
  if (j.contains(codeKey)) code = &j[codeKey];
  else if (kind == NotifyKind::kFeishu && j.contains("StatusCode")) code = &j["StatusCode"];
  // The code must be a JSON integer: a text "0" is not taken as success.
  if (code == nullptr || !code->is_number_integer()) {
    v.answer = Answer::kRetry;
    v.text = fmt::format("HTTP {}，应答中没有 {}：{}", status, codeKey, shortBody);
    return v;
  }
  const int64_t n = code->get<int64_t>();
  std::string msg;
  if (j.contains(msgKey) && j[msgKey].is_string()) msg = j[msgKey].get<std::string>();
  else if (j.contains("StatusMessage") && j["StatusMessage"].is_string()) msg = j["StatusMessage"].get<std::string>();
  v.text = fmt::format("{} {} {}", codeKey, n, CutUtf8(msg, 200));
  if (n == 0) {
    v.answer = Answer::kOk;
    return v;
  }
  // Rate limits and the robots' own "busy": again later.
  bool retry = n == -1;
  // The codes count only for the robot they are listed under: 130101 is a retry from DingTalk and
  // a refusal from WeCom. A code in none of the lists is a refusal.
  switch (kind) {
    case NotifyKind::kWecom: retry = retry || n == 45009 || n == 45033; break;
    case NotifyKind::kDingtalk: retry = retry || n == 130101 || n == 130102; break;
    case NotifyKind::kFeishu: retry = retry || n == 9499 || n == 11232 || n == 11233; break;
    default: break;
  }
  v.answer = retry ? Answer::kRetry : Answer::kRefused;
  return v;
}

}  // namespace torvane
