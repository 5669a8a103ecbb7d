// Master mode as a Windows service. `-service install` registers the program
// with the service control manager (automatic start, restarts after 10 s,
// 30 s and 60 s, the current folder as working folder) and its event source;
// the manager then starts it as `torvane.exe -service run <folder> <options>`.
// Run so, the master runs on a thread of its own while the service thread
// answers the manager: stop and shutdown end the process at once, which
// leaves every history file whole (each line is appended by one write).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/daemon.h"
#include "platform/service.h"

namespace torvane::platform {

namespace {

constexpr const wchar_t* kName = L"torvane";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\torvane";
constexpr DWORD kWaitMs = 20000;

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The system's text for an error code, one line.
std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n > 0 && buf ? std::wstring(buf, n) : L"";
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  std::string text = Utf8(w);
  return text.empty() ? "error " + std::to_string(code) : text;
}

int Say(int status, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), status == 0 ? stdout : stderr);
  std::fflush(status == 0 ? stdout : stderr);
  return status;
}

// The line for a failed call: the usual refusals by name, others by the
// system's text.
int Fail(const std::string& what, DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return Say(1, what + "失败: 需要管理员权限 (run as administrator)");
    case ERROR_SERVICE_EXISTS:
      return Say(1, what + "失败: 服务 torvane 已经安装 (already installed)");
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return Say(1, what + "失败: 服务 torvane 未安装 (not installed)");
    case ERROR_SERVICE_ALREADY_RUNNING:
      return Say(1, what + "失败: 服务 torvane 已在运行 (already running)");
    case ERROR_SERVICE_NOT_ACTIVE:
      return Say(1, what + "失败: 服务 torvane 未运行 (not running)");
    default:
      return Say(1, what + "失败: " + ErrorText(code));
  }
}

// A command-line word quoted the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

class Handle {
 public:
  explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseServiceHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

const char* StateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "已停止 (stopped)";
    case SERVICE_START_PENDING:
      return "正在启动 (start pending)";
    case SERVICE_STOP_PENDING:
      return "正在停止 (stop pending)";
    case SERVICE_RUNNING:
      return "运行中 (running)";
    default:
      return "其他状态 (other)";
  }
}

// Waits until the service is in `state`; false when it is not within the time.
bool WaitFor(SC_HANDLE svc, DWORD state, SERVICE_STATUS_PROCESS* st) {
  const ULONGLONG until = GetTickCount64() + kWaitMs;
  for (;;) {
    DWORD need = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(st),
                              sizeof *st, &need)) {
      return false;
    }
    if (st->dwCurrentState == state) return true;
    if (GetTickCount64() > until) return false;
    Sleep(200);
  }
}

std::wstring ExePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The source the entries are written under; their text is the one string
// each entry carries.
void RegisterEventSource() {
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                 sizeof types);
  RegCloseKey(key);
}

int Install(const std::vector<std::string>& options) {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) return Fail("安装", GetLastError());
  const std::wstring exe = ExePath();
  std::wstring dir(MAX_PATH, L'\0');
  dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
  std::wstring cmd = Quote(exe) + L" -service run " + Quote(dir);
  for (const std::string& o : options) cmd += L" " + Quote(Wide(o));
  Handle svc(CreateServiceW(scm.get(), kName, kName, SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                            cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return Fail("安装", GetLastError());

  std::wstring description = L"torvane 锅炉房 RS-485 主站: 轮询控制板, 实时数据, 变频器控制 (" +
                             dir + L")";
  SERVICE_DESCRIPTIONW desc{description.data()};
  ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc);
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000},
                          {SC_ACTION_RESTART, 30000},
                          {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 3600;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  RegisterEventSource();
  return Say(0, "服务已安装: torvane, 自动启动, 工作目录 " + Utf8(dir));
}

int Uninstall() {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail("卸载", GetLastError());
  Handle svc(OpenServiceW(scm.get(), kName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc) return Fail("卸载", GetLastError());
  SERVICE_STATUS_PROCESS st{};
  SERVICE_STATUS plain{};
  if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &plain)) WaitFor(svc.get(), SERVICE_STOPPED, &st);
  if (!DeleteService(svc.get())) return Fail("卸载", GetLastError());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  return Say(0, "服务已卸载: torvane");
}

int Start() {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail("启动", GetLastError());
  Handle svc(OpenServiceW(scm.get(), kName, SERVICE_START | SERVICE_QUERY_STATUS));
  if (!svc) return Fail("启动", GetLastError());
  if (!StartServiceW(svc.get(), 0, nullptr)) return Fail("启动", GetLastError());
  SERVICE_STATUS_PROCESS st{};
  if (!WaitFor(svc.get(), SERVICE_RUNNING, &st)) {
    return Say(1, std::string("启动失败: 服务 torvane ") + StateText(st.dwCurrentState));
  }
  return Say(0, "服务已启动: torvane, 进程 " + std::to_string(st.dwProcessId));
}

int Stop() {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail("停止", GetLastError());
  Handle svc(OpenServiceW(scm.get(), kName, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc) return Fail("停止", GetLastError());
  SERVICE_STATUS plain{};
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &plain)) {
    return Fail("停止", GetLastError());
  }
  SERVICE_STATUS_PROCESS st{};
  if (!WaitFor(svc.get(), SERVICE_STOPPED, &st)) {
    return Say(1, std::string("停止失败: 服务 torvane ") + StateText(st.dwCurrentState));
  }
  return Say(0, "服务已停止: torvane");
}

