/*
 * Plays one control board on a serial port so that a bus master can be tried against it.
 * StartKzbSimulator reads the options and enters Start, which sets the registers and repeats
 * ServeOnce. Each pass reads a two-byte head, derives the request's length from it, reads the
 * rest, lets Answer change the state and build the reply, and has SendReply write it, damaged if
 * faults are set. Written frequencies and limits share the map sxxpl, while the run and alarm bits
 * are separate fields. A read or write error closes the port, and the next pass opens it again.
 */
#include "kzbSimulator/kzb_simulator.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "funcs/crc.h"
#include "funcs/frames.h"
#include "funcs/process_exit.h"

namespace torvane {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The prefix keeps two kinds of values apart in one map: code 0x30 with "sdpl" gives "sdpl:30".
std::string Key(const char* prefix, uint8_t code) {
  return fmt::format("{}:{:02x}", prefix, code);
}

// A reply of 23 bytes: byte 0 = b0, then for i = 2.. the pair (b0 + i, b1)
// for as many pairs as `pairs` says.
Bytes CountingReply(uint8_t b0, uint8_t b1, int pairs) {
  Bytes r(23, 0);
  r[0] = b0;
  // With b0 = 1, the first pair puts 3 in byte 1 and b1 in byte 2. Eleven pairs end at byte 22 and
  // fill the reply; seven end at byte 14 and leave the rest zero.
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

std::string startMode_KzbFaults;
bool startMode_KzbCrc = false;

// Fills a local copy and assigns it at the end, so a refused text leaves *out untouched. Empty
// pieces are skipped, an unknown name is refused because ok stays false, and a repeated setting
// overwrites the earlier one.
ErrorRef ParseKzbFaults(std::string_view text, KzbFaults* out) {
  KzbFaults f;
  auto probability = [](std::string_view v, double* p) {
    double d = -1;
    auto r = std::from_chars(v.data(), v.data() + v.size(), d);
    // The whole text must be used up, so "0.5x" is refused. The negated range test also refuses
    // NaN, which from_chars can parse and which fails every comparison.
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || !(d >= 0 && d <= 1)) {
      return false;
    }
    *p = d;
    return true;
  };
  auto count = [](std::string_view v, uint64_t* n) {
    // Eighteen digits cannot overflow 64 bits.
    if (v.empty() || v.size() > 18) return false;
    uint64_t x = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    *n = x;
    return true;
  };
  for (const std::string& piece : Split(text, ',')) {
    std::string_view item = TrimView(piece);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    bool ok = false;
    if (name == "late") {
      std::string_view p = value;
      ok = true;
      // "0.1@300ms" splits into the probability "0.1" and the delay "300ms". Without "@" the
      // default delay stays; a delay above 60000 ms is refused.
      if (size_t at = value.find('@'); at != std::string_view::npos) {
        std::string_view d = value.substr(at + 1);
        p = value.substr(0, at);
        uint64_t ms = 0;
        ok = EndsWith(d, "ms") && count(d.substr(0, d.size() - 2), &ms) && ms <= 60000;
        f.lateDelay = std::chrono::milliseconds(ms);
      }
      ok = ok && probability(p, &f.late);
    } else if (name == "repeat") {
      ok = probability(value, &f.repeat);
    } else if (name == "echo") {
      ok = probability(value, &f.echo);
    } else if (name == "before") {
      ok = probability(value, &f.before);
    } else if (name == "after") {
      ok = probability(value, &f.after);
    } else if (name == "truncate") {
      ok = probability(value, &f.truncate);
    } else if (name == "flip") {
      ok = probability(value, &f.flip);
    } else if (name == "silent") {
      ok = probability(value, &f.silent);
    } else if (name == "down") {
      const size_t slash = value.find('/');
      // The first count must be above 0, since 0 stands for never.
      ok = slash != std::string_view::npos && count(value.substr(0, slash), &f.downAfter) &&
           count(value.substr(slash + 1), &f.downFor) && f.downAfter > 0;
    } else if (name == "seed") {
      ok = count(value, &f.seed);
    } else if (name == "from") {
      ok = count(value, &f.from);
    } else if (name == "alarm") {
      const size_t at = value.find('@'), slash = value.find('/');
      // Requiring "@" at index 2 forces exactly two digits before it and makes value[0] and
      // value[1] valid to read. "04@10/5" gives bits 4 after 10 replies, for 5 replies.
      ok = at == 2 && slash != std::string_view::npos && slash > at &&
           HexDigitValue(value[0]) >= 0 && HexDigitValue(value[1]) >= 0 &&
           count(value.substr(at + 1, slash - at - 1), &f.alarmAfter) &&
           count(value.substr(slash + 1), &f.alarmFor);
      if (ok) f.alarmBits = static_cast<uint8_t>(HexDigitValue(value[0]) * 16 + HexDigitValue(value[1]));
    }
    if (!ok) return MakeError(fmt::format("无效的故障设置: {}", item));
  }
  *out = f;
  return nullptr;
}

// Upper-casing first lets "com2:5" pass. The outputs are written only when the whole value is
// valid.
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
  // Masking at each step gives the same low byte as masking at the end, without overflow: 257 runs
  // through 2, 25 and 257 & 0xFF = 1.
  for (char c : num) low = (low * 10 + static_cast<unsigned>(c - '0')) & 0xFF;
  *port = std::string(name);
  *addr = static_cast<uint8_t>(low);
  return true;
}

