/*
 * Answers Modbus TCP requests with two threads. The server thread polls the sockets, cuts the byte
 * stream into frames and answers reads from an in-memory image of the four tables, which is
 * refilled from the live boilers when it is stale or the map was replaced. Writes are checked
 * there, then queued for the command thread, which turns them into drive commands, replies on the
 * client's socket itself and hands the connection's id back through done_. Until then the
 * connection is marked busy and the server thread neither reads nor closes it, so the two threads
 * do not share a socket and replies keep the order of the requests. Listen has to succeed before
 * Start; Stop drains the queued writes before it ends the server thread.
 */
#include "modbus/modbus_server.h"

#include <fmt/format.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "funcs/clock.h"
#include "gl/guolu.h"
#include "platform/net.h"
#include "tx485/rtd.h"
#include "updata/event_log.h"

namespace torvane {

namespace {

constexpr int kHeader = 7;  // MBAP header: transaction, protocol, length, unit
constexpr auto kImageLife = std::chrono::milliseconds(100);
// Counts writes still waiting; the one being carried out has already left the queue. Beyond this a
// write is answered "busy" instead of being queued.
constexpr size_t kMaxQueuedWrites = 32;
// -32768 (0x8000 on the wire) marks an int16 reading that has no usable value, so it is not
// available as a reading.
constexpr int16_t kNoValue = std::numeric_limits<int16_t>::min();

// Big-endian, as the protocol sends it: bytes 0x01 0x2C give 300. The caller must know that at + 1
// lies inside the frame.
uint16_t Word(const std::vector<uint8_t>& adu, size_t at) {
  return static_cast<uint16_t>(adu[at] << 8 | adu[at + 1]);
}

// Whether the PDU of `adu` has the length its function needs; functions
// this face does not take pass (they are answered "illegal function").
bool LengthFits(const std::vector<uint8_t>& adu) {
  // Needs a frame longer than the header, or the function byte below is out of range; Handle
  // checks that first.
  const size_t pdu = adu.size() - kHeader;
  switch (adu[kHeader]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      return pdu == 5;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      // The size test comes first because the byte count is itself the sixth PDU byte. Writing 3
      // registers carries a byte count of 6, so the PDU must be 12 bytes.
      return pdu >= 6 && pdu == 6u + adu[kHeader + 5];
    case MODBUS_FC_REPORT_SLAVE_ID:
      return pdu == 1;
    default:
      return true;
  }
}

// Handle filters out unknown functions before it asks, so the default stands for function 04.
MbTable TableOf(int function) {
  switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
      return MbTable::kCoil;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
      return MbTable::kDiscrete;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      return MbTable::kHolding;
    default:
      return MbTable::kInput;
  }
}

bool IsWrite(int function) {
  return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
         function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

// The (address, value) pairs a write request carries (coils as 0 or 1).
std::vector<std::pair<uint16_t, uint16_t>> Written(const std::vector<uint8_t>& adu) {
  // Relies on LengthFits and CheckWrite having passed: they tie the count to the byte count and
  // that to the frame size, which keeps the indexing below inside the frame.
  std::vector<std::pair<uint16_t, uint16_t>> out;
  const int fc = adu[kHeader];
  const uint16_t addr = Word(adu, kHeader + 1);
  if (fc == MODBUS_FC_WRITE_SINGLE_COIL) {
    out.emplace_back(addr, Word(adu, kHeader + 3) == 0xFF00 ? 1 : 0);
  } else if (fc == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    out.emplace_back(addr, Word(adu, kHeader + 3));
  } else if (fc == MODBUS_FC_WRITE_MULTIPLE_COILS) {
    const uint16_t n = Word(adu, kHeader + 3);
    for (uint16_t i = 0; i < n; ++i) {
      // Coils are packed from the lowest bit of the first data byte: i = 9 is bit 1 of the second
      // data byte.
      out.emplace_back(static_cast<uint16_t>(addr + i), (adu[kHeader + 6 + i / 8] >> (i % 8)) & 1);
    }
  } else if (fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
    const uint16_t n = Word(adu, kHeader + 3);
    for (uint16_t i = 0; i < n; ++i) {
      out.emplace_back(static_cast<uint16_t>(addr + i), Word(adu, kHeader + 6 + 2u * i));
    }
  }
  return out;
}

// Fills two neighbouring registers. 1.5 is 0x3FC00000, so ABCD stores 0x3FC0 then 0x0000, and CDAB
// the reverse.
void SetFloat(float f, WordOrder order, uint16_t* dest) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint16_t hi = static_cast<uint16_t>(bits >> 16), lo = static_cast<uint16_t>(bits);
  dest[0] = order == WordOrder::kABCD ? hi : lo;
  dest[1] = order == WordOrder::kABCD ? lo : hi;
}

}  // namespace