// Asks the running service to read its configuration again; what came of it
// is in its console, error log and event log (and `POST /gl/reload` answers
// with it directly).
int Reload() {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail("重新加载", GetLastError());
  Handle svc(OpenServiceW(scm.get(), kName, SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS));
  if (!svc) return Fail("重新加载", GetLastError());
  SERVICE_STATUS plain{};
  if (!ControlService(svc.get(), SERVICE_CONTROL_PARAMCHANGE, &plain)) {
    return Fail("重新加载", GetLastError());
  }
  return Say(0, "已请求服务重新加载配置: torvane（结果见服务的日志和事件记录）");
}

int Status() {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail("查询", GetLastError());
  Handle svc(OpenServiceW(scm.get(), kName, SERVICE_QUERY_STATUS));
  if (!svc) return Fail("查询", GetLastError());
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                            sizeof st, &need)) {
    return Fail("查询", GetLastError());
  }
  std::string line = std::string("服务 torvane: ") + StateText(st.dwCurrentState);
  if (st.dwProcessId != 0) line += ", 进程 " + std::to_string(st.dwProcessId);
  return Say(0, line);
}

// The running service.
struct Running {
  std::atomic<bool> active{false};
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  HANDLE stop_event = nullptr;
  std::vector<std::string> options;
  MasterRunner run_master;
};
Running& Service() {
  static Running* r = new Running;  // lives until the process ends
  return *r;
}

void Report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
  // The control handler and a console event may both report.
  static std::atomic<DWORD> checkpoint{1};
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted =
      state == SERVICE_RUNNING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
          : 0;
  st.dwWin32ExitCode = exit_code;
  st.dwWaitHint = wait_hint;
  st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkpoint++;
  SetServiceStatus(Service().status_handle, &st);
}

void WriteEvent(WORD type, DWORD id, const std::string& text) {
  HANDLE source = RegisterEventSourceW(nullptr, kName);
  if (source == nullptr) return;
  const std::wstring w = Wide(text);
  const wchar_t* strings[1] = {w.c_str()};
  ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

std::function<void()>* beforeEnd = nullptr;  // set once at start, used until the end

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, NO_ERROR, 5000);
      SetEvent(Service().stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      // Read the configuration again (on a task of its own).
      RequestReload();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Running& r = Service();
  r.status_handle = RegisterServiceCtrlHandlerExW(kName, Control, nullptr);
  if (r.status_handle == nullptr) return;
  r.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_START_PENDING, NO_ERROR, 3000);
  r.active = true;
  std::thread([&r] { r.run_master(r.options); }).detach();
  Report(SERVICE_RUNNING);
  WriteEvent(EVENTLOG_INFORMATION_TYPE, 1, "torvane 服务已启动 (started)");
  WaitForSingleObject(r.stop_event, INFINITE);
  WriteEvent(EVENTLOG_INFORMATION_TYPE, 2, "torvane 服务已停止 (stopped)");
  // The history line being appended is finished and no other starts; the
  // logs write straight to their files; only the standard streams hold
  // anything back.
  if (beforeEnd != nullptr && *beforeEnd) (*beforeEnd)();
  std::fflush(stdout);
  std::fflush(stderr);
  Report(SERVICE_STOPPED);
  // The master's threads are never joined: the process ends here.
  ::ExitProcess(0);
}

int Run(const std::vector<std::string>& args, const MasterRunner& run_master) {
  if (args.size() < 2) return Say(1, "-service run: 缺少工作目录");
  if (!SetCurrentDirectoryW(Wide(args[1]).c_str())) {
    return Fail("工作目录 " + args[1] + " ", GetLastError());
  }
  Running& r = Service();
  r.options.assign(args.begin() + 2, args.end());
  r.run_master = run_master;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    // Not started by the service control manager.
    return Fail("-service run ", GetLastError());
  }
  return 0;
}

}  // namespace

int ServiceCommand(const std::vector<std::string>& args, const MasterRunner& run_master) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "install") return Install({args.begin() + 1, args.end()});
  if (args.size() > 1 && verb != "run") return Say(1, "-service " + verb + ": 多余的参数 " + args[1]);
  if (verb == "uninstall") return Uninstall();
  if (verb == "start") return Start();
  if (verb == "stop") return Stop();
  if (verb == "status") return Status();
  if (verb == "reload") return Reload();
  if (verb == "run") return Run(args, run_master);
  return Say(1, "-service: 未知命令 \"" + verb + "\" (install|uninstall|start|stop|status|reload)");
}

void SetBeforeServiceEnd(std::function<void()> fn) {
  beforeEnd = new std::function<void()>(std::move(fn));
}

bool RequestServiceStop() {
  Running& r = Service();
  if (!r.active || r.stop_event == nullptr) return false;
  Report(SERVICE_STOP_PENDING, NO_ERROR, 5000);
  SetEvent(r.stop_event);
  return true;
}

void NoteProcessEnd(int status) {
  Running& r = Service();
  if (!r.active || status == 0) return;
  // The manager sees the process end without a stop and restarts it.
  WriteEvent(EVENTLOG_ERROR_TYPE, 3,
             "torvane 服务异常结束 (fatal end), 退出状态 " + std::to_string(status));
}

}  // namespace torvane::platform