// Does not open the port; ServeOnce does. The console is held by reference and the clock by
// pointer, so both must outlive the simulator. `plain` may be empty, in which case an open failure
// is not printed.
KzbSimulator::KzbSimulator(std::string port, uint8_t address, DebugLog& console, WriteFn plain,
                           Clock* clock)
    : addr(address), console_(console), plain_(std::move(plain)), clock_(clock) {
  cfg.name = std::move(port);
  cfg.baud = 9600;
  cfg.read_timeout = kReadTimeout;
}

// Returns at once when the port is already open, so ServeOnce can call it on every pass.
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

// A return of 0 with no error leaves the port open, so a quiet line does not cause a reopening.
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

// The length counts the address and function bytes. ServeOnce relies on it to know how much to
// read, and AnswerPlain refuses a request of another size.
size_t KzbSimulator::RequestLength(uint8_t fc) {
  if ((fc >= 0x30 && fc <= 0x37) || (fc >= 0x40 && fc <= 0x47) || fc == 0x51 || fc == 0x61) {
    return 6;
  }
  if (fc == 0x80) return 4;
  return 2;
}

std::optional<Bytes> KzbSimulator::Answer(std::span<const uint8_t> req) {
  std::optional<Bytes> r = AnswerPlain(req);
  // Reading req[1] is valid because a reply exists only for requests of two bytes or more. The
  // function code replaces the first counting byte, and the CRC replaces the last two bytes, which
  // in a state reply held the third frequency.
  if (r && crcReplies && r->size() == kFixReadReplyLen && req[1] >= 0x40 && req[1] <= 0x47) {
    (*r)[1] = req[1];
    SetCrc16(*r);
  }
  return r;
}