void MbapFramer::Feed(const uint8_t* data, size_t len) { buf_.insert(buf_.end(), data, data + len); }

// Takes one whole frame off the front of the buffer, or leaves the buffer as it is. TCP may split
// a request or join several, so callers repeat until kNeedMore. After kBroken the next frame's
// start cannot be found, and the connection has to be closed.
MbapFramer::Result MbapFramer::Next(std::vector<uint8_t>& adu) {
  if (buf_.size() < 6) return Result::kNeedMore;
  const uint16_t protocol = static_cast<uint16_t>(buf_[2] << 8 | buf_[3]);
  const uint16_t length = static_cast<uint16_t>(buf_[4] << 8 | buf_[5]);
  // Unit and function at least; at most the unit and the longest PDU.
  if (protocol != 0 || length < 2 || length > 1 + MODBUS_MAX_PDU_LENGTH) return Result::kBroken;
  // The length field counts what follows it, unit byte included: a read request says 6 and is 12
  // bytes long. The largest length let through, 254, makes 260.
  const size_t whole = 6u + length;
  if (buf_.size() < whole) return Result::kNeedMore;
  adu.assign(buf_.begin(), buf_.begin() + static_cast<long>(whole));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(whole));
  return Result::kFrame;
}

// Each thread gets its own libmodbus context, because the reply goes to the socket last set in the
// context; sharing one would let a thread redirect the other's reply. The image spans all 65536
// addresses of each table, so a protocol address is used directly as the index. scratch_ has just
// the two writable tables and belongs to the command thread.
ModbusFace::ModbusFace(ModbusSettings settings, const Services& services, const CtrlTargets& targets,
                       ModbusMapStore& map, WriteFn console)
    : settings_(std::move(settings)),
      services_(services),
      targets_(targets),
      map_(map),
      console_(std::move(console)) {
  ctx_ = modbus_new_tcp(settings_.host.c_str(), settings_.port);
  cmdCtx_ = modbus_new_tcp(settings_.host.c_str(), settings_.port);
  image_ = modbus_mapping_new(65536, 65536, 65536, 65536);
  scratch_ = modbus_mapping_new(65536, 0, 65536, 0);
}

ModbusFace::~ModbusFace() {
  // The threads use the contexts and mappings freed below, so they must have ended first.
  Stop();
  if (listenSock_ >= 0) platform::CloseSocket(static_cast<std::uintptr_t>(listenSock_));
  if (ctx_) modbus_free(ctx_);
  if (cmdCtx_) modbus_free(cmdCtx_);
  if (image_) modbus_mapping_free(image_);
  if (scratch_) modbus_mapping_free(scratch_);
}

std::string ModbusFace::Listen() {
  if (!ctx_ || !image_ || !scratch_) return "libmodbus: " + std::string(modbus_strerror(errno));
  errno = 0;
  listenSock_ = modbus_tcp_listen(ctx_, 64);
  if (listenSock_ < 0) {
    // Saved at once, before a later call can change errno.
    const int err = errno;
    std::string text = fmt::format("{}（端口是否被其他程序占用？地址是否属于本机？低于1024的端口是否有权限？见[modbus] listen）",
                                   modbus_strerror(err));
    MutexLock lock(failureMu_);
    failure_ = text;
    return text;
  }
  // Without this, Accept's loop would block the whole server thread once no further client is
  // waiting.
  platform::SetNonBlocking(static_cast<std::uintptr_t>(listenSock_));
  listening_ = true;
  MutexLock lock(failureMu_);
  failure_.clear();
  return "";
}

void ModbusFace::Start() {
  server_ = std::thread([this] { Serve(); });
  commands_ = std::thread([this] { Commands(); });
}

void ModbusFace::Stop() {
  // The writes under way are answered before their connections close.
  stop_ = true;
  {
    // Signalling under the lock means the command thread is either before its check of stop_ or
    // already waiting; otherwise the signal could fall between the two and be lost.
    MutexLock lock(jobsMu_);
    jobsCv_.SignalAll();
  }
  // The command thread leaves once the queue is empty. The server thread still runs meanwhile and
  // answers new writes "busy". The joinable tests let the destructor call Stop again after an
  // explicit one.
  if (commands_.joinable()) commands_.join();
  serverStop_ = true;
  if (server_.joinable()) server_.join();
}

