// libFuzzer target: how a channel's answer is judged, and a queued message
// read back from the disk and rendered for every kind of channel.
//
// Input: kind (1 byte: wecom, dingtalk, feishu, webhook, email), HTTP status
// (2 bytes, big-endian), then the answer's body -- which is also read as a
// queued message. Whatever the input: an answer is taken only with a 2xx
// status, the verdict's text is short whole UTF-8; a message that reads back
// reads back the same after being written again, and renders within the
// robots' byte limits as JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "funcs/text.h"
#include "notify/message.h"

using namespace torvane;

namespace {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto kind = static_cast<NotifyKind>(data[0] % 5);
  const long status = data[1] << 8 | data[2];
  const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);

  const AnswerVerdict v = JudgeAnswer(kind, status, body);
  if (v.answer == Answer::kOk) Check(status >= 200 && status < 300);
  Check(v.text.size() <= 600);
  if (IsWellFormedUtf8(body)) Check(IsWellFormedUtf8(v.text));

  NotifyMessage m;
  if (NotifyMessage::Decode(body, &m)) {
    NotifyMessage again;
    Check(NotifyMessage::Decode(m.Encode(), &again));
    Check(again.Encode() == m.Encode());
    ChannelSettings c;
    c.kind = kind == NotifyKind::kEmail ? NotifyKind::kWebhook : kind;
    c.url = "https://robot.example/send?key=k";
    c.secret = "s";
    c.keyword = "锅炉";
    const HttpPost p = BuildPost(c, "站", "http://h/gl", m, 1700000000000);
    const auto j = nlohmann::json::parse(p.body, nullptr, false);
    Check(!j.is_discarded());
    if (c.kind == NotifyKind::kWecom) {
      Check(j["markdown"]["content"].get<std::string>().size() <= 4096);
    }
  }
  return 0;
}
