/*
 * Turns the INI text into a list of channel settings and renders those settings back with their
 * secrets hidden. Each section whose name starts with "notify:" is read key by key into one
 * struct, and whatever is wrong with it becomes an operator line in a caller's list instead of
 * stopping the read. Small parsers for lists, byte sizes, clock times, hosts and mail addresses do
 * the value checks. The masking function serves both the one-line description and the problem
 * lines, so addresses quoted there pass through it first.
 */
#include "notify/notify_settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "funcs/text.h"

namespace torvane {

namespace {

// A key that the reader below takes must also stand here, or a section using it gets an
// unknown-key problem.
constexpr const char* kKeys[] = {"kind",  "url",    "secret", "keyword",   "mobiles", "format",
                                 "from",  "to",     "user",   "password",  "tls",     "cafile",
                                 "boilers", "keys", "comm",   "delay",     "repeat",  "repeatMax",
                                 "clear", "ack",    "hours",  "queue_limit", "expire", "timeout"};

// Pieces are trimmed and blank ones dropped, so "l1, ,l2," gives l1 and l2. Order and duplicates
// stay; empty text gives an empty list.
std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& piece : Split(text, ',')) {
    std::string t = Trim(piece);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Digits with an optional k, m or g in either case, as powers of 1024: "64K" is 64 << 10 = 65536.
// Nullopt means empty text, no leading digit or another unit.
std::optional<uint64_t> ParseBytes(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  size_t i = 0;
  // Stops after 12 digits; a thirteenth is left over as part of the unit and makes the value
  // invalid.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 12; ++i) v = v * 10 + (text[i] - '0');
  if (i == 0) return std::nullopt;
  const std::string unit = ToLowerAscii(text.substr(i));
  if (unit.empty()) return v;
  if (unit == "k") return v << 10;
  if (unit == "m") return v << 20;
  if (unit == "g") return v << 30;
  return std::nullopt;
}

// "HH:MM" as minutes of the day.
std::optional<int> Minutes(const std::string& t) {
  // Both hour digits are required: "08:30" gives 510, while "8:30" fails on its length.
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  for (size_t i : {0u, 1u, 3u, 4u}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[3] - '0') * 10 + (t[4] - '0');
  // 24:00 is accepted, as 1440, so that a range can end at midnight; 24:01 is not.
  if (h > 24 || m > 59 || (h == 24 && m != 0)) return std::nullopt;
  return h * 60 + m;
}

bool LoopbackHost(const std::string& url) {
  const size_t s = url.find("://");
  std::string host = url.substr(s == std::string::npos ? 0 : s + 3);
  host = host.substr(0, host.find_first_of("/?"));
  if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // Must come before the cut at the first colon, since an IPv6 address has colons of its own.
  if (!host.empty() && host[0] == '[') return host.compare(0, 5, "[::1]") == 0;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || StartsWith(host, "127.");
}

// A plausible e-mail address: something@host.domain, no spaces or brackets.
bool MailAddress(const std::string& a) {
  // Exactly one '@' with text on both sides. A comma, semicolon or line break is refused, so one
  // entry cannot hold several addresses.
  const size_t at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= a.size()) return false;
  if (a.find_first_of(" <>,;\"\r\n", 0) != std::string::npos) return false;
  return a.find('@', at + 1) == std::string::npos;
}

}  // namespace

const char* NotifyKindName(NotifyKind k) {
  switch (k) {
    case NotifyKind::kWecom: return "wecom";
    case NotifyKind::kDingtalk: return "dingtalk";
    case NotifyKind::kFeishu: return "feishu";
    case NotifyKind::kWebhook: return "webhook";
    case NotifyKind::kEmail: return "email";
  }
  return "webhook";
}

std::string MaskUrl(const std::string& url, NotifyKind kind) {
  std::string out = url;
  const size_t scheme = out.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  // user:password@
  const size_t pathStart = out.find_first_of("/?#", hostStart);
  // The last '@' before the path counts, because a password may hold one itself; an '@' further
  // on, in the path or query, is left alone here.
  const size_t at = out.rfind('@', pathStart == std::string::npos ? out.size() : pathStart);
  if (at != std::string::npos && at >= hostStart) {
    out.replace(hostStart, at - hostStart, "***");
  }
  // Feishu's token is the path's last part (".../bot/v2/hook/<token>").
  if (kind == NotifyKind::kFeishu) {
    const size_t hook = out.find("/hook/");
    if (hook != std::string::npos) {
      const size_t end = out.find_first_of("?#", hook + 6);
      out.replace(hook + 6, (end == std::string::npos ? out.size() : end) - hook - 6, "***");
    }
  }
  // Every value of the query.
  const size_t q = out.find('?');
  if (q != std::string::npos) {
    std::string masked = out.substr(0, q + 1);
    const std::vector<std::string> parts = Split(out.substr(q + 1), '&');
    for (size_t i = 0; i < parts.size(); ++i) {
      const size_t eq = parts[i].find('=');
      // A part without '=' could be a bare token, so it is hidden whole; otherwise the parameter's
      // name stays readable.
      masked += (i ? "&" : "") + (eq == std::string::npos ? std::string("***")
                                                          : parts[i].substr(0, eq + 1) + "***");
    }
    out = masked;
  }
  return out;
}

