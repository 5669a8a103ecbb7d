// Serial ports on Windows: \\.\COMn opened exclusively (no sharing), DCB 9600
// 8N1 without flow control and DTR on, and COMMTIMEOUTS that make ReadFile
// return as soon as the buffer is full or when the total timeout has passed.
#include <windows.h>

#include <vector>

#include <fmt/format.h>

#include "platform/serial_port.h"

#include "platform/serial_devices.h"

namespace torvane {

namespace {

std::string LastErrorText(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n > 0 && text ? std::string(text, n) : fmt::format("error {}", code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

class WindowsSerialPort : public SerialPort {
 public:
  WindowsSerialPort(HANDLE h, std::string device) : h_(h), device_(std::move(device)) {}
  ~WindowsSerialPort() override { Close(); }

  ErrorRef Write(const uint8_t* data, size_t size) override {
    if (h_ == INVALID_HANDLE_VALUE) return MakeError(device_ + ": port closed");
    size_t done = 0;
    while (done < size) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(size - done);
      if (!WriteFile(h_, data + done, chunk, &n, nullptr)) {
        return MakeError(fmt::format("write {}: {}", device_, LastErrorText(GetLastError())));
      }
      if (n == 0) return MakeError(fmt::format("write {}: timed out", device_));
      done += n;
    }
    return nullptr;
  }

  ErrorRef Read(uint8_t* buf, size_t size, size_t* got) override {
    *got = 0;
    if (h_ == INVALID_HANDLE_VALUE) return MakeError(device_ + ": port closed");
    DWORD n = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(size), &n, nullptr)) {
      return MakeError(fmt::format("read {}: {}", device_, LastErrorText(GetLastError())));
    }
    *got = n;
    return nullptr;
  }

  ErrorRef PurgeInput(std::vector<uint8_t>* discarded) override {
    if (h_ == INVALID_HANDLE_VALUE) return MakeError(device_ + ": port closed");
    // Take what the driver already holds (a read of no more than that returns
    // at once), to show what was discarded, then clear the receive side.
    COMSTAT st;
    DWORD errors = 0;
    if (ClearCommError(h_, &errors, &st) && st.cbInQue > 0) {
      std::vector<uint8_t> waiting(st.cbInQue);
      DWORD n = 0;
      if (ReadFile(h_, waiting.data(), static_cast<DWORD>(waiting.size()), &n, nullptr)) {
        discarded->insert(discarded->end(), waiting.begin(), waiting.begin() + n);
      }
    }
    if (!PurgeComm(h_, PURGE_RXCLEAR)) {
      return MakeError(fmt::format("purge {}: {}", device_, LastErrorText(GetLastError())));
    }
    return nullptr;
  }

  void Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
  std::string device_;
};

}  // namespace

std::string SerialDevicePath(const std::string& name) {
  if (std::optional<std::string> mapped = platform::MappedSerialDevice(name)) return *mapped;
  if (IsComPortName(name)) return "\\\\.\\" + name;
  return "";
}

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
  // No sharing: a second open of the port fails while this handle lives.
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A COM port is opened without sharing: access denied is another
    // program holding it.
    why = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PortProblem::kNotFound
          : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? PortProblem::kInUse
                                                                          : PortProblem::kOther;
    return MakeError(fmt::format("open {}: {}", cfg.name, LastErrorText(code)));
  }
  auto fail = [&](const char* what) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return MakeError(fmt::format("open {}: {}: {}", cfg.name, what, LastErrorText(code)));
  };

  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return fail("GetCommState");
  dcb.BaudRate = static_cast<DWORD>(cfg.baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(h, &dcb)) return fail("SetCommState");

  // Interval 0 and multiplier 0: ReadFile waits for the full buffer, at most
  // the constant. Writes have no timeout.
  COMMTIMEOUTS to;
  ZeroMemory(&to, sizeof to);
  // A zero timeout means "return at once with what has arrived".
  to.ReadIntervalTimeout = cfg.read_timeout.count() > 0 ? 0 : MAXDWORD;
  to.ReadTotalTimeoutMultiplier = 0;
  to.ReadTotalTimeoutConstant = static_cast<DWORD>(cfg.read_timeout.count());
  to.WriteTotalTimeoutMultiplier = 0;
  to.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(h, &to)) return fail("SetCommTimeouts");
  EscapeCommFunction(h, SETDTR);

  *port = std::make_unique<WindowsSerialPort>(h, device);
  why = PortProblem::kNone;
  return nullptr;
}

}  // namespace torvane
