// Reloading the configuration of a running master against the simulator: a
// changed formula takes effect within a cycle while the other boiler polls on
// untouched; a broken file is refused and the running configuration stays;
// SIGHUP reloads too; the route admits only who may control drives.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "funcs/text.h"
#include "support/http_client.h"
#include "support/master_plant.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::MasterPlant;
using testing::ReadFileText;
using testing::WaitFor;
using testing::WriteFileText;

// torvane_fixed_reads_total{boiler="<code>",result="answered"} of /gl/metrics.
long AnsweredReads(const MasterPlant& plant, const std::string& code) {
  const std::string body = plant.Get("/gl/metrics").body;
  std::smatch m;
  const std::regex re("torvane_fixed_reads_total\\{boiler=\"" + code +
                      "\",result=\"answered\"\\} (\\d+)");
  return std::regex_search(body, m, re) ? std::stol(m[1]) : -1;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return text;
  return text.replace(at, from.size(), to);
}

long Num(MasterPlant& plant, const std::string& key) {
  const std::string v = plant.redis().Command({"GET", key});
  return v == "(nil)" || v.empty() ? -1 : std::stol(v);
}

TEST(Reload, AFormulaChangesWithinACycleAndABrokenFileIsRefused) {
  MasterPlant plant;
  ASSERT_TRUE(plant.WaitReady({"l1_yl", "l2_yl", "l1_yl:0"})) << plant.Diagnostics();
  const std::string formular = plant.dir().File("formular.ini");
  const std::string original = ReadFileText(formular);
  ASSERT_NE(original.find("l1_yl = *10,/16"), std::string::npos);

  // The other boiler's answered reads, sampled while the reloads run: the
  // longest wait between two of them, before and during.
  std::atomic<bool> sampling{true};
  std::atomic<bool> reloading{false};
  std::atomic<long> gapBefore{0}, gapDuring{0};
  std::thread sampler([&] {
    long last = AnsweredReads(plant, "l2");
    auto since = std::chrono::steady_clock::now();
    while (sampling) {
      std::this_thread::sleep_for(50ms);
      const long now = AnsweredReads(plant, "l2");
      const auto t = std::chrono::steady_clock::now();
      const long gap = std::chrono::duration_cast<std::chrono::milliseconds>(t - since).count();
      auto& worst = reloading ? gapDuring : gapBefore;
      if (gap > worst) worst = gap;
      if (now != last) {
        EXPECT_GT(now, last) << "the unchanged boiler's count went back";
        last = now;
        since = t;
      }
    }
  });
  std::this_thread::sleep_for(6s);
  const long l2Before = AnsweredReads(plant, "l2");
  reloading = true;

  // A formula, a label and a key that takes effect at the next start.
  WriteFileText(formular, Replace(Replace(original, "l1_yl = *10,/16", "l1_yl = *20,/16"),
                                  "= 炉压力,", "= 炉膛压力,"));
  const std::string ini = plant.dir().File("torvane.ini");
  const std::string iniText = ReadFileText(ini);
  WriteFileText(ini, Replace(iniText, "txErrMaxTimes = 5", "txErrMaxTimes = 6"));
  testing::HttpReply r =
      testing::HttpRequestOnce(plant.http_port(), "POST", "/gl/reload", "", "");
  EXPECT_EQ(r.status, 200) << r.body << plant.Diagnostics();
  EXPECT_NE(r.body.find("已生效: [formular] l1_yl"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("已生效: [labels] l1_yl"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("重启后生效 (takes effect at the next start): [common] txerrmaxtimes"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("kzb:2"), std::string::npos) << r.body;
  // Within a cycle, every new value of l1_yl is its raw value *20/16.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string both = plant.redis().Command({"MGET", "l1_yl", "l1_yl:0"});
        const size_t nl = both.find('\n');
        return nl != std::string::npos &&
               std::stol(both.substr(0, nl)) == std::stol(both.substr(nl + 1)) * 20 / 16;
      },
      5000ms))
      << plant.redis().Command({"MGET", "l1_yl", "l1_yl:0"});
  EXPECT_NE(plant.Get("/gl/meta").body.find("\"炉膛压力\""), std::string::npos);

  // A broken file: refused, named, and the running configuration stays.
  WriteFileText(formular, Replace(ReadFileText(formular), "rdoDats = l1_lt_wd", "rdoDat = l1_lt_wd"));
  r = testing::HttpRequestOnce(plant.http_port(), "POST", "/gl/reload?format=json", "", "");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("\"outcome\":\"refused\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("rdodat"), std::string::npos) << r.body;
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Num(plant, "l1_yl"), Num(plant, "l1_yl:0") * 20 / 16);
  EXPECT_GT(Num(plant, "l1_lt_wd:1"), 0) << "the thermocouple conversion stays";

  // A label typed with full-width commas: refused with the very line -check
  // gives for the same files, and the running label stays.
  WriteFileText(formular, Replace(ReadFileText(formular), "l1_lt_wd = 炉膛温度, ℃, 0.1",
                                  "l1_lt_wd = 炉膛温度，℃，0.1，high=150"));
  const testing::ProcessResult check = testing::RunProcess(
      testing::TorvaneBin(), {"-check"}, testing::ProcessOptions().Cwd(plant.dir().path()).Timeout(10000ms));
  const size_t at = check.out.find("问题: formular.ini 第");
  const size_t label = check.out.find("[labels] l1_lt_wd: 全角逗号", at);
  ASSERT_NE(label, std::string::npos) << check.out;
  const size_t from = check.out.rfind('\n', label) + 1;
  const std::string line = check.out.substr(from, check.out.find('\n', label) - from);
  r = testing::HttpRequestOnce(plant.http_port(), "POST", "/gl/reload", "", "");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find(line + "\n"), std::string::npos) << line << "\n" << r.body;
  const std::string meta = plant.Get("/gl/meta").body;
  EXPECT_NE(meta.find("\"炉膛温度\""), std::string::npos) << meta;
  EXPECT_EQ(meta.find("high=150"), std::string::npos) << meta;

  // A file that cannot be read (a folder where formular.ini was): refused
  // with the cause, in words that do not call it a failed start (the
  // service runs on).
  std::filesystem::rename(formular, formular + ".kept");
  std::filesystem::create_directory(formular);
  r = testing::HttpRequestOnce(plant.http_port(), "POST", "/gl/reload", "", "");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("配置文件无法读取"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("启动失败"), std::string::npos) << r.body;
  std::filesystem::remove(formular);
  std::filesystem::rename(formular + ".kept", formular);

  // Mended, through SIGHUP: back to the original formula.
  WriteFileText(formular, original);
  WriteFileText(ini, iniText);
  ASSERT_EQ(::kill(plant.master().pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitFor([&] { return Num(plant, "l1_yl") == Num(plant, "l1_yl:0") * 10 / 16; },
                      8000ms));

  // Only who may control drives may reload.
  r = testing::HttpRequestOnce(plant.http_port(), "POST", "/gl/reload",
                               "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n", "");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(plant.Get("/gl/reload").status, 405);

  reloading = false;
  sampling = false;
  sampler.join();
  EXPECT_GT(AnsweredReads(plant, "l2"), l2Before) << "the unchanged boiler polls on, its counts kept";
  // Reloads never stall the other boiler: a few slots of the line at most
  // (a stalled loop would wait out the reload's 20 s).
  EXPECT_LT(gapDuring.load(), gapBefore.load() + 3000) << gapBefore << " " << gapDuring;

  // Each reload once on the console and in the event log, with its source.
  const std::string out = plant.MasterOut();
  EXPECT_NE(out.find("重新加载配置 127.0.0.1: accepted"), std::string::npos) << out;
  EXPECT_NE(out.find("重新加载配置 127.0.0.1: 配置有问题，未重新加载（1 个问题）"), std::string::npos)
      << out;
  EXPECT_NE(out.find("重新加载配置 SIGHUP: accepted"), std::string::npos) << out;
  const auto events = [&] {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(plant.dir().File("data"))) {
      if (e.path().filename().string().rfind("events-", 0) == 0) text += ReadFileText(e.path().string());
    }
    return text;
  };
  EXPECT_TRUE(WaitFor([&] { return events().find(",reload,SIGHUP,config,reload,") != std::string::npos; },
                      5000ms))
      << events();
}