std::optional<Bytes> KzbSimulator::AnswerPlain(std::span<const uint8_t> req) {
  // Unknown codes (length 2) match no branch below and get no reply.
  if (req.size() < 2 || req.size() != RequestLength(req[1])) return std::nullopt;
  uint8_t b0 = req[0];
  uint8_t b1 = req[1];
  if (b1 >= 0x30 && b1 <= 0x36) {
    // The master sends the frequency low byte first; the 0x43/0x47 replies
    // report ten times the stored value, so a tenth is kept.
    std::string key = Key("sdpl", b1);
    int32_t old = Value(key);
    // Bytes 0x88 0x13 make 5000, kept as 500 and reported back as 5000. The last digit is lost:
    // 5004 also comes back as 5000.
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
    // Seven pairs end at byte 14, leaving bytes 15 to 22 for the state bits and three frequencies.
    Bytes r = CountingReply(b0, b1, 7);
    r[15] = yxzt;
    r[16] = bjzt;
    ++stateReplies_;
    // With alarmAfter 10 and alarmFor 5, state replies 11 to 15 carry the extra bits. They are
    // added to the reply only, so bjzt keeps its value.
    if (stateReplies_ > faults_.alarmAfter && stateReplies_ <= faults_.alarmAfter + faults_.alarmFor) {
      r[16] |= faults_.alarmBits;
    }
    const uint8_t codes[3] = {0x30, 0x31, 0x32};
    for (int i = 0; i < 3; ++i) {
      // A stored 500 becomes 5000, or 0x1388, sent as 0x88 then 0x13.
      uint32_t v = static_cast<uint32_t>(Value(Key("sdpl", codes[i])) * 10);
      r[17 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
      r[18 + 2 * i] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return r;
  }
  // 0x43 and 0x47 have already been answered above, so this covers the other codes of the block.
  if (b1 >= 0x40 && b1 <= 0x47) return CountingReply(b0, b1, 11);
  if (b1 == 0x51) {
    // One byte is enough: the initial limits are at most 255 and 0x61 stores a single byte. A
    // register never set reads as 0.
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

// Blocks for at most the reads, the pause after a failed open and an injected delay. Requests are
// handled strictly one after another.
void KzbSimulator::ServeOnce() {
  if (!Open()) {
    clock_->SleepFor(kOpenRetryPause);
    return;
  }
  Bytes buf(2, 0);
  ErrorRef err;
  size_t got = Read(buf, &err);
  if (err || got == 0) return;
  // One byte does not reveal the function code, so it is logged and dropped, and the next pass
  // starts a new request.
  if (got == 1) {
    console_.Printf("<-{}/{}:{}\n", 1, 2, ToHex(buf));
    return;
  }
  size_t len = RequestLength(buf[1]);
  if (len > 2) {
    buf.resize(len, 0);
    // If this read fails it returns 0, so got stays at 2, differs from len and the request goes
    // unanswered.
    got += Read(std::span<uint8_t>(buf).subspan(2), &err);
  }
  std::optional<Bytes> reply;
  if (got == len) reply = Answer(buf);
  console_.Printf("<-{}/{}:{}\n", got, len, ToHex(buf));
  if (reply) SendReply(std::span<const uint8_t>(buf.data(), got), *reply);
}

// The same nonzero seed repeats the same rolls, so a run with the same requests can be reproduced.
// The request and state counters are not reset.
void KzbSimulator::SetFaults(const KzbFaults& faults) {
  faults_ = faults;
  rng_.seed(faults.seed != 0 ? faults.seed : std::random_device{}());
}

// Applies the faults in a fixed order, each working on what the earlier ones left, so one reply
// can be cut, flipped, padded, echoed and delayed together. Each fault is logged before the bytes
// go out.
void KzbSimulator::SendReply(std::span<const uint8_t> req, const Bytes& reply) {
  ErrorRef err;
  // Any() leaves out the alarm bits because AnswerPlain puts them into the reply itself; an
  // alarm-only setting is therefore sent plainly here.
  if (!faults_.Any()) {
    size_t sent = Send(reply, &err);
    console_.Printf("->{}:{}\n", sent, ToHex(reply));
    return;
  }
  ++requests_;
  const std::string reqHex = ToHex(req);
  auto note = [&](std::string_view what) { console_.Printf("故障:{} <-{}\n", what, reqHex); };
  std::uniform_real_distribution<double> roll(0.0, 1.0);
  // A fault with probability 0 draws no random number, so it does not shift the rolls of the
  // others.
  auto hit = [&](double p) { return p > 0 && roll(rng_) < p; };

  if (requests_ < faults_.from) {
    size_t sent = Send(reply, &err);
    console_.Printf("->{}:{}\n", sent, ToHex(reply));
    return;
  }
  // With down=200/40, requests 201 to 240 get no reply. The count includes requests answered
  // before `from` was reached.
  if (faults_.downAfter > 0 && requests_ > faults_.downAfter &&
      requests_ <= faults_.downAfter + faults_.downFor) {
    note(requests_ == faults_.downAfter + 1 ? "down" : "down...");
    return;
  }
  if (hit(faults_.silent)) {
    note("silent");
    return;
  }
  Bytes out(reply);
  // Keeps byte 0 and drops at least one byte: a reply of 23 is cut to between 1 and 22.
  if (hit(faults_.truncate) && out.size() > 1) {
    out.resize(std::uniform_int_distribution<size_t>(1, out.size() - 1)(rng_));
    note(fmt::format("truncate {}/{}", out.size(), reply.size()));
  }
  // The size is tested again because a cut may have left byte 0 alone, which is never flipped.
  if (hit(faults_.flip) && out.size() > 1) {
    const size_t at = std::uniform_int_distribution<size_t>(1, out.size() - 1)(rng_);
    const int bit = std::uniform_int_distribution<int>(0, 7)(rng_);
    out[at] = static_cast<uint8_t>(out[at] ^ (1u << bit));
    note(fmt::format("flip {}.{}", at, bit));
  }
  if (hit(faults_.before)) {
    out.insert(out.begin(), addr);  // a noise byte that looks like the address
    note("before");
  }
  if (hit(faults_.after)) {
    const size_t n = std::uniform_int_distribution<size_t>(1, 3)(rng_);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng_()));
    note(fmt::format("after {}", n));
  }
  if (hit(faults_.echo)) {
    // Inserted after the noise byte, so the line carries the request, then the noise, then the
    // reply.
    out.insert(out.begin(), req.begin(), req.end());
    note("echo");
  }
  if (hit(faults_.late)) {
    note(fmt::format("late {}ms", faults_.lateDelay.count()));
    // The wait holds up the whole service loop, so no other request is read meanwhile.
    clock_->SleepFor(faults_.lateDelay);
  }
  size_t sent = Send(out, &err);
  console_.Printf("->{}:{}\n", sent, ToHex(out));
  // Sends the same damaged bytes again. A failed first write has closed the port, so the repeat is
  // skipped.
  if (!err && hit(faults_.repeat)) {
    note("repeat");
    sent = Send(out, &err);
    console_.Printf("->{}:{}\n", sent, ToHex(out));
  }
}

// InitState must come before the loop, or the limit registers would read as 0.
void KzbSimulator::Start() {
  console_.Printf("启动控制板模拟器，连接[{}]口模拟{}#控制板...\n", cfg.name, addr);
  InitState();
  for (;;) ServeOnce();
}

// Both option values are checked before the port is opened, so a bad one ends the process without
// touching the line.
void StartKzbSimulator(const std::string& args) {
  std::string port;
  uint8_t addr = 0;
  if (!ParseKzbArgs(args, &port, &addr)) {
    PrintWithUsage(fmt::format("无效参数:start-kzb={}\n", args));
    std::exit(1);
  }
  // The simulator's console: standard output, each line headed by the time of
  // day with microseconds.
  logDebug.SetOutput(StdoutWriter());
  logDebug.SetHeader(DebugLog::Header::kTimeMicros);
  logDebug.SetPrefix("");
  KzbFaults faults;
  if (ErrorRef err = ParseKzbFaults(startMode_KzbFaults, &faults)) {
    PrintWithUsage(fmt::format("无效参数:kzb-faults={}: {}\n", startMode_KzbFaults, err));
    std::exit(1);
  }
  KzbSimulator sim(port, addr, logDebug, StdoutWriter(), Clock::Real());
  sim.crcReplies = startMode_KzbCrc;
  // Must come before Start, which does not return.
  sim.SetFaults(faults);
  sim.Start();
}

}  // namespace torvane
