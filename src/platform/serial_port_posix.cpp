// Serial ports on POSIX systems: a tty device in raw mode, driven with poll()
// against a monotonic deadline (VMIN = VTIME = 0; VTIME counts in tenths of a
// second and cannot express the 40 ms reply slices of the bus master).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/serial_port.h"

#include "platform/serial_devices.h"

namespace torvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  return std::strerror(err);
}

bool BaudConstant(int baud, speed_t* out) {
  static const struct {
    int baud;
    speed_t speed;
  } kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                 {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      *out = s.speed;
      return true;
    }
  }
  return false;
}

// Milliseconds left until `deadline`, rounded up so that poll() never wakes
// a fraction of a millisecond early; 0 once it has passed.
int MillisLeft(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

class PosixSerialPort : public SerialPort {
 public:
  PosixSerialPort(int fd, std::string device, const SerialConfig& cfg)
      : fd_(fd), device_(std::move(device)), cfg_(cfg) {}
  ~PosixSerialPort() override { Close(); }

  ErrorRef Write(const uint8_t* data, size_t size) override {
    if (fd_ < 0) return MakeError(device_ + ": port closed");
    // Ten bit times per byte (8N1) plus one second of slack.
    auto line_time =
        std::chrono::microseconds(size * 10 * 1000000 / (cfg_.baud > 0 ? cfg_.baud : 1));
    auto deadline = SteadyClock::now() + line_time + std::chrono::seconds(1);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return MakeError(fmt::format("write {}: {}", device_, ErrnoText(errno)));
      }
      // The output queue is full: wait until it takes bytes again.
      int wait = MillisLeft(deadline);
      if (wait == 0) return MakeError(fmt::format("write {}: timed out", device_));
      pollfd p{fd_, POLLOUT, 0};
      int rc = ::poll(&p, 1, wait);
      if (rc < 0 && errno != EINTR) {
        return MakeError(fmt::format("write {}: {}", device_, ErrnoText(errno)));
      }
      if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        return MakeError(fmt::format("write {}: hang-up", device_));
      }
    }
    return nullptr;
  }

  ErrorRef Read(uint8_t* buf, size_t size, size_t* got) override {
    *got = 0;
    if (fd_ < 0) return MakeError(device_ + ": port closed");
    auto deadline = SteadyClock::now() + cfg_.read_timeout;
    while (*got < size) {
      int wait = MillisLeft(deadline);
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, wait);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return MakeError(fmt::format("read {}: {}", device_, ErrnoText(errno)));
      }
      if (rc == 0) return nullptr;  // the timeout ended the read
      if (p.revents & POLLNVAL) return MakeError(fmt::format("read {}: invalid handle", device_));
      if (!(p.revents & POLLIN)) {
        // POLLHUP or POLLERR without data: the line is gone.
        return MakeError(fmt::format("read {}: hang-up", device_));
      }
      ssize_t n = ::read(fd_, buf + *got, size - *got);
      if (n > 0) {
        *got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        // Readable but end of file: the other end has hung up.
        return MakeError(fmt::format("read {}: hang-up", device_));
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait == 0) return nullptr;
        continue;
      }
      return MakeError(fmt::format("read {}: {}", device_, ErrnoText(errno)));
    }
    return nullptr;
  }

  ErrorRef PurgeInput(std::vector<uint8_t>* discarded) override {
    if (fd_ < 0) return MakeError(device_ + ": port closed");
    // Take what is already there, to show what was discarded, then let the
    // driver drop anything it still holds.
    for (;;) {
      uint8_t chunk[256];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        discarded->insert(discarded->end(), chunk, chunk + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN: nothing more waiting; EOF or EIO: the next read reports it
    }
    if (::tcflush(fd_, TCIFLUSH) != 0 && errno != ENOTTY && errno != EINVAL) {
      return MakeError(fmt::format("flush {}: {}", device_, ErrnoText(errno)));
    }
    return nullptr;
  }

  void Close() override {
    if (fd_ < 0) return;
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string device_;
  SerialConfig cfg_;
};

}  // namespace

std::string SerialDevicePath(const std::string& name) {
  if (std::optional<std::string> mapped = platform::MappedSerialDevice(name)) return *mapped;
  if (std::optional<int> n = ComPortNumber(name)) {
    std::string env = "TORVANE_" + name;
    if (const char* dev = std::getenv(env.c_str()); dev && *dev) return dev;
    return "/dev/ttyS" + std::to_string(*n - 1);
  }
  if (!name.empty() && name[0] == '/') return name;
  return "";
}

namespace {

PortProblem ProblemOf(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return PortProblem::kNotFound;
    case EBUSY:
    case EWOULDBLOCK:
      return PortProblem::kInUse;
    case EACCES:
    case EPERM:
      return PortProblem::kAccessDenied;
    default:
      return PortProblem::kOther;
  }
}

}  // namespace

ErrorRef OpenSerialPort(const SerialConfig& cfg, std::unique_ptr<SerialPort>* port,
                        PortProblem* problem) {
  port->reset();
  PortProblem ignored;
  PortProblem& why = problem ? *problem : ignored;
  why = PortProblem::kOther;
  std::string device = SerialDevicePath(cfg.name);
  if (device.empty()) {
    why = PortProblem::kNotFound;
    return MakeError(fmt::format("open {}: invalid port name", cfg.name));
  }
  speed_t speed;
  if (!BaudConstant(cfg.baud, &speed)) {
    return MakeError(fmt::format("open {}: unsupported baud rate {}", device, cfg.baud));
  }
  // Non-blocking, so that neither a missing carrier nor a busy line can stall
  // the open; never the controlling terminal of this process.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = ProblemOf(errno);
    return MakeError(fmt::format("open {}: {}", device, ErrnoText(errno)));
  }
  auto fail = [&](const char* what) {
    int err = errno;
    why = ProblemOf(err);
    ::close(fd);
    return MakeError(fmt::format("open {}: {}: {}", device, what, ErrnoText(err)));
  };

  if (!::isatty(fd)) {
    errno = ENOTTY;
    ErrorRef err = fail("not a serial port");
    why = PortProblem::kNotFound;
    return err;
  }
  // Exclusive use: TIOCEXCL keeps other opens out (except root's), the
  // advisory lock also keeps out a second torvane running as root.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      why = PortProblem::kInUse;
      return MakeError(fmt::format("open {}: port in use", device));
    }
    return fail("lock");
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return fail("TIOCEXCL");

  termios tio;
  if (::tcgetattr(fd, &tio) != 0) return fail("tcgetattr");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return fail("speed");
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");

  // DTR on. Pseudo-terminals have no modem lines and answer ENOTTY/EINVAL.
  int dtr = TIOCM_DTR;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) {
    return fail("DTR");
  }
  *port = std::make_unique<PosixSerialPort>(fd, device, cfg);
  why = PortProblem::kNone;
  return nullptr;
}

}  // namespace torvane
