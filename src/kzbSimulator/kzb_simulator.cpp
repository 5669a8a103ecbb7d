#include "kzbSimulator/kzb_simulator.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "main/app.h"

namespace torvane {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Key(const char* prefix, uint8_t code) {
  return fmt::format("{}:{:02x}", prefix, code);
}

// A reply of 23 bytes: byte 0 = b0, then for i = 2.. the pair (b0 + i, b1)
// for as many pairs as `pairs` says.
Bytes CountingReply(uint8_t b0, uint8_t b1, int pairs) {
  Bytes r(23, 0);
  r[0] = b0;
  for (int i = 2; i < 2 + pairs; ++i) {
    r[2 * i - 3] = static_cast<uint8_t>(b0 + i);
    r[2 * i - 2] = b1;
  }
  return r;
}

Bytes OkReply(uint8_t b0) {
  return Bytes{b0, 'O', 'K'};
}

}  // namespace

bool ParseKzbArgs(const std::string& text, std::string* port, uint8_t* addr) {
  std::string up = ToUpperAscii(text);
  size_t colon = up.find(':');
  if (colon == std::string::npos) return false;
  std::string_view name = std::string_view(up).substr(0, colon);
  std::string_view num = std::string_view(up).substr(colon + 1);
  if (!IsComPortName(name)) return false;
  if (!AllDigits(num)) return false;
  // The low 8 bits of the decimal number, however long it is.
  unsigned low = 0;
  for (char c : num) low = (low * 10 + static_cast<unsigned>(c - '0')) & 0xFF;
  *port = std::string(name);
  *addr = static_cast<uint8_t>(low);
  return true;
}

KzbSimulator::KzbSimulator(std::string port, uint8_t address, DebugLog& console, WriteFn plain,
                           Clock* clock)
    : addr(address), console_(console), plain_(std::move(plain)), clock_(clock) {
  cfg.name = std::move(port);
  cfg.baud = 9600;
  cfg.read_timeout = kReadTimeout;
}

bool KzbSimulator::Open() {
  if (sp) return true;
  std::unique_ptr<SerialPort> port;
  ErrorRef err = OpenSerialPort(cfg, &port);
  if (err) {
    if (plain_) plain_(JoinValues("打开串口失败:", err) + "\n");
    return false;
  }
  sp = std::move(port);
  return true;
}

void KzbSimulator::Close() {
  if (!sp) return;
  sp->Close();
  sp.reset();
}

size_t KzbSimulator::Read(std::span<uint8_t> buf, ErrorRef* err) {
  *err = nullptr;
  if (!sp) {
    *err = MakeError("port closed");
    return 0;
  }
  size_t n = 0;
  *err = sp->Read(buf.data(), buf.size(), &n);
  if (*err) {
    Close();
    return 0;
  }
  return n;
}

size_t KzbSimulator::Send(std::span<const uint8_t> buf, ErrorRef* err) {
  *err = nullptr;
  if (!sp) {
    *err = MakeError("port closed");
    return 0;
  }
  *err = sp->Write(buf.data(), buf.size());
  if (*err) {
    Close();
    return 0;
  }
  return buf.size();
}

void KzbSimulator::InitState() {
  for (uint8_t r = 0x48; r <= 0x4E; ++r) sxxpl[Key("sxxpl", r)] = 244;
  for (uint8_t r = 0x50; r <= 0x56; ++r) sxxpl[Key("sxxpl", r)] = 255;
}

int32_t KzbSimulator::Value(const std::string& key) const {
  auto it = sxxpl.find(key);
  return it == sxxpl.end() ? 0 : it->second;
}

size_t KzbSimulator::RequestLength(uint8_t fc) {
  if ((fc >= 0x30 && fc <= 0x37) || (fc >= 0x40 && fc <= 0x47) || fc == 0x51 || fc == 0x61) {
    return 6;
  }
  if (fc == 0x80) return 4;
  return 2;
}

