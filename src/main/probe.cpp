/*
 * Scans a range of addresses on one serial port and reports which boards answer. RunBusProbe first
 * sends each address a link check, then asks the boards that passed for fixed read 0x40. A valid
 * reply leads to the remaining fixed reads, which show how the board forms its replies, and to
 * decoding with the res40 header from the INI files. Without those files the scan still runs, with
 * the default log folder.
 */
#include "main/probe.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/ini_file.h"
#include "funcs/decode.h"
#include "funcs/frames.h"
#include "funcs/text.h"
#include "main/app.h"
#include "platform/serial_devices.h"
#include "tx485/logs.h"
#include "tx485/reply_check.h"
#include "tx485/tx485_server.h"

namespace torvane {

namespace {

void Say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, so progress shows during the scan even when stdout is a pipe.
  std::fflush(stdout);
}

// An address 0..255 in decimal.
bool ParseAddr(std::string_view s, uint8_t* out) {
  // At most three digits keep the sum at 999 or below, so it cannot overflow before the check
  // against 255.
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

// The text is upper-cased first: "com3:5-9" gives COM3, 5 and 9, "COM3:5" gives 5 for both ends,
// and no colon gives 1 to 32. A reversed range is rejected. The outputs are written only on
// success.
bool ParseProbeArgs(const std::string& text, std::string* port, uint8_t* first, uint8_t* last) {
  const std::string up = ToUpperAscii(text);
  const size_t colon = up.find(':');
  const std::string name = up.substr(0, colon);
  if (!IsComPortName(name)) return false;
  uint8_t a = 1, b = 32;
  if (colon != std::string::npos) {
    const std::string_view range = std::string_view(up).substr(colon + 1);
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
      if (!ParseAddr(range, &a)) return false;
      b = a;
    } else if (!ParseAddr(range.substr(0, dash), &a) || !ParseAddr(range.substr(dash + 1), &b) ||
               a > b) {
      return false;
    }
  }
  *port = name;
  *first = a;
  *last = b;
  return true;
}

namespace {

// Whether the board's fixed-read replies end with their CRC and repeat the
// code in byte 1: judged on the reply to 0x40 and one read of each other block.
void SayReplyTraits(Tx485Server& bus, uint8_t addr, std::span<const uint8_t> first) {
  // The counts start with the 0x40 reply, which the caller has already judged good, so whole is at
  // least 1.
  int whole = 1, crc = ReplyCarriesCrc(first) ? 1 : 0, fc = ReplyRepeatsCode(first, 0x40) ? 1 : 0;
  for (uint8_t code = 0x41; code <= 0x47; ++code) {
    uint8_t res[kFixReadReplyLen];
    const size_t n = bus.SendAndRecv(FixReadFrame(addr, code, 0), res);
    const std::span<const uint8_t> reply(res, n);
    // A block with a missing or bad reply drops out of the total instead of counting as a "no".
    if (JudgeFixReadReply(addr, reply)) continue;
    ++whole;
    crc += ReplyCarriesCrc(reply) ? 1 : 0;
    fc += ReplyRepeatsCode(reply, code) ? 1 : 0;
  }
  // With whole = 8, a count of 8 gives 是, 0 gives 否 and 3 gives "部分 3/8".
  auto word = [whole](int k) {
    return k == whole ? std::string("是") : k == 0 ? std::string("否") : fmt::format("部分 {}/{}", k, whole);
  };
  Say(fmt::format("  回复带CRC: {}, 第1字节重复功能码: {} ({} 次固定读; [kzb:{}] replyCheck 可固定)\n",
                  word(crc), word(fc), whole, addr));
}

}  // namespace

int RunBusProbe(const std::string& value) {
  std::string port;
  uint8_t first = 0, last = 0;
  if (!ParseProbeArgs(value, &port, &first, &last)) {
    Say(fmt::format("无效参数:probe={}：应为 COMn[:地址] 或 COMn:起始地址-结束地址（n 为1…255，不带前导0；"
                    "地址1…255，默认1-32），如 -probe COM3 或 -probe COM3:1-32\n",
                    value));
    return 1;
  }
  // The site's settings when it has them: the [serial] names of the ports,
  // the log folder and the boards' decoding headers.
  IniFile ini;
  const bool haveIni = LoadIniFiles(exePath, ".", ini, WriteFn()) == IniLoadStatus::kOk;
  // Set before the port is opened, so that the site's device names are in place by then.
  if (haveIni) platform::SetSerialDeviceMap(SerialDevicesFromIni(ini, StdoutWriter()));
  std::string dirLogs = haveIni ? ini.Get("common", "dirLogs") : "";
  if (dirLogs.empty()) dirLogs = "logs/";
  // Made with the owner of the service's folder, as the log file is: run as
  // an administrator, the probe leaves nothing the service cannot write.
  MakeFoldersLikeParent(dirLogs);
  // The exchanges go to the communication log like the master's.
  MyFileLog tx(JoinPath(dirLogs, "tx.log"), Clock::Real(), WriteFn());
  DebugLog quiet(Clock::Real(), WriteFn(), DebugLog::Header::kNone);
  Tx485Server bus(SerialConfig{port, 9600, std::chrono::milliseconds(40)}, tx, Clock::Real(), quiet);

  Say(fmt::format("探测 {} ({}) 地址 {}-{} ...\n", port, SerialDevicePath(port), first, last));
  {
    // The lock covers only the opening; it is released before the exchanges below.
    MutexLock lock(bus.lkr);
    if (!bus.Open()) {
      Say(fmt::format("打开串口失败: {} ({})：{}，详见 {}\n", port, SerialDevicePath(port),
                      bus.OpenFailure(), JoinPath(dirLogs, "tx.log")));
      return 1;
    }
  }
  std::vector<uint8_t> answered;
  // The counter is wider than an address on purpose: with last = 255 a uint8_t would wrap to 0 and
  // the loop would never end.
  for (unsigned a = first; a <= last; ++a) {
    const auto addr = static_cast<uint8_t>(a);
    uint8_t res[kOkReplyLen];
    const size_t n = bus.SendAndRecv(LinkCheckFrame(addr), res);
    const std::span<const uint8_t> reply(res, n);
    if (IsLinkCheckOk(addr, reply)) {
      answered.push_back(addr);
      Say(fmt::format("地址 {:>3}: 应答\n", a));
    } else if (n > 0) {
      // A wrong reply is shown in hex, but the address does not join answered; silence prints
      // nothing.
      Say(fmt::format("地址 {:>3}: 应答错误 {}\n", a, ToHex(reply)));
    }
  }
  Say(fmt::format("{} 块控制板应答: {}\n", answered.size(), fmt::join(answered, ",")));

  DatErrTimes errtimes;
  for (uint8_t addr : answered) {
    uint8_t res[kFixReadReplyLen];
    const size_t n = bus.SendAndRecv(FixReadFrame(addr, 0x40, 0), res);
    const std::span<const uint8_t> reply(res, n);
    Say(fmt::format("地址 {} 固定读40: {}\n", addr, ToHex(reply)));
    // A bad 0x40 reply ends the work on this board, but the next ones are still read.
    if (ErrorRef err = JudgeFixReadReply(addr, reply)) {
      Say(fmt::format("  {}\n", err));
      continue;
    }
    SayReplyTraits(bus, addr, reply);
    const std::string section = fmt::format("kzb:{}", addr);
    const std::string header = ini.Get(section, "res40");
    if (header.empty()) {
      Say(fmt::format("  [{}] res40 未配置：只显示原始字节\n", section));
      continue;
    }
    DatMap values;
    if (ErrorRef err = DecodeDat(reply, ParseDatHeader(header), values, errtimes, 5)) {
      Say(fmt::format("  [{}] res40 无法解析: {}\n", section, err));
      continue;
    }
    for (const auto& [name, v] : values) {
      std::string line = fmt::format("  {} = {}", name, DatValueText(v));
      const std::string formula(TrimSpaceView(ini.Get("formular", name)));
      // The formula is applied to integer values only; values of another type are printed as
      // decoded.
      if (!formula.empty() && std::holds_alternative<int32_t>(v)) {
        line += fmt::format("  公式 {} -> {}", formula, calc(std::get<int32_t>(v), formula));
      }
      Say(line + "\n");
    }
  }
  {
    MutexLock lock(bus.lkr);
    bus.Close();
  }
  // One board passing the link check is enough for status 0, even if its fixed read or decoding
  // failed afterwards.
  return answered.empty() ? 1 : 0;
}

}  // namespace torvane
