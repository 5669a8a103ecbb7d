/*
 * Turns the mqtt section of an INI file into a MqttSettings value and collects operator messages
 * about values it cannot use. File-local helpers check topic text and parse sizes and numbers;
 * MqttSettingsFromIni calls them as it works through the keys in a fixed order, since later checks
 * rely on the scheme, host and site found earlier. A bad value does not stop the reading, so one
 * run can report several problems, and the caller has to look at the problem list as well as the
 * returned struct.
 */
#include "updata/mqtt_settings.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "funcs/text.h"
#include "platform/file_io.h"

namespace torvane {

namespace {

constexpr const char* kSection = "mqtt";

// A topic level or prefix that MQTT wildcards cannot spoil.
bool ValidTopicPart(const std::string& s, bool allowSlash) {
  // A slash at either end would make an empty topic level, as would the "//" searched for below:
  // "torvane/site7" passes with allowSlash, "torvane//site7" does not.
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  for (char c : s) {
    if (c == '+' || c == '#' || c == '\0') return false;
    if (c == '/' && !allowSlash) return false;
  }
  return s.find("//") == std::string::npos;
}

// Strips one optional suffix, in either case, and multiplies by a power of 1024: "64M" leaves "64"
// and gives 64 * 1048576 = 67108864. A bare "K" leaves nothing and fails, and so does "64 M",
// because the space left before the suffix is not a digit.
std::optional<uint64_t> ParseSize(std::string text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  uint64_t mult = 1;
  const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  if (last == 'K' || last == 'M' || last == 'G') {
    mult = last == 'K' ? (uint64_t{1} << 10) : last == 'M' ? (uint64_t{1} << 20) : (uint64_t{1} << 30);
    text.pop_back();
  }
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v * mult;
}

std::optional<double> ParseNonNegative(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end pointer must reach the end of
  // the text: "5x" is refused. It also accepts "inf" and "nan", which isfinite rejects.
  if (end != t.c_str() + t.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::string MqttSettings::Url() const {
  return fmt::format("{}://{}:{}", tls ? "mqtts" : "mqtt", host, port);
}

std::string MqttSettings::Describe() const {
  std::string d = fmt::format("{} site={} prefix={}", Url(), site, prefix);
  if (!user.empty()) d += " user=" + user;
  if (!password.empty()) d += " password=***";
  return d;
}

MqttSettings MqttSettingsFromIni(const IniFile& ini, std::vector<std::string>* problems) {
  MqttSettings s;
  if (!ini.HasSection(kSection)) return s;
  s.enabled = true;
  auto bad = [&](const std::string& text) { problems->push_back("[mqtt] " + text); };

  static const char* const kKeys[] = {"url",       "ca_file",     "cert_file", "key_file",
                                      "client_id", "user",        "password",  "site",
                                      "prefix",    "keepalive",   "heartbeat", "queue_limit",
                                      "protocol"};
  for (const std::string& key : ini.Keys(kSection)) {
    bool known = StartsWith(key, "deadband.") && key.size() > 9;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) bad(fmt::format("未知的键 {}", key));
  }

  // url: the scheme picks plain TCP or TLS; credentials have keys of their
  // own, so a URL carrying them is refused without repeating it.
  const std::string url = Trim(ini.Get(kSection, "url"));
  if (url.empty()) {
    bad("缺少 url（mqtt://主机:端口 或 mqtts://主机:端口）");
  } else if (url.find('@') != std::string::npos) {
    bad("url 不能含用户名或密码，请写在 user 和 password 键中");
  } else {
    std::string rest;
    if (StartsWith(url, "mqtt://")) {
      rest = url.substr(7);
    } else if (StartsWith(url, "mqtts://")) {
      rest = url.substr(8);
      s.tls = true;
      s.port = 8883;
    }
    // Without a colon the whole of rest is the host and the port stays at the scheme's default,
    // 1883 or 8883; "broker:1884" splits into "broker" and 1884.
    const size_t colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    bool ok = !rest.empty() && !host.empty() && rest.find('/') == std::string::npos;
    if (ok && colon != std::string::npos) {
      std::optional<int32_t> port = ParseDecimalInt32(rest.substr(colon + 1));
      ok = port && *port >= 1 && *port <= 65535 && rest[colon + 1] != '+';
      if (ok) s.port = *port;
    }
    if (!ok) {
      bad(fmt::format("url 格式错误：{}（应为 mqtt://主机:端口 或 mqtts://主机:端口）", url));
    } else {
      // The host is stored only when the whole URL passed, so an empty host tells the certificate
      // check further down that the URL was already refused.
      s.host = host;
    }
  }

  s.caFile = Trim(ini.Get(kSection, "ca_file"));
  s.certFile = Trim(ini.Get(kSection, "cert_file"));
  s.keyFile = Trim(ini.Get(kSection, "key_file"));
  if (s.tls && s.caFile.empty()) bad("mqtts:// 需要 ca_file（签发代理服务器证书的 CA）");
  if (s.certFile.empty() != s.keyFile.empty()) {
    bad("cert_file 和 key_file 须同时设置（客户端证书和它的私钥）");
  }
  if (!s.certFile.empty() && !s.host.empty() && !s.tls) {
    bad("cert_file 和 key_file 只用于 mqtts://（明文连接不发送客户端证书）");
  }
  for (const auto& [key, path] : {std::pair<const char*, const std::string&>{"ca_file", s.caFile},
                                  {"cert_file", s.certFile},
                                  {"key_file", s.keyFile}}) {
    platform::FileStat st;
    if (!path.empty() &&
        (!platform::StatPath(path, &st) || st.kind != platform::FileKind::kRegular)) {
      bad(fmt::format("{} 无法读取：{}", key, path));
    }
  }

  s.site = Trim(ini.Get(kSection, "site"));
  if (s.site.empty()) {
    bad("缺少 site（本站名称，用于主题）");
  } else if (!ValidTopicPart(s.site, false)) {
    bad(fmt::format("site 不能含 / + # 或为空：{}", s.site));
  }
  s.prefix = Trim(ini.Get(kSection, "prefix"));
  const bool ownPrefix = !s.prefix.empty();
  if (!ownPrefix) s.prefix = "torvane/" + s.site;
  // With neither prefix nor site the default is "torvane/", which would fail on its trailing
  // slash; the condition avoids a second message for the one missing site.
  if ((ownPrefix || !s.site.empty()) && !ValidTopicPart(s.prefix, true)) {
    bad(fmt::format("prefix 不能含 + #、空层或首尾的 /：{}", s.prefix));
  }
  s.clientId = Trim(ini.Get(kSection, "client_id"));
  if (s.clientId.empty()) s.clientId = "torvane-" + s.site;
  s.user = ini.Get(kSection, "user");
  s.password = ini.Get(kSection, "password");
  if (!s.password.empty() && s.user.empty()) bad("设置了 password 却没有 user");

  // A missing or unusable value yields def, so the setting stays usable even after a problem:
  // keepalive = 4 is below 5, is reported and becomes 30.
  auto seconds = [&](const char* key, int def, int lo, int hi) {
    const std::string text = Trim(ini.Get(kSection, key));
    if (text.empty()) return def;
    std::optional<int32_t> v = ParseDecimalInt32(text);
    if (!v || *v < lo || *v > hi) {
      bad(fmt::format("{} 应为 {}…{} 秒：{}", key, lo, hi, text));
      return def;
    }
    return static_cast<int>(*v);
  };
  s.keepalive = seconds("keepalive", 30, 5, 3600);
  s.heartbeat = seconds("heartbeat", 60, 1, 86400);

  if (std::string q = Trim(ini.Get(kSection, "queue_limit")); !q.empty()) {
    std::optional<uint64_t> v = ParseSize(q);
    // The bounds are 65536 and 68719476736 bytes, both accepted; "63K" is 64512 and is refused,
    // which leaves the 64M default.
    if (!v || *v < (uint64_t{64} << 10) || *v > (uint64_t{64} << 30)) {
      bad(fmt::format("queue_limit 应为 64K…64G 字节（可带 K、M、G）：{}", q));
    } else {
      s.queueLimit = *v;
    }
  }
  if (std::string p = Trim(ini.Get(kSection, "protocol")); !p.empty()) {
    if (p == "5") {
      s.protocol = 5;
    } else if (p == "3.1.1" || p == "311") {
      // MQTT 3.1.1 carries protocol level 4 on the wire, so 4 is stored, though "4" is not
      // accepted as input.
      s.protocol = 4;
    } else {
      bad(fmt::format("protocol 应为 5 或 3.1.1：{}", p));
    }
  }
  for (const std::string& key : ini.Keys(kSection)) {
    if (!StartsWith(key, "deadband.") || key.size() <= 9) continue;
    const std::string text = ini.Get(kSection, key);
    std::optional<double> v = ParseNonNegative(text);
    if (!v) {
      bad(fmt::format("{} 应为不小于 0 的数：{}", key, text));
    } else {
      s.deadband[key.substr(9)] = *v;
    }
  }
  return s;
}

}  // namespace torvane