std::optional<Bytes> KzbSimulator::Answer(std::span<const uint8_t> req) {
  // Unknown codes (length 2) match no branch below and get no reply.
  if (req.size() < 2 || req.size() != RequestLength(req[1])) return std::nullopt;
  uint8_t b0 = req[0];
  uint8_t b1 = req[1];
  if (b1 >= 0x30 && b1 <= 0x36) {
    // The master sends the frequency low byte first; the 0x43/0x47 replies
    // report ten times the stored value, so a tenth is kept.
    std::string key = Key("sdpl", b1);
    int32_t old = Value(key);
    int32_t now = static_cast<int32_t>(req[2] | (req[3] << 8)) / 10;
    sxxpl[key] = now;
    console_.Printf("频率变更:{}  {} -> {}\n", key, old, now);
    return OkReply(b0);
  }
  if (b1 == 0x37) {
    console_.Printf("启停:{:08b} -> {:08b}\n", yxzt, req[2]);
    yxzt = req[2];
    return OkReply(b0);
  }
  if (b1 == 0x43 || b1 == 0x47) {
    Bytes r = CountingReply(b0, b1, 7);
    r[15] = yxzt;
    r[16] = bjzt;
    const uint8_t codes[3] = {0x30, 0x31, 0x32};
    for (int i = 0; i < 3; ++i) {
      uint32_t v = static_cast<uint32_t>(Value(Key("sdpl", codes[i])) * 10);
      r[17 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
      r[18 + 2 * i] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return r;
  }
  if (b1 >= 0x40 && b1 <= 0x47) return CountingReply(b0, b1, 11);
  if (b1 == 0x51) {
    int32_t v = Value(Key("sxxpl", req[2]));
    return Bytes{b0, b1, 0x00, static_cast<uint8_t>(v & 0xFF)};
  }
  if (b1 == 0x61) {
    std::string key = Key("sxxpl", req[2]);
    console_.Printf("频率变更:{}  {} -> {}\n", key, Value(key), req[3]);
    sxxpl[key] = req[3];
    return OkReply(b0);
  }
  if (b1 == 0x80 && b0 == addr) return OkReply(b0);
  return std::nullopt;
}

void KzbSimulator::ServeOnce() {
  if (!Open()) {
    clock_->SleepFor(kOpenRetryPause);
    return;
  }
  Bytes buf(2, 0);
  ErrorRef err;
  size_t got = Read(buf, &err);
  if (err || got == 0) return;
  if (got == 1) {
    console_.Printf("<-{}/{}:{}\n", 1, 2, ToHex(buf));
    return;
  }
  size_t len = RequestLength(buf[1]);
  if (len > 2) {
    buf.resize(len, 0);
    got += Read(std::span<uint8_t>(buf).subspan(2), &err);
  }
  std::optional<Bytes> reply;
  if (got == len) reply = Answer(buf);
  console_.Printf("<-{}/{}:{}\n", got, len, ToHex(buf));
  if (reply) {
    size_t sent = Send(*reply, &err);
    console_.Printf("->{}:{}\n", sent, ToHex(*reply));
  }
}

void KzbSimulator::Start() {
  console_.Printf("启动控制板模拟器，连接[{}]口模拟{}#控制板...\n", cfg.name, addr);
  InitState();
  for (;;) ServeOnce();
}

void StartKzbSimulator() {
  std::string port;
  uint8_t addr = 0;
  if (!ParseKzbArgs(startMode_KzbSimulatorArgs, &port, &addr)) {
    std::string msg = fmt::format("无效参数:start-kzb={}\n", startMode_KzbSimulatorArgs);
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fflush(stdout);
    PrintOptionsUsage();
    std::exit(1);
  }
  // The simulator's console: standard output, each line headed by the time of
  // day with microseconds.
  logDebug.SetOutput(StdoutWriter());
  logDebug.SetHeader(DebugLog::Header::kTimeMicros);
  logDebug.SetPrefix("");
  KzbSimulator sim(port, addr, logDebug);
  sim.Start();
}

}  // namespace torvane
