// The notification channels of the [notify:NAME] sections, and the [notify]
// section they share (the site's name and the page's address in messages).
//
//   [notify]
//   site = 一号锅炉房                       ; in every message
//   page = http://192.168.1.10/gl/html/gl.htm ; the page's address in messages
//
//   [notify:duty]
//   kind = wecom                ; wecom | dingtalk | feishu | webhook | email
//   url = https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=...
//   boilers = l1,l2             ; default: all
//   keys = *_lt_wd,l1_*         ; key patterns (* and ?); default: all
//   comm = 1                    ; communication, line and disk alarms; default 1
//   delay = 60                  ; s: sent only if still active after it
//   repeat = 30                 ; min: again while unacknowledged; 0: never
//   repeatMax = 3
//   clear = 1                   ; the clear as a follow-up
//   ack = 1                     ; the acknowledgement (with who)
//   hours = 08:00-18:00         ; send only then; default: always
//
// Secrets (robot keys, the key or token in a webhook's address, secret,
// password) are never shown: Describe writes "***" for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ini_file.h"

namespace torvane {

enum class NotifyKind { kWecom, kDingtalk, kFeishu, kWebhook, kEmail };

// "wecom", "dingtalk", "feishu", "webhook", "email".
const char* NotifyKindName(NotifyKind k);

struct ChannelSettings {
  std::string name;  // NAME of [notify:NAME]
  NotifyKind kind = NotifyKind::kWebhook;
  std::string url;     // robot or webhook address; smtp:// or smtps:// for e-mail
  std::string secret;  // DingTalk and Feishu signing, the webhook's HMAC key
  std::string keyword;  // DingTalk: put in every message
  std::vector<std::string> mobiles;  // WeChat Work and DingTalk: @ these
  bool markdown = true;              // WeChat Work: markdown (else text)
  // E-mail.
  std::string from;
  std::vector<std::string> to;
  std::string user;
  std::string password;
  bool smtpPlain = false;  // tls = none: a relay on this computer only
  std::string cafile;      // trusted besides the system's CAs
  // Rules.
  std::vector<std::string> boilers;
  std::vector<std::string> keys;
  bool comm = true;
  int delaySeconds = 0;
  int repeatMinutes = 0;
  int repeatMax = 3;
  bool clear = true;
  bool ack = true;
  int hoursFrom = -1;  // minutes of the day; -1: always
  int hoursTo = -1;
  // Delivery.
  uint64_t queueLimit = uint64_t{4} << 20;
  int expireSeconds = 24 * 3600;
  int timeoutSeconds = 10;

  // The address with its secret parts as "***": the query's values, a
  // Feishu hook's token, any user and password.
  std::string ShownUrl() const;
  // One line for the console and -check.
  std::string Describe() const;
};

struct NotifySettings {
  std::string site;
  std::string page;
  std::vector<ChannelSettings> channels;
  const ChannelSettings* Find(const std::string& name) const;
};

// Reads [notify] and every [notify:NAME]. Each problem is one operator line
// (never with a secret in it).
NotifySettings NotifySettingsFromIni(const IniFile& ini, std::vector<std::string>* problems);

// `url` with its secret parts as "***" (see ChannelSettings::ShownUrl).
std::string MaskUrl(const std::string& url, NotifyKind kind);

}  // namespace torvane