std::string ChannelSettings::ShownUrl() const { return MaskUrl(url, kind); }

std::string ChannelSettings::Describe() const {
  std::string d = fmt::format("[notify:{}] {} {}", name, NotifyKindName(kind), ShownUrl());
  if (!secret.empty()) d += " secret ***";
  if (kind == NotifyKind::kEmail) {
    d += fmt::format(" from {} to {}", from, fmt::join(to, ","));
    // The user name is shown as it is; for the password only its presence shows.
    if (!user.empty()) d += fmt::format(" user {} password {}", user, password.empty() ? "(无)" : "***");
  }
  d += fmt::format(" delay {} s", delaySeconds);
  if (repeatMinutes > 0) d += fmt::format(" repeat {} min ×{}", repeatMinutes, repeatMax);
  if (hoursFrom >= 0) {
    d += fmt::format(" hours {:02}:{:02}-{:02}:{:02}", hoursFrom / 60, hoursFrom % 60, hoursTo / 60,
                     hoursTo % 60);
  }
  return d;
}

// The first channel of that name, or null. The pointer goes into the vector, so it holds only
// while `channels` is not changed.
const ChannelSettings* NotifySettings::Find(const std::string& name) const {
  for (const ChannelSettings& c : channels) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Only a bad name or an unknown kind drops a channel. With any other problem it is still added,
// mostly with defaults for the faulty values, so callers have to look at `problems` before relying
// on the result.
NotifySettings NotifySettingsFromIni(const IniFile& ini, std::vector<std::string>* problems) {
  NotifySettings s;
  s.site = Trim(ini.Get("notify", "site"));
  s.page = Trim(ini.Get("notify", "page"));
  for (const std::string& section : ini.Sections()) {
    if (!StartsWith(section, "notify:")) continue;
    ChannelSettings c;
    c.name = section.substr(7);
    // `problems` may be null; the messages are then dropped and parsing goes on the same way.
    const auto bad = [&](const std::string& text) {
      if (problems) problems->push_back(fmt::format("[{}] {}", section, text));
    };
    const auto get = [&](const char* key) { return Trim(ini.Get(section, key)); };
    // The name also serves as the directory name of the channel's queue, hence no separators,
    // wildcards or other characters that Windows forbids in file names.
    if (c.name.empty() || c.name.find_first_of(" /\\:*?\"<>|") != std::string::npos) {
      bad("通道名称只能由字母、数字、-、_ 组成");
      continue;
    }
    for (const std::string& key : ini.Keys(section)) {
      bool known = false;
      // The INI file's keys come lower-cased ("repeatMax" is "repeatmax").
      for (const char* k : kKeys) known = known || key == ToLowerAscii(k);
      if (!known) bad(fmt::format("未知的键 {}", key));
    }
    const std::string kind = ToLowerAscii(get("kind"));
    if (kind == "wecom") c.kind = NotifyKind::kWecom;
    else if (kind == "dingtalk") c.kind = NotifyKind::kDingtalk;
    else if (kind == "feishu") c.kind = NotifyKind::kFeishu;
    else if (kind == "webhook") c.kind = NotifyKind::kWebhook;
    else if (kind == "email") c.kind = NotifyKind::kEmail;
    else {
      bad(fmt::format("kind 应为 wecom、dingtalk、feishu、webhook 或 email：{}", kind));
      continue;
    }
    c.url = get("url");
    c.secret = get("secret");
    c.keyword = get("keyword");
    c.mobiles = List(get("mobiles"));
    c.cafile = get("cafile");
    const std::string format = ToLowerAscii(get("format"));
    if (format == "text") c.markdown = false;
    else if (!format.empty() && format != "markdown") bad(fmt::format("format 应为 markdown 或 text：{}", format));
    // Only for comparing: c.url keeps its case, which matters in paths and keys.
    const std::string lowerUrl = ToLowerAscii(c.url);
    // One chain, so at most the first of these address problems is reported. The kind-specific
    // checks after it skip an empty url, which has its line already.
    if (c.url.empty()) {
      bad("缺少 url");
    } else if (c.url.find_first_of(" \r\n\t") != std::string::npos) {
      bad(fmt::format("url 不能含空白：{}", c.ShownUrl()));
    } else if (c.kind == NotifyKind::kEmail) {
      if (!StartsWith(lowerUrl, "smtp://") && !StartsWith(lowerUrl, "smtps://")) {
        bad(fmt::format("邮件的 url 应为 smtps://主机:465 或 smtp://主机:587：{}", c.ShownUrl()));
      }
    } else if (!StartsWith(lowerUrl, "https://") && !StartsWith(lowerUrl, "http://")) {
      bad(fmt::format("url 应以 https:// 开头：{}", c.ShownUrl()));
    } else if (StartsWith(lowerUrl, "http://") && !LoopbackHost(c.url)) {
      bad(fmt::format("url 应为 https://（明文 http 只用于本机）：{}", c.ShownUrl()));
    }
    if (c.kind == NotifyKind::kWecom && lowerUrl.find("key=") == std::string::npos &&
        !c.url.empty()) {
      bad("企业微信机器人的 url 缺少 key=");
    }
    if (c.kind == NotifyKind::kDingtalk && lowerUrl.find("access_token=") == std::string::npos &&
        !c.url.empty()) {
      bad("钉钉机器人的 url 缺少 access_token=");
    }
    // Compared with case, unlike the two checks above, in the same spelling that MaskUrl looks
    // for.
    if (c.kind == NotifyKind::kFeishu && c.url.find("/hook/") == std::string::npos && !c.url.empty()) {
      bad("飞书机器人的 url 应为 …/open-apis/bot/v2/hook/<令牌>");
    }
    if (c.kind == NotifyKind::kEmail) {
      c.from = get("from");
      c.to = List(get("to"));
      c.user = get("user");
      // Not trimmed here, unlike the other values, since spaces can belong to a password.
      c.password = ini.Get(section, "password");
      if (!MailAddress(c.from)) bad(fmt::format("from 不是邮件地址：{}", c.from));
      if (c.to.empty()) bad("缺少 to（收件人，逗号分隔）");
      for (const std::string& a : c.to) {
        if (!MailAddress(a)) bad(fmt::format("to 中有不是邮件地址的一项：{}", a));
      }
      if (!c.user.empty() && c.password.empty()) bad("有 user 时需要 password");
      const std::string tls = ToLowerAscii(get("tls"));
      if (tls == "none") {
        if (!LoopbackHost(c.url)) bad("tls = none 只用于本机的邮件中继（127.0.0.1）");
        if (StartsWith(lowerUrl, "smtps://")) bad("smtps:// 与 tls = none 矛盾");
        c.smtpPlain = true;
      } else if (!tls.empty() && tls != "starttls") {
        bad(fmt::format("tls 应为 starttls 或 none：{}", tls));
      }
    }
    // An absent key gives the default silently; a non-integer or a value outside lo…hi gives it
    // with a problem line. With "delay = 90000" the limit of 86400 is exceeded and the delay stays
    // 0.
    const auto number = [&](const char* key, int def, int lo, int hi) {
      const std::string v = get(key);
      if (v.empty()) return def;
      std::optional<int64_t> n = ini.GetInt(section, key);
      if (!n || *n < lo || *n > hi) {
        bad(fmt::format("{} 应为 {}…{} 的整数：{}", key, lo, hi, v));
        return def;
      }
      return static_cast<int>(*n);
    };
    c.boilers = List(get("boilers"));
    c.keys = List(get("keys"));
    c.comm = number("comm", 1, 0, 1) == 1;
    c.delaySeconds = number("delay", 0, 0, 86400);
    c.repeatMinutes = number("repeat", 0, 0, 10080);
    c.repeatMax = number("repeatMax", 3, 0, 1000);
    c.clear = number("clear", 1, 0, 1) == 1;
    c.ack = number("ack", 1, 0, 1) == 1;
    c.expireSeconds = number("expire", 24 * 3600, 60, 30 * 86400);
    c.timeoutSeconds = number("timeout", 10, 1, 120);
    if (const std::string h = get("hours"); !h.empty()) {
      const size_t dash = h.find('-');
      std::optional<int> from = dash == std::string::npos ? std::nullopt : Minutes(Trim(h.substr(0, dash)));
      std::optional<int> to = dash == std::string::npos ? std::nullopt : Minutes(Trim(h.substr(dash + 1)));
      // Equal ends are refused, as they could mean no time or the whole day. A start later than
      // the end passes: "22:00-06:00" is stored as 1320 and 360. On a problem both fields keep -1,
      // which stands for always.
      if (!from || !to || *from == *to) {
        bad(fmt::format("hours 应为 HH:MM-HH:MM：{}", h));
      } else {
        c.hoursFrom = *from;
        c.hoursTo = *to;
      }
    }
    if (const std::string q = get("queue_limit"); !q.empty()) {
      std::optional<uint64_t> v = ParseBytes(q);
      // Both bounds are allowed: 65536 to 1073741824 bytes. Outside them the default of 4 MiB
      // stays.
      if (!v || *v < (uint64_t{64} << 10) || *v > (uint64_t{1} << 30)) {
        bad(fmt::format("queue_limit 应为 64K…1G 字节（可带 K、M、G）：{}", q));
      } else {
        c.queueLimit = *v;
      }
    }
    if ((c.kind == NotifyKind::kWecom || c.kind == NotifyKind::kDingtalk ||
         c.kind == NotifyKind::kFeishu || c.kind == NotifyKind::kWebhook) &&
        !c.user.empty()) {
      bad("user 只用于 email");
    }
    s.channels.push_back(std::move(c));
  }
  return s;
}

}  // namespace torvane
