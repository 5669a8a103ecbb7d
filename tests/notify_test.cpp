// Notification rules (filters, quiet delay, repeats, follow-ups, hours, a
// flood as one message), the robots' byte limits, how answers are judged,
// and secrets kept out of what is shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "funcs/text.h"
#include "notify/message.h"
#include "notify/notify_settings.h"
#include "notify/rules.h"

namespace torvane {
namespace {

using Change = AlarmNote::Change;

// Raised and changed times are both set from at, so a clear or acknowledgement made here carries
// its own second as the raise time, not that of the raise it follows. In these tests the key is
// what ties such a note to its raise.
AlarmNote Note(Change c, const std::string& key, int64_t at, const std::string& kind = "high",
               const std::string& by = "") {
  AlarmNote n;
  n.change = c;
  n.key = key;
  n.kind = kind;
  n.label = "炉膛温度";
  n.text = "高于上限 160 ℃";
  n.shown = "170.5 ℃";
  n.limit = "160 ℃";
  n.raised = Clock::WallTime(std::chrono::seconds(at));
  n.at = n.raised;
  n.by = by;
  return n;
}

// Each message as "change:key,change:key".
std::vector<std::string> Ticks(NotifyRules& r, int64_t from, int64_t to, int minute = 600) {
  // Steps the rules one second at a time, both ends included, so from 160 to 160 is a single tick.
  // The state stays in r between calls, which lets a test go on from where the last span ended.
  // The minute of the day is passed separately and stays fixed however far t runs; 600 is 10:00.
  std::vector<std::string> out;
  for (int64_t t = from; t <= to; ++t) {
    for (const NotifyMessage& m : r.Tick(t, minute)) {
      std::string s;
      // Items of one message are joined by commas into one string, so the size of the result
      // counts messages, not alarms.
      for (const NotifyItem& i : m.items) s += (s.empty() ? "" : ",") + i.change + ":" + i.key;
      out.push_back(s);
    }
  }
  return out;
}

// One NotifyRules object lives through all three stories, each with its own key and later times,
// so an alarm left over from one would show up in the next.
TEST(NotifyRules, QuietDelayRepeatsAndFollowUps) {
  ChannelSettings s;
  s.delaySeconds = 60;
  s.repeatMinutes = 1;
  s.repeatMax = 2;
  NotifyRules r(s);
  // Gone within the delay: nothing at all, not even its clear.
  r.OnNote(Note(Change::kRaise, "l1_a", 0));
  // Both notes are handed over before the first tick, and the ticks run to 100, well past the 60 s
  // delay, so a raise that was merely held back would be seen.
  r.OnNote(Note(Change::kClear, "l1_a", 30));
  EXPECT_TRUE(Ticks(r, 0, 100).empty());
  // Still there after the delay: the raise, then two reminders, then none.
  r.OnNote(Note(Change::kRaise, "l1_b", 100));
  // Raised at 100 with a 60 s delay, the alarm is due at 160; 159 is the last second that must
  // stay silent.
  EXPECT_EQ(Ticks(r, 100, 159), std::vector<std::string>{});
  EXPECT_EQ(Ticks(r, 160, 160), std::vector<std::string>{"raise:l1_b"});
  // At one repeat a minute, the 240 s up to 400 have room for more than two reminders, so it is
  // repeatMax that stops them.
  EXPECT_EQ(Ticks(r, 161, 400), (std::vector<std::string>{"repeat:l1_b", "repeat:l1_b"}));
  // The clear and the acknowledgement follow, in order; nothing after.
  r.OnNote(Note(Change::kClear, "l1_b", 401));
  r.OnNote(Note(Change::kAck, "l1_b", 402, "high", "张三"));
  // The two follow-ups were given together yet come as two messages, not one group. Ticking on to
  // 1000 also shows that no reminder starts again after the clear.
  EXPECT_EQ(Ticks(r, 401, 1000), (std::vector<std::string>{"clear:l1_b", "ack:l1_b"}));
  // Acknowledged within the delay: seen, never sent; its clear says nothing.
  r.OnNote(Note(Change::kRaise, "l1_c", 1000));
  // Ten seconds into the 60 s delay, so the acknowledgement takes the place of the first message;
  // the ticks to 1200 run past the time it was due, 1060.
  r.OnNote(Note(Change::kAck, "l1_c", 1010));
  r.OnNote(Note(Change::kClear, "l1_c", 1020));
  EXPECT_TRUE(Ticks(r, 1000, 1200).empty());
}

TEST(NotifyRules, WhichAlarmsAndWhen) {
  // The boiler filter goes by the key's prefix and the key patterns by wildcard. With comm on,
  // "line" passes although it matches neither the l1 filter nor *_wd. With comm off, the disk
  // alarm is dropped along with the communication one.
  struct Case {
    const char* name;
    std::vector<std::string> boilers, keys;
    bool comm;
    std::string key, kind;
    bool told;
  } cases[] = {
      {"all", {}, {}, true, "l2_lt_wd", "high", true},
      {"other boiler", {"l1"}, {}, true, "l2_lt_wd", "high", false},
      {"its boiler", {"l1"}, {}, true, "l1_lt_wd", "high", true},
      {"key pattern", {}, {"*_wd"}, true, "l3_lt_wd", "low", true},
      {"key pattern misses", {}, {"*_wd"}, true, "l3_yl", "low", false},
      {"line, comm on", {"l1"}, {"*_wd"}, true, "line", "comm", true},
      {"boiler comm, comm off", {}, {}, false, "l1_comm", "comm", false},
      {"disk, comm off", {}, {}, false, "disk", "disk", false},
  };
  for (const Case& c : cases) {
    ChannelSettings s;
    s.boilers = c.boilers;
    s.keys = c.keys;
    s.comm = c.comm;
    // Fresh rules for each row, so that an alarm told in one case can't affect the next.
    NotifyRules r(s);
    r.OnNote(Note(Change::kRaise, c.key, 0, c.kind));
    EXPECT_EQ(Ticks(r, 0, 2).size(), c.told ? 1u : 0u) << c.name;
  }
  // Working hours 08:00-18:00: a raise at night waits for the morning if it
  // is still there; across midnight the window wraps.
  ChannelSettings day;
  // Hours are minutes since midnight: 480 to 1080 here. The tick at 03:00 (180) is outside, and
  // the one at exactly 480 must send, so the start belongs to the window.
  day.hoursFrom = 8 * 60;
  day.hoursTo = 18 * 60;
  NotifyRules r(day);
  r.OnNote(Note(Change::kRaise, "l1_x", 0));
  EXPECT_TRUE(Ticks(r, 0, 10, 3 * 60).empty());
  EXPECT_EQ(Ticks(r, 11, 11, 8 * 60).size(), 1u);
  ChannelSettings night;
  // From 1320 to 360 the start is greater than the end, which means the window runs over midnight:
  // noon (720) is outside, 23:00 (1380) inside.
  night.hoursFrom = 22 * 60;
  night.hoursTo = 6 * 60;
  NotifyRules n(night);
  n.OnNote(Note(Change::kRaise, "l1_y", 0));
  EXPECT_TRUE(Ticks(n, 0, 1, 12 * 60).empty());
  EXPECT_EQ(Ticks(n, 2, 2, 23 * 60).size(), 1u);
}

TEST(NotifyRules, AFloodGoesAsAFewGroupedMessagesWithEveryAlarm) {
  ChannelSettings s;
  NotifyRules r(s);
  size_t messages = 0, items = 0;
  std::vector<std::string> order;
  // 200 alarms in 10 s, 20 a second; then a minute of quiet.
  for (int64_t t = 0; t < 70; ++t) {
    // The t < 10 test sits in the inner loop so that later seconds still tick but raise nothing.
    // Keys number on from t * 20 + k, from 0 to 9 * 20 + 19 = 199, so each is unique and shows its
    // place in the order.
    for (int k = 0; t < 10 && k < 20; ++k) {
      r.OnNote(Note(Change::kRaise, "l1_k" + std::to_string(t * 20 + k), t));
    }
    for (const NotifyMessage& m : r.Tick(t, 600)) {
      ++messages;
      items += m.items.size();
      // A message with a single item must keep the event "alarm"; "group" is for two or more.
      EXPECT_EQ(m.event, m.items.size() > 1 ? "group" : "alarm");
      for (const NotifyItem& i : m.items) order.push_back(i.key);
    }
  }
  EXPECT_LE(messages, 3u);
  EXPECT_EQ(items, 200u);  // none lost, none twice
  // Stops here on a wrong count, because front() and back() of an empty vector are undefined.
  ASSERT_EQ(order.size(), 200u);
  EXPECT_EQ(order.front(), "l1_k0");
  EXPECT_EQ(order.back(), "l1_k199");
  // A group reads as the page's group does, with the rest counted.
  NotifyMessage m;
  m.event = "group";
  // The title counts all 25 alarms, while the body lists 20 and sums up the other 5 in the line
  // just above the page address.
  for (int k = 0; k < 25; ++k) m.items.push_back(ItemOf(Note(Change::kRaise, "l1_k", 0)));
  const RenderedText t = Render(m, "一号站", "http://h/gl");
  EXPECT_EQ(t.title, "【一号站】25 个报警 (炉膛温度 高于上限 160 ℃ 等)");
  EXPECT_EQ(t.lines[t.lines.size() - 2], "…另有 5 条");
  EXPECT_EQ(t.lines.back(), "页面：http://h/gl");
}

TEST(NotifyFormats, RobotsByteLimitsCutWholeCharacters) {
  NotifyMessage m;
  NotifyItem i = ItemOf(Note(Change::kRaise, "l1_lt_wd", 0));
  // Label and text are each over 2048 bytes and together over 4096, so every case has to cut. The
  // three-byte characters make byte and character counts differ.
  i.label = std::string(3000, 'x') + "温度温度温度";
  i.text = std::string(3000, 'y');
  m.items.push_back(i);
  struct Case {
    bool markdown;
    std::vector<std::string> mobiles;
    const char* type;
    // Markdown is asked for in the last case too, but a mobile list turns the message into text,
    // and so the smaller limit applies.
    size_t limit;
  } cases[] = {{true, {}, "markdown", 4096}, {false, {}, "text", 2048}, {true, {"13800000000"}, "text", 2048}};
  for (const Case& c : cases) {
    ChannelSettings s;
    s.kind = NotifyKind::kWecom;
    s.url = "https://robot/send?key=k";
    s.markdown = c.markdown;
    s.mobiles = c.mobiles;
    const auto body = nlohmann::json::parse(BuildPost(s, "站", "", m, 0).body);
    // Must hold before the lookup below: body is const, and indexing a const json object with a
    // missing key is undefined.
    ASSERT_EQ(body["msgtype"], c.type);
    const std::string content = body[c.type]["content"];
    EXPECT_LE(content.size(), c.limit);
    // The lower bound catches a cut that throws away far more than it needs to; 8 bytes leave room
    // for the ellipsis and a character dropped whole.
    EXPECT_GT(content.size(), c.limit - 8);
    EXPECT_TRUE(IsWellFormedUtf8(content));
    if (!c.mobiles.empty()) {
      EXPECT_EQ(body["text"]["mentioned_mobile_list"][0], c.mobiles[0]);
    }
  }
  // Cutting inside a three-byte character leaves it out whole.
  EXPECT_EQ(CutUtf8("温度温度", 8), "温…");
  // Six bytes fit exactly, so nothing is cut and no ellipsis added. In the case above, the
  // three-byte ellipsis leaves 5 of 8 bytes, enough for one character; two would make 9.
  EXPECT_EQ(CutUtf8("温度", 6), "温度");
}

TEST(NotifyFormats, AnswersAreJudgedByKind) {
  // The robots answer 200 even when they refuse, so their verdict comes from the code in the body,
  // and a body without a numeric code is tried again, not taken as sent. A webhook is judged by
  // its status alone. Status 0 stands for no HTTP answer, with the transport error as the body.
  struct Case {
    NotifyKind kind;
    long status;
    const char* body;
    Answer answer;
  } cases[] = {
      {NotifyKind::kWecom, 200, R"({"errcode":0,"errmsg":"ok"})", Answer::kOk},
      {NotifyKind::kWecom, 200, R"({"errcode":45009,"errmsg":"freq"})", Answer::kRetry},
      {NotifyKind::kWecom, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", Answer::kRefused},
      {NotifyKind::kDingtalk, 200, R"({"errcode":130101,"errmsg":"send too fast"})", Answer::kRetry},
      {NotifyKind::kDingtalk, 200, R"({"errcode":310000,"errmsg":"keywords not in content"})", Answer::kRefused},
      {NotifyKind::kFeishu, 200, R"({"code":0,"msg":"success"})", Answer::kOk},
      {NotifyKind::kFeishu, 200, R"({"StatusCode":0,"StatusMessage":"success"})", Answer::kOk},
      {NotifyKind::kFeishu, 200, R"({"code":11232,"msg":"frequency limited"})", Answer::kRetry},
      {NotifyKind::kFeishu, 200, R"({"code":19021,"msg":"sign match fail"})", Answer::kRefused},
      {NotifyKind::kWecom, 200, "<html>proxy</html>", Answer::kRetry},
      {NotifyKind::kWecom, 200, R"({"errcode":"0"})", Answer::kRetry},
      {NotifyKind::kWebhook, 204, "", Answer::kOk},
      {NotifyKind::kWebhook, 429, "", Answer::kRetry},
      {NotifyKind::kWebhook, 503, "", Answer::kRetry},
      {NotifyKind::kWebhook, 404, "", Answer::kRefused},
      {NotifyKind::kDingtalk, 0, "Connection reset by peer", Answer::kRetry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeAnswer(c.kind, c.status, c.body).answer, c.answer)
        << NotifyKindName(c.kind) << " " << c.status << " " << c.body;
  }
}

TEST(NotifySettings, SecretsNeverShownAndBadChannelsSaid) {
  // Where the secret sits depends on the kind: query values, the last part of the path, or the
  // user and password before the host. Every query value is masked, even the harmless x, while
  // parameter names and host stay readable.
  EXPECT_EQ(MaskUrl("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=abc-123", NotifyKind::kWecom),
            "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=***");
  EXPECT_EQ(MaskUrl("https://oapi.dingtalk.com/robot/send?access_token=t0k&x=1", NotifyKind::kDingtalk),
            "https://oapi.dingtalk.com/robot/send?access_token=***&x=***");
  EXPECT_EQ(MaskUrl("https://open.feishu.cn/open-apis/bot/v2/hook/3f9a-77", NotifyKind::kFeishu),
            "https://open.feishu.cn/open-apis/bot/v2/hook/***");
  EXPECT_EQ(MaskUrl("smtps://user:pw@mail.example.com:465", NotifyKind::kEmail),
            "smtps://***@mail.example.com:465");

  IniFile ini;
  // Channel a is well formed; b to e each carry mistakes whose messages are looked for below.
  // LoadText gives nullptr on success.
  ASSERT_EQ(ini.LoadText("[notify:a]\nkind = dingtalk\nurl = https://oapi.dingtalk.com/robot/send?access_token=SEEKRIT\n"
                         "secret = SECxyz\nrepeat = 30\nrepeatMax = 5\nqueue_limit = 1000000\n"
                         "[notify:b]\nkind = email\nurl = smtp://mail.example.com:587\nfrom = x\nto = a@b.c, bad\n"
                         "user = u\npassword = hunter2\n"
                         "[notify:c]\nkind = wecom\nurl = http://qyapi.weixin.qq.com/send?key=SEEKRIT\n"
                         "[notify:d]\nkind = email\nurl = smtp://mail.example.com:25\ntls = none\n"
                         "from = a@b.c\nto = a@b.c\n"
                         "[notify:e]\nkind = sms\n",
                         "t.ini"),
            nullptr);
  std::vector<std::string> problems;
  const NotifySettings s = NotifySettingsFromIni(ini, &problems);
  // Problems and descriptions are searched as one text, since a secret could slip out through
  // either.
  std::string all;
  for (const std::string& p : problems) all += p + "\n";
  for (const ChannelSettings& c : s.channels) all += c.Describe() + "\n";
  EXPECT_EQ(all.find("SEEKRIT"), std::string::npos) << all;
  EXPECT_EQ(all.find("SECxyz"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  for (const char* want : {"[notify:b] from 不是邮件地址", "[notify:b] to 中有不是邮件地址的一项：bad",
                           "[notify:c] url 应为 https://", "[notify:d] tls = none 只用于本机",
                           "[notify:e] kind 应为"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  // Problems stand before descriptions in the text, so when the first mention of a is its own
  // description, no problem was reported for it.
  EXPECT_EQ(all.find("[notify:a]", 0) == all.find("[notify:a] dingtalk"), true) << all;
  // Keys are taken whatever their case, as the INI file's other sections'.
  ASSERT_FALSE(s.channels.empty());
  EXPECT_EQ(s.channels[0].repeatMax, 5) << all;
}

}  // namespace
}  // namespace torvane
