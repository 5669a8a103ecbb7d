// What one notification says, how each kind of channel wants it (the robots'
// JSON, the webhook's JSON, an e-mail), the robots' signatures, and how an
// answer is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "funcs/alarm_note.h"
#include "notify/notify_settings.h"

namespace torvane {

struct NotifyItem {
  // "raise", "repeat", "clear", "ack"
  std::string change;
  std::string key, kind, boiler, label, text, shown, limit, by;
  int64_t raised = 0;  // unix seconds
  int64_t at = 0;
  int repeat = 0;  // "repeat": the how-many-th reminder
};

struct NotifyMessage {
  // "alarm" (one item), "group" (a flood: several), "test"
  std::string event = "alarm";
  int64_t created = 0;  // unix seconds, when it was queued
  std::vector<NotifyItem> items;

  // The queue's record body (JSON) and back. false: not a message.
  std::string Encode() const;
  static bool Decode(const std::string& json, NotifyMessage* out);
};

// The item of a note ("l1_lt_wd" belongs to boiler "l1").
NotifyItem ItemOf(const AlarmNote& n);

// The message's title and lines, in Chinese: site, boiler, label, value
// with unit and limit, time, the page's address.
struct RenderedText {
  std::string title;
  std::vector<std::string> lines;
};
RenderedText Render(const NotifyMessage& m, const std::string& site, const std::string& page);

// `s` cut to at most `bytes` bytes at a UTF-8 character's start, "…" at the
// end when cut.
std::string CutUtf8(const std::string& s, size_t bytes);

// What is sent over HTTP: the address (DingTalk's signature in its query),
// the body and extra header lines.
struct HttpPost {
  std::string url;
  std::string body;
  std::vector<std::string> headers;
};
// `nowMs`: the time of the signatures, unix milliseconds.
HttpPost BuildPost(const ChannelSettings& c, const std::string& site, const std::string& page,
                   const NotifyMessage& m, int64_t nowMs);

// The e-mail: headers (Subject RFC 2047 encoded) and UTF-8 body.
std::string BuildMail(const ChannelSettings& c, const std::string& site, const std::string& page,
                      const NotifyMessage& m, int64_t nowSeconds);

// Base64 of HMAC-SHA256(key, data).
std::string HmacSha256Base64(const std::string& key, const std::string& data);
// Hex of HMAC-SHA256(key, data).
std::string HmacSha256Hex(const std::string& key, const std::string& data);
std::string Base64(const std::string& data);
std::string UrlEncode(const std::string& s);

// How a channel answered.
enum class Answer { kOk, kRetry, kRefused };
struct AnswerVerdict {
  Answer answer = Answer::kRetry;
  std::string text;  // for the console and the page: status, code, message
};
// `status`: the HTTP status (0: no answer: a network error, `body` its text).
AnswerVerdict JudgeAnswer(NotifyKind kind, long status, const std::string& body);

}  // namespace torvane