void ModbusFace::Serve() {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<platform::SocketWait> waits;
  std::vector<Conn*> waited;
  while (!serverStop_) {
    {
      std::vector<uint64_t> done;
      {
        MutexLock lock(jobsMu_);
        // The ids are swapped out so that the lock is released before Answer runs: Handle takes
        // jobsMu_ itself when the next request is a write, and would deadlock.
        done.swap(done_);
      }
      // What a write changed is read back at once, not from the image.
      if (!done.empty()) imageAt_ = {};
      // Connections are found by id, not by index, because closing one shifts the others.
      for (uint64_t id : done) {
        for (size_t i = 0; i < conns.size(); ++i) {
          Conn& c = *conns[i];
          if (c.id != id) continue;
          c.busy = false;
          c.last = std::chrono::steady_clock::now();
          // Requests that came while the write was under way.
          if (!Answer(c)) {
            ++brokenClosed_;
            CloseConn(conns, i, "closed");
          }
          break;
        }
      }
    }
    waits.clear();
    waited.clear();
    // The listening socket takes slot 0, so waits[i] belongs to waited[i - 1]. Busy connections
    // are left out altogether.
    waits.push_back({static_cast<std::uintptr_t>(listenSock_), false});
    bool anyBusy = false;
    for (auto& c : conns) {
      if (c->busy) {
        anyBusy = true;
        continue;
      }
      waits.push_back({c->sock, false});
      waited.push_back(c.get());
    }
    // A finished write does not wake the poll, so the wait is shortened while one is under way.
    // The timeout also bounds how soon serverStop_ is noticed.
    const int n = platform::PollReadable(waits, anyBusy ? 10 : 100);
    if (n < 0) {
      // Keeps a poll that fails at once from spinning the processor.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Closing is put off until all ready sockets are read, since waited holds plain pointers to
    // connections that CloseConn destroys.
    std::vector<Conn*> toClose;
    for (size_t i = 1; i < waits.size(); ++i) {
      if (waits[i].ready && !ReadFrom(*waited[i - 1])) toClose.push_back(waited[i - 1]);
    }
    const auto now = std::chrono::steady_clock::now();
    // Runs backwards, so that erasing one entry does not move those still to be visited.
    for (size_t i = conns.size(); i-- > 0;) {
      Conn* c = conns[i].get();
      if (std::find(toClose.begin(), toClose.end(), c) != toClose.end()) {
        ++brokenClosed_;
        CloseConn(conns, i, "closed");
      } else if (!c->busy && now - c->last > std::chrono::seconds(settings_.idleSeconds)) {
        ++idleClosed_;
        CloseConn(conns, i, "idle");
      }
    }
    // Comes last in the round, because making room for a new client may destroy a connection that
    // `waited` still points to.
    if (waits[0].ready) Accept(conns);
  }
  // Stop has joined the command thread by now, so no reply is still being written to these
  // sockets.
  for (size_t i = conns.size(); i-- > 0;) CloseConn(conns, i, "stop");
}

void ModbusFace::Accept(std::vector<std::unique_ptr<Conn>>& conns) {
  // Several may wait: take them all (the listening socket does not wait).
  for (int k = 0; k < 64; ++k) {
    // A copy, because the call takes a pointer and listenSock_ must keep its value.
    int ls = listenSock_;
    const int s = modbus_tcp_accept(ctx_, &ls);
    if (s < 0) return;
    auto c = std::make_unique<Conn>();
    c->id = nextConn_++;
    c->sock = static_cast<std::uintptr_t>(s);
    c->peer = platform::PeerAddress(c->sock);
    c->last = std::chrono::steady_clock::now();
    platform::SetNonBlocking(c->sock);
    ++accepted_;
    if (conns.size() >= static_cast<size_t>(settings_.maxClients)) {
      // Full: the connection idle longest makes room, unless every one is
      // waiting for a write's answer.
      size_t oldest = conns.size();
      for (size_t i = 0; i < conns.size(); ++i) {
        // The command thread still has to reply on a busy connection's socket, so it must not be
        // closed here.
        if (conns[i]->busy) continue;
        if (oldest == conns.size() || conns[i]->last < conns[oldest]->last) oldest = i;
      }
      // With no connection to give up, the newcomer is closed instead, and it too counts as
      // evicted.
      if (oldest == conns.size()) {
        platform::CloseSocket(c->sock);
        ++evicted_;
        continue;
      }
      ++evicted_;
      CloseConn(conns, oldest, "evicted");
    }
    conns.push_back(std::move(c));
    clients_ = conns.size();
  }
}

// Destroys the connection, so references and pointers to it end here. clients_ repeats the size
// for MetricsText and LinkJson, which cannot see the server thread's list.
void ModbusFace::CloseConn(std::vector<std::unique_ptr<Conn>>& conns, size_t i, const char*) {
  platform::CloseSocket(conns[i]->sock);
  conns.erase(conns.begin() + static_cast<long>(i));
  clients_ = conns.size();
}

bool ModbusFace::ReadFrom(Conn& c) {
  uint8_t buf[1024];
  // At most 8 × 1024 bytes a round, so one busy sender cannot starve the others; what is left
  // makes the socket ready again at the next poll.
  for (int k = 0; k < 8; ++k) {
    const long long n = platform::ReceiveSome(c.sock, buf, sizeof buf);
    // 0 and -2 end the connection, while -1 just ends this round of reading.
    if (n == 0 || n == -2) return false;
    if (n == -1) break;
    c.framer.Feed(buf, static_cast<size_t>(n));
    if (n < static_cast<long long>(sizeof buf)) break;
  }
  return Answer(c);
}

// Answers the whole frames in the buffer one after another; false tells the caller to close the
// connection. Called after new bytes arrive, and again by Serve when a write has finished.
bool ModbusFace::Answer(Conn& c) {
  std::vector<uint8_t> adu;
  for (;;) {
    // Checked before each frame is taken, so requests behind a queued write stay in the framer and
    // are not answered ahead of it.
    if (c.busy) {
      // The rest waits for the write's answer; a client that piles up more
      // than a few requests meanwhile is not a SCADA driver.
      return c.framer.Buffered() <= 16 * 260;
    }
    switch (c.framer.Next(adu)) {
      case MbapFramer::Result::kNeedMore:
        return c.framer.Buffered() <= 260;
      case MbapFramer::Result::kBroken:
        return false;
      case MbapFramer::Result::kFrame:
        c.last = std::chrono::steady_clock::now();
        switch (Handle(ctx_, c.sock, adu, c.peer, c.id)) {
          case Verdict::kReplied:
            break;
          case Verdict::kQueued:
            c.busy = true;
            break;
          case Verdict::kClose:
            return false;
        }
    }
  }
}

void ModbusFace::Exception(modbus_t* ctx, const std::vector<uint8_t>& adu, int code) {
  // The mask keeps the index within 0 to 15.
  ++exceptions_[static_cast<size_t>(code) & 15];
  modbus_reply_exception(ctx, adu.data(), static_cast<unsigned>(code));
}

// Checks run from the outside in: unit, function, length, then count and address. Later steps
// index into the frame and depend on the earlier ones. kQueued means that no reply has been sent
// yet and the command thread owes one.
ModbusFace::Verdict ModbusFace::Handle(modbus_t* ctx, std::uintptr_t sock,
                                       const std::vector<uint8_t>& adu, const std::string& peer,
                                       uint64_t conn) {
  if (adu.size() <= kHeader) return Verdict::kClose;
  modbus_set_socket(ctx, static_cast<int>(sock));
  const int fc = adu[kHeader];
  // Counted before the checks, so refused and unknown functions show up in the metrics as well.
  ++requests_[static_cast<size_t>(fc)];
  const int unit = adu[kHeader - 1];
  // 0xFF is taken besides the configured unit, as many TCP clients send it when the IP address
  // alone names the device.
  if (unit != settings_.unit && unit != 0xFF) {
    Exception(ctx, adu, MODBUS_EXCEPTION_GATEWAY_TARGET);
    return Verdict::kReplied;
  }
  const bool known = fc == MODBUS_FC_READ_COILS || fc == MODBUS_FC_READ_DISCRETE_INPUTS ||
                     fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS ||
                     IsWrite(fc) || fc == MODBUS_FC_REPORT_SLAVE_ID;
  if (!known) {
    Exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    return Verdict::kReplied;
  }
  if (!LengthFits(adu)) {
    Exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    return Verdict::kReplied;
  }
  if (fc == MODBUS_FC_REPORT_SLAVE_ID) {
    // libmodbus needs room behind the request: a copy of the largest size.
    std::vector<uint8_t> req(adu);
    req.resize(MODBUS_TCP_MAX_ADU_LENGTH);
    return modbus_reply(ctx, req.data(), static_cast<int>(adu.size()), image_) < 0 ? Verdict::kClose
                                                                                  : Verdict::kReplied;
  }
  const uint16_t addr = Word(adu, kHeader + 1);
  // For the single writes this word is the value, not a count; CheckWrite treats it accordingly.
  const uint16_t count = Word(adu, kHeader + 3);
  if (IsWrite(fc)) {
    // Checked here as well as in the command thread, so a hopeless write is refused at once
    // instead of waiting behind slow ones.
    if (const int code = CheckWrite(adu, peer)) {
      ++writesRefused_;
      Exception(ctx, adu, code);
      return Verdict::kReplied;
    }
    MutexLock lock(jobsMu_);
    // stop_ is read under the lock that the command thread holds when it decides to leave. A job
    // added after that would never be answered, and its connection would stay busy.
    if (jobs_.size() >= kMaxQueuedWrites || stop_) {
      Exception(ctx, adu, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
      return Verdict::kReplied;
    }
    jobs_.push_back({conn, sock, adu, peer});
    jobsCv_.SignalAll();
    return Verdict::kQueued;
  }
  const uint32_t most = fc == MODBUS_FC_READ_COILS || fc == MODBUS_FC_READ_DISCRETE_INPUTS
                            ? MODBUS_MAX_READ_BITS
                            : MODBUS_MAX_READ_REGISTERS;
  if (count < 1 || count > most) {
    Exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    return Verdict::kReplied;
  }
  // Address 65535 with count 1 gives 65536 and passes; with count 2 it would run past the table.
  // The sum is taken in 32 bits so that it cannot wrap.
  if (addr + static_cast<uint32_t>(count) > 65536) {
    Exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    return Verdict::kReplied;
  }
  // Has to come before the address check: it sets imageMap_, so the check uses the very map the
  // image was filled from, even across a reload.
  Refresh();
  // One mapped address in the range is enough. Gaps read 0, which lets a client fetch a block in a
  // single request.
  if (!imageMap_ || !imageMap_->Touches(TableOf(fc), addr, count)) {
    Exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    return Verdict::kReplied;
  }
  std::vector<uint8_t> req(adu);
  req.resize(MODBUS_TCP_MAX_ADU_LENGTH);
  return modbus_reply(ctx, req.data(), static_cast<int>(adu.size()), image_) < 0 ? Verdict::kClose
                                                                                : Verdict::kReplied;
}

// Returns 0 when the write may be queued, otherwise the exception code to send. Expects LengthFits
// to have passed.
int ModbusFace::CheckWrite(const std::vector<uint8_t>& adu, const std::string& peer) const {
  if (!settings_.MayWrite(peer)) {
    services_.debug.Printf("modbus write deny: {} (allowWrite={})", peer, settings_.allowWrite ? 1 : 0);
    return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  }
  const int fc = adu[kHeader];
  const uint16_t addr = Word(adu, kHeader + 1);
  const uint16_t count = Word(adu, kHeader + 3);
  // `count` holds the coil's value here, and the protocol knows just 0xFF00 for on and 0 for off.
  if (fc == MODBUS_FC_WRITE_SINGLE_COIL && count != 0xFF00 && count != 0) {
    return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  }
  // The byte count must match the number of coils, or Written would read past the frame: 10 coils
  // need (10 + 7) / 8 = 2 bytes.
  if (fc == MODBUS_FC_WRITE_MULTIPLE_COILS &&
      (count < 1 || count > MODBUS_MAX_WRITE_BITS || adu[kHeader + 5] != (count + 7) / 8)) {
    return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  }
  if (fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS &&
      (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || adu[kHeader + 5] != count * 2)) {
    return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  }
  const std::shared_ptr<const ModbusMap> map = map_.Get();
  const MbTable table = TableOf(fc);
  const uint32_t n = fc == MODBUS_FC_WRITE_SINGLE_COIL || fc == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : count;
  if (addr + n > 65536) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  // All addresses are checked before any command runs, so a range with a gap or a read-only entry
  // is refused whole.
  for (uint32_t i = 0; i < n; ++i) {
    const MbEntry* e = map->Find(table, static_cast<uint16_t>(addr + i));
    if (!e || !e->writable) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  }
  return 0;
}

void ModbusFace::Commands() {
  for (;;) {
    Job job;
    {
      MutexLock lock(jobsMu_);
      jobsCv_.Wait(lock, [this] {
        jobsMu_.AssertHeld();
        return !jobs_.empty() || stop_.load();
      });
      // An empty queue at this point means stop_ was set. While jobs remain, they are carried out
      // even after the stop.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so the server thread can go on answering reads and queueing writes
    // during a slow command.
    RunWrite(cmdCtx_, job.sock, job.adu, job.peer);
    MutexLock lock(jobsMu_);
    // Reported after the reply has gone out: once Serve sees the id, it uses the socket again.
    done_.push_back(job.conn);
  }
}

void ModbusFace::RunWrite(modbus_t* ctx, std::uintptr_t sock, const std::vector<uint8_t>& adu,
                          const std::string& peer) {
  modbus_set_socket(ctx, static_cast<int>(sock));
  if (!targets_.boilers.Ready()) {
    Exception(ctx, adu, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    return;
  }
  // Fetched anew because a reload may have replaced the map since CheckWrite; the entry is
  // therefore looked up and tested again below.
  const std::shared_ptr<const ModbusMap> map = map_.Get();
  const MbTable table = TableOf(adu[kHeader]);
  const std::string source = "modbus " + peer;
  // One command per value, in address order; the first refused ends the
  // request (those before it are carried out).
  for (const auto& [address, value] : Written(adu)) {
    const MbEntry* e = map->Find(table, address);
    if (!e || !e->writable) {
      Exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      return;
    }
    std::string msg, item;
    switch (e->what) {
      // Boiler l1 and drive xhb1 with value 1 give "l1_xhb1,start". `item` stays empty for coils,
      // which skips the frequency check.
      case MbWhat::kRun: msg = fmt::format("{}_{},{}", e->gl, e->sbdm, value ? "start" : "stop"); break;
      // The command calls this value mbpl, while CheckFreq below knows it as sdpl.
      case MbWhat::kSdpl: item = "sdpl"; msg = fmt::format("{}_{},mbpl,{}", e->gl, e->sbdm, value); break;
      case MbWhat::kSxpl: item = "sxpl"; msg = fmt::format("{}_{},sxpl,{}", e->gl, e->sbdm, value); break;
      case MbWhat::kXxpl: item = "xxpl"; msg = fmt::format("{}_{},xxpl,{}", e->gl, e->sbdm, value); break;
      default:
        Exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        return;
    }
    // A value the drive cannot take is the request's fault (03); the
    // command path still records the refusal.
    bool outOfRange = false;
    if (!item.empty()) {
      if (auto g = targets_.boilers.GetGuoLuByCode(e->gl)) {
        // A non-null result means the value is refused. It decides just the exception code;
        // whether the write succeeds is up to DealCtrl.
        outOfRange = g->CheckFreq(item, e->sbdm, value) != nullptr;
      }
    }
    const CtrlOutcome out = DealCtrl(msg, console_, source, targets_);
    if (out.result != kEventAccepted) {
      ++writesRefused_;
      Exception(ctx, adu,
                outOfRange ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
      return;
    }
  }
  // Counts requests, not values: a write of three registers adds one.
  ++writesDone_;
  std::vector<uint8_t> req(adu);
  req.resize(MODBUS_TCP_MAX_ADU_LENGTH);
  // libmodbus stores the written values in the mapping it is given. scratch_ takes them so that
  // the image, which the server thread owns, keeps showing what the boilers report.
  modbus_reply(ctx, req.data(), static_cast<int>(adu.size()), scratch_);
}

// Brings the image up to date for the next read. Runs on the server thread alone, so the image
// needs no lock.
void ModbusFace::Refresh() {
  const auto steady = std::chrono::steady_clock::now();
  std::shared_ptr<const ModbusMap> map = map_.Get();
  // Reads that follow within 100 ms share one pass over the boilers: at 40 ms the image is reused.
  // A replaced map, or the zeroed time that Serve sets after a write, forces a refill.
  if (map == imageMap_ && steady - imageAt_ < kImageLife) return;
  if (map != imageMap_ && imageMap_) {
    // Addresses the old map used read 0 unless the new one fills them.
    for (const MbEntry& e : imageMap_->entries) {
      for (uint32_t k = 0; k < e.Width(); ++k) {
        const uint16_t a = static_cast<uint16_t>(e.address + k);
        switch (e.table) {
          case MbTable::kCoil: image_->tab_bits[a] = 0; break;
          case MbTable::kDiscrete: image_->tab_input_bits[a] = 0; break;
          case MbTable::kHolding: image_->tab_registers[a] = 0; break;
          case MbTable::kInput: image_->tab_input_registers[a] = 0; break;
        }
      }
    }
  }
  imageMap_ = map;
  imageAt_ = steady;
  // The image's age is measured on the steady clock, which does not jump; the boilers' answer
  // times are wall time and need this one.
  const Clock::WallTime now = services_.clock.Now();
  // Per boiler, once per refresh: its live object, the quality of its
  // readings, its communication and drive state.
  struct Now {
    std::shared_ptr<GuoLu> g;
    std::map<std::string, ReadingQuality, std::less<>> quality;
    bool commLost = true;
    Clock::WallTime::rep answered = 0;
    bool stateKnown = false;
  };
  std::map<std::string, Now, std::less<>> boilers;
  for (const MbEntry& e : map->entries) {
    auto [it, fresh] = boilers.try_emplace(e.gl);
    Now& b = it->second;
    // The boiler is queried at its first entry and the result shared by the rest. If the code is
    // not found, the defaults stay: communication 0, age 65535, no good readings.
    if (fresh) {
      b.g = targets_.boilers.GetGuoLuByCode(e.gl);
      if (b.g) {
        for (const ReadingState& r : b.g->ReadingStates(now)) b.quality[r.name] = r.quality;
        b.commLost = b.g->CommLost(now);
        b.answered = b.g->lastAnswer.load();
        b.stateKnown = b.g->StateKnown(now);
      }
    }
    const std::shared_ptr<GuoLu>& g = b.g;
    const auto& quality = b.quality;
    const bool commLost = b.commLost;
    const Clock::WallTime::rep answered = b.answered;
    const bool stateKnown = b.stateKnown;
    const uint16_t a = e.address;
    switch (e.what) {
      case MbWhat::kComm:
        // "Never answered" is tested first, because commLost alone would report such a board as
        // lost instead of unknown.
        image_->tab_input_registers[a] = answered == 0 ? 0 : commLost ? 2 : 1;
        break;
      case MbWhat::kAge: {
        // 65535 means never answered and is also the cap, so 90000 seconds reads 65535 too. A wall
        // clock set back would give a negative age, which becomes 0. Fractions are dropped: 12.9
        // reads 12.
        uint16_t age = 65535;
        if (answered != 0) {
          const double s = std::chrono::duration<double>(
                               now - Clock::WallTime(Clock::WallTime::duration(answered)))
                               .count();
          age = s < 0 ? 0 : s >= 65535 ? 65535 : static_cast<uint16_t>(s);
        }
        image_->tab_input_registers[a] = age;
        break;
      }
      case MbWhat::kCommGood:
        image_->tab_input_bits[a] = answered != 0 && !commLost;
        break;
      case MbWhat::kQuality: {
        auto q = quality.find(e.key);
        image_->tab_input_bits[a] = q != quality.end() && q->second == ReadingQuality::kGood;
        break;
      }
      case MbWhat::kReading: {
        auto q = quality.find(e.key);
        const bool good = q != quality.end() && q->second == ReadingQuality::kGood;
        // The value is fetched just when its quality is good, so a stale one goes out as "no
        // value", not as a plausible number.
        std::optional<RtdValue> v = good ? services_.rtd.Get(e.key) : std::nullopt;
        const bool number = v && std::holds_alternative<int32_t>(*v);
        const int32_t raw = number ? std::get<int32_t>(*v) : 0;
        if (e.type == MbType::kInt16) {
          // Out-of-range values become the marker instead of wrapping: 40000 is sent as 0x8000,
          // while -5 is sent as 0xFFFB.
          image_->tab_input_registers[a] =
              static_cast<uint16_t>(number && raw > kNoValue && raw <= INT16_MAX ? raw : kNoValue);
        } else {
          const double scale = e.scale;  // the label's: the float is in engineering units
          // Raw 853 with scale 0.1 gives 85.3. A missing value is NaN, as 0 could be a real
          // reading.
          const float f = number ? static_cast<float>(raw * scale) : std::numeric_limits<float>::quiet_NaN();
          SetFloat(f, map->order, &image_->tab_input_registers[a]);
        }
        break;
      }
      case MbWhat::kRunning:
      case MbWhat::kAlarm:
      case MbWhat::kStopped:
      case MbWhat::kKnown:
      case MbWhat::kSdpl:
      case MbWhat::kSxpl:
      case MbWhat::kXxpl:
      case MbWhat::kRun: {
        std::shared_ptr<Bpq> b = g ? g->GetBpq(e.sbdm) : nullptr;
        // Running and alarm read 0 while the state is unknown, so a client needs the kKnown bit to
        // tell a stopped drive from one not heard of. The stopped-by-command bit and the
        // frequencies do not depend on it.
        const bool known = b && stateKnown;
        // Limits to what a register holds: -1 becomes 0 and 70000 becomes 65535, where a plain
        // cast would wrap. A frequency that is not set reads 0 as well.
        auto reg = [](int32_t v) { return static_cast<uint16_t>(std::clamp<int32_t>(v, 0, 65535)); };
        switch (e.what) {
          case MbWhat::kRunning: image_->tab_input_bits[a] = known && b->yxztw_running; break;
          case MbWhat::kAlarm: image_->tab_input_bits[a] = known && b->yxztw_warnning; break;
          case MbWhat::kStopped: image_->tab_input_bits[a] = b && b->anzt_stopped; break;
          case MbWhat::kKnown: image_->tab_input_bits[a] = known; break;
          case MbWhat::kRun: image_->tab_bits[a] = known && b->yxztw_running; break;
          case MbWhat::kSdpl: image_->tab_registers[a] = b && b->sdplSet ? reg(b->sdpl) : 0; break;
          case MbWhat::kSxpl: image_->tab_registers[a] = b && b->sxplSet ? reg(b->sxpl) : 0; break;
          case MbWhat::kXxpl: image_->tab_registers[a] = b && b->xxplSet ? reg(b->xxpl) : 0; break;
          default: break;
        }
        break;
      }
    }
  }
}

// Loads the counters one by one while the threads go on, so the figures of one text may be
// slightly apart.
std::string ModbusFace::MetricsText() const {
  std::string out;
  auto family = [&](const char* name, const char* type, const char* help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  family("torvane_modbus_listening", "gauge", "1 while the Modbus TCP face listens.");
  out += fmt::format("torvane_modbus_listening {}\n", listening_ ? 1 : 0);
  family("torvane_modbus_clients", "gauge", "Modbus TCP clients connected now.");
  out += fmt::format("torvane_modbus_clients {}\n", clients_.load());
  family("torvane_modbus_connections_total", "counter",
         "Modbus TCP connections accepted, and closed by the face by reason.");
  out += fmt::format("torvane_modbus_connections_total{{event=\"accepted\"}} {}\n", accepted_.load());
  out += fmt::format("torvane_modbus_connections_total{{event=\"idle_closed\"}} {}\n", idleClosed_.load());
  // Covers clients that hung up as well as connections closed for a broken frame or a failed
  // reply.
  out += fmt::format("torvane_modbus_connections_total{{event=\"ended\"}} {}\n", brokenClosed_.load());
  out += fmt::format("torvane_modbus_connections_total{{event=\"evicted\"}} {}\n", evicted_.load());
  family("torvane_modbus_requests_total", "counter", "Modbus TCP requests by function code.");
  for (size_t fc = 0; fc < requests_.size(); ++fc) {
    const uint64_t n = requests_[fc].load();
    // The usual functions are listed even at 0, so their series exist from the start; others
    // appear once a client has used them.
    const bool usual = fc == 1 || fc == 2 || fc == 3 || fc == 4 || fc == 5 || fc == 6 || fc == 15 || fc == 16;
    if (n || usual) out += fmt::format("torvane_modbus_requests_total{{function=\"{:02}\"}} {}\n", fc, n);
  }
  family("torvane_modbus_exceptions_total", "counter", "Modbus TCP exception replies by code.");
  for (size_t code = 1; code < exceptions_.size(); ++code) {
    const uint64_t n = exceptions_[code].load();
    if (n || code <= 4) out += fmt::format("torvane_modbus_exceptions_total{{code=\"{:02}\"}} {}\n", code, n);
  }
  family("torvane_modbus_writes_total", "counter", "Modbus TCP write requests by result.");
  out += fmt::format("torvane_modbus_writes_total{{result=\"done\"}} {}\n", writesDone_.load());
  // Adds up writes turned down by CheckWrite and those whose command was not accepted. One
  // answered "busy" shows among the exceptions instead.
  out += fmt::format("torvane_modbus_writes_total{{result=\"refused\"}} {}\n", writesRefused_.load());
  return out;
}

std::string ModbusFace::LinkJson() const {
  std::string failure;
  {
    // Copied under the lock, since Listen may be setting the text; the formatting then runs
    // without it.
    MutexLock lock(failureMu_);
    failure = failure_;
  }
  std::string escaped;
  for (char ch : failure) {
    // Quotes and backslashes are escaped and control characters dropped. The unsigned cast matters
    // for the Chinese text: its UTF-8 bytes are 0x80 and above and could otherwise compare as
    // negative and be lost.
    if (ch == '"' || ch == '\\') escaped += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) continue;
    escaped += ch;
  }
  return fmt::format(R"({{"configured":true,"listening":{},"listen":"{}","clients":{},"failure":"{}"}})",
                     listening_.load(), settings_.listen, clients_.load(), escaped);
}

}  // namespace torvane