// The boards polled change with start-485: a board added is polled from the
// next step, one removed is polled no more and its readings show as
// disconnected; the board that stays is never touched.
TEST(Reload, BoardsJoinAndLeaveThePollingList) {
  const std::string demoIni = ReadFileText(testing::SourceDir() + "/demo/torvane.ini");
  const std::string demoFormular = ReadFileText(testing::SourceDir() + "/demo/formular.ini");
  const size_t kzb2 = demoFormular.find("[kzb:2]");
  ASSERT_NE(kzb2, std::string::npos);
  // Board 1 alone: its own section, formulas and labels only.
  const std::string oneIni = Replace(demoIni, "start-485 = COM1:1,2", "start-485 = COM1:1");
  std::string oneFormular;
  for (const std::string& line : Split(demoFormular.substr(0, kzb2), '\n')) {
    if (line.rfind("l2_", 0) != 0) oneFormular += line + "\n";
  }
  MasterPlant plant(oneIni, oneFormular);
  ASSERT_TRUE(plant.WaitReady({"l1_yl"})) << plant.Diagnostics();
  EXPECT_EQ(AnsweredReads(plant, "l2"), -1);

  WriteFileText(plant.dir().File("torvane.ini"), demoIni);
  WriteFileText(plant.dir().File("formular.ini"), demoFormular);
  testing::HttpReply r = testing::HttpRequestOnce(plant.http_port(), "POST", "/gl/reload", "", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("已生效: start-485: +l2"), std::string::npos) << r.body;
  const long l1Before = AnsweredReads(plant, "l1");
  EXPECT_TRUE(WaitFor([&] { return AnsweredReads(plant, "l2") > 0 && Num(plant, "l2_yl") > 0; }, 10000ms))
      << plant.Get("/gl/metrics").body;
  EXPECT_NE(plant.Get("/gl/drives").body.find("\"l2\""), std::string::npos);

  // Off again.
  WriteFileText(plant.dir().File("torvane.ini"), oneIni);
  WriteFileText(plant.dir().File("formular.ini"), oneFormular);
  r = testing::HttpRequestOnce(plant.http_port(), "POST", "/gl/reload", "", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("已生效: start-485: -l2"), std::string::npos) << r.body;
  EXPECT_EQ(AnsweredReads(plant, "l2"), -1);
  const auto l2yl = [&] {
    const std::string rtd = plant.Get("/gl/rtd").body;
    const size_t at = rtd.find("\"l2_yl\":");
    return at == std::string::npos ? std::string() : rtd.substr(at + 8, rtd.find_first_of(",}", at) - at - 8);
  };
  EXPECT_EQ(l2yl(), "\"-X-\"");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(l2yl(), "\"-X-\"") << "nobody polls board 2 any more";
  EXPECT_GT(AnsweredReads(plant, "l1"), l1Before) << "board 1 polls on, its counts kept";
  // The energy of board 2 saved a last time, and not again.
  const std::string energy = ReadFileText(plant.dir().File("data/l2-zscnl.csv"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ReadFileText(plant.dir().File("data/l2-zscnl.csv")), energy);
}

}  // namespace
}  // namespace torvane
