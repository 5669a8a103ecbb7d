#include "main/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "funcs/append_file.h"
#include "funcs/clock.h"
#include "funcs/process_exit.h"
#include "gl/guolu.h"
#include "httpd/http_server.h"
#include "kzbSimulator/kzb_simulator.h"
#include "auth/accounts.h"
#include "auth/sessions.h"
#include "auth/settings.h"
#include "httpd/account_routes.h"
#include "main/accounts_cli.h"
#include "main/check.h"
#include "main/probe.h"
#include "main/reload.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "platform/daemon.h"
#include "platform/net.h"
#include "platform/serial_devices.h"
#include "platform/service.h"
#include "rdoReader/dat_hdr.h"
#include "rdoReader/rdo.h"
#include "tqyb/tqyb.h"
#include "tx485/logs.h"
#include "tx485/master_plant.h"
#include "tx485/rtd.h"
#include "tx485/services.h"
#include "tx485/tx485_server.h"
#include "updata/alarms.h"
#include "updata/auto_save.h"
#include "updata/drive_log.h"
#include "updata/event_console.h"
#include "updata/event_log.h"
#include "updata/history.h"
#include "updata/mqtt_link.h"
#include "updata/mqtt_settings.h"
#include "notify/notifier.h"
#include "notify/notify_settings.h"
#include "updata/redis_link.h"
#include "updata/redis_out.h"
#include "updata/redis_settings.h"
#include "updata/remote_cmd.h"
#include "updata/report.h"
#include "updata/retention.h"

namespace torvane {

bool startMode_version = false;
std::string startMode_KzbSimulatorArgs;
std::string startMode_hdr;
std::string rdoFile = "rdo.xlsx";
std::string startMode_485ServerArgs = "COM1:1,2";
std::string startMode_probe;
std::string startMode_user;
std::string startMode_token;
bool startMode_check = false;
bool startMode_json = false;
bool startMode_modbusMap = false;
std::string startMode_notifyTest;

std::string VersionText() {
  static const char* const kChanges[] = {
      "添加每个锅炉的输出功率、总输出能量:锅炉初始化时启动自动存储输出能量的保存",
      "固定读时间变长，",
      "bug:频率设定值未上报redis",
      "嵌入热电偶数据表",
      "0.7 添加数据对传功能:12,45#炉分别对传数据 http://ip/gl/rtd1245?gl=<gldm>",
      "485通讯日志按日滚动",
      ("0.6 添加通讯异常处理：主机端连续ini.common.txErrMaxTimes次485错误后显示数据断线，"
       "浏览器连续3次http异常显示断线"),
      "1,2#炉基本功能测试ok",
      "bug-只与1#通讯",
      "检测并清除串口干扰数据@190926",
      "调整日志",
  };
  std::string record = "版本变更记录：";
  for (const char* c : kChanges) {
    record += "\n\t";
    record += c;
  }
  return fmt::format("{} {}\n{}", kProductName, kVersion, record);
}

std::string StartBanner(const std::string& rfc3339_time) {
  return fmt::format("\n\n\n\n\n---start {}-v{}----------{}--\n", kProductName, kVersion,
                     rfc3339_time);
}

FlagSet& Options() {
  static FlagSet* flags = [] {
    auto* f = new FlagSet(kProductName);
    f->Var(
        "httpd", [](const std::string& v) { return httpd.Set(v); }, [] { return httpd.String(); },
        "启动HttpServer [127.0.0.1:80/gl]");
    f->String("start-kzb", &startMode_KzbSimulatorArgs,
              "以控制板模拟器模式启动<串口号:控制板地址>\n\t"
              "如以控制板模式启动，连接COM2口模拟1#控制板： --start-kzb=COM2:1");
    f->String("kzb-faults", &startMode_KzbFaults,
              "模拟器注入故障，用于测试主机，如 late=0.1@300ms,repeat=0.05,echo=0.05,\n\t"
              "before=0.05,after=0.05,truncate=0.05,flip=0.05,silent=0.05,down=200/40,seed=7,\n\t"
              "from=100 (从第100个请求开始注入)");
    f->Bool("kzb-crc", &startMode_KzbCrc,
            "模拟器的固定读回复第1字节重复功能码，末尾2字节为前21字节的CRC");
    f->Bool("v", &startMode_version, "查询版本号");
    f->String("rdo", &rdoFile, "K型热电偶分度表.xlsx文件");
    f->String("start-hdr", &startMode_hdr, "从【torvane.xlsx:固定读回复】中生成数据解析配置项");
    f->String("start-485", &startMode_485ServerArgs,
              "以485主机模式启动<串口号:连接的控制板地址列表>\n\t"
              "如以485主机模式启动，连接COM1口与1#,2#控制板通讯： --start-485=COM1:1,2");
    f->Bool("check", &startMode_check,
            "检查配置：按主机模式读取torvane.ini和formular.ini，列出计划和问题后退出\n\t"
            "(不打开串口、Redis和HTTP；没有问题时退出码0，有问题时1)");
    f->Bool("json", &startMode_json, "与-check一起使用：以JSON输出");
    f->Bool("modbus-map", &startMode_modbusMap,
            "列出Modbus TCP点表后退出（CSV，UTF-8，按torvane.ini和formular.ini的[modbus]与锅炉定义生成）");
    f->String("notify-test", &startMode_notifyTest,
              "向通知通道<名称>（torvane.ini的[notify:名称]节）发送一条测试消息，显示通道的应答后退出\n\t"
              "（送达时退出码0，否则1），如 --notify-test=duty");
    f->String("probe", &startMode_probe,
              "探测总线<串口号[:地址范围]>：向每个地址发送连接检查，列出应答的控制板并各读一次0x40后退出\n\t"
              "如 --probe=COM3:1-32（默认地址1-32）");
    f->String("user", &startMode_user,
              "管理登录账户（保存在工作目录的users.ini）：add 用户名 -role 角色 | passwd 用户名 |\n\t"
              "role 用户名 -role 角色 | del 用户名 | list；角色 viewer、operator、engineer、admin");
    f->String("token", &startMode_token,
              "管理API令牌（Authorization: Bearer）：add 名称 -role 角色 | del 名称 | list");
    f->String("redis", &redis_addr, "redis地址及端口");
    f->Int("redis-db", &redis_db, "redis数据库号");
    f->String("redis-pass", &redis_pass, "redis连接密码");
    return f;
  }();
  return *flags;
}

void PrintOptionsUsage() {
  std::string usage = Options().Usage();
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  std::fflush(stderr);
}

namespace {

// The Redis settings of the process: option and [redis] keys.
RedisSettings ProcessRedisSettings() {
  RedisSettings s;
  s.addr = redis_addr;
  s.db = redis_db;
  s.password = redis_pass;
  return s;
}

// Step 10: the background tasks, started in this order without waiting
// for any of them. Each task is started here and nowhere else; each gets
// the process's instances it works on.
void StartBackgroundTasks(const Services& services, const CtrlTargets& targets,
                          const HttpContext& http) {
  std::thread([&http] { StartHttpServer(http, ini_file); }).detach();
  std::thread([&services] { StartTqyb(services, ini_file, appCfg.dir4Dat, weatherStore); }).detach();
  std::thread([&services, &targets] {
    ConnectRedis(services, ProcessRedisSettings(), StdoutWriter());
    RecvCmd_Redis(*rdsc.get(), StdoutWriter(), targets);
  }).detach();
  std::thread([&services] {
    SiteBoilers().WaitReady();
    AutoSaveOptions opts(services);
    opts.dir4Dat = appCfg.dir4Dat;
    AutoSaveDat(opts, glList);
  }).detach();
  std::thread([&services] {
    SiteBoilers().WaitReady();
    RunAlarmMonitor(SiteAlarms(), services, SiteBoilers(), SiteLabels(), std::chrono::seconds(1), {},
                    DiskWatch{appCfg.dir4Dat, appCfg.minFreeMB});
  }).detach();
  std::thread([&services] {
    RunRetention(RetentionFromIni(ini_file, nullptr), services, appCfg.dir4Log, appCfg.dir4Dat,
                 ErrLogPath(appCfg.dir4Log, startTime), StdoutWriter());
  }).detach();
}

// The Modbus TCP face (with [modbus]): its settings as read at start, its
// register map, and the face once it is built.
ModbusSettings siteModbusSettings;
ModbusMapStore siteModbusMap;
std::atomic<ModbusFace*> siteModbus{nullptr};

// The map of the boilers as they stand, with the labels in use.
std::shared_ptr<const ModbusMap> CurrentModbusMap() {
  std::vector<MapBoiler> boilers;
  for (const auto& g : SiteBoilers().Snapshot()) boilers.push_back(MapBoilerOf(*g));
  // Its problems are -check's, shown as warnings at start.
  return std::make_shared<const ModbusMap>(
      BuildModbusMap(boilers, *SiteLabels().Get(), siteModbusSettings, nullptr));
}

void KeepModbusMap(const Services& services) {
  if (!SaveLastMap(appCfg.dir4Dat, *siteModbusMap.Get())) {
    services.err.Printf("Modbus点表无法写入{}", LastMapPath(appCfg.dir4Dat));
  }
}

// A reload's changes to the map: the new one in place, each address that
// moved named.
std::vector<std::string> ReloadModbusMap(const Services& services) {
  if (!siteModbusSettings.enabled || !SiteBoilers().Ready()) return {};
  const std::shared_ptr<const ModbusMap> before = siteModbusMap.Get();
  siteModbusMap.Set(CurrentModbusMap());
  KeepModbusMap(services);
  std::vector<std::string> out;
  for (const std::string& m : MapMoves(*before, *siteModbusMap.Get())) out.push_back("[modbus] 地址改变: " + m);
  return out;
}

// The face, once the boilers are built: it listens (again every 10 s while
// the address cannot be bound: the rest of the service runs meanwhile) and
// serves on threads of its own.
void StartModbusFace(const Services& services, const CtrlTargets& targets) {
  if (!siteModbusSettings.enabled) return;
  std::thread([&services, &targets] {
    SiteBoilers().WaitReady();
    siteModbusMap.Set(CurrentModbusMap());
    KeepModbusMap(services);
    static ModbusFace face(siteModbusSettings, services, targets, siteModbusMap, StdoutWriter());
    siteModbus = &face;
    bool said = false;
    for (std::string why; !(why = face.Listen()).empty();) {
      if (!said) {
        const std::string line =
            fmt::format("Modbus TCP无法监听[{}]: {}；每10秒重试，其余服务照常", siteModbusSettings.listen, why);
        StdoutWriter()(fmt::format("{} {}\n", FormatRfc3339(Clock::Real()->Now()), line));
        services.err.Printf("{}", line);
        said = true;
      }
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    StdoutWriter()(fmt::format("{} Modbus TCP 监听 {} (unit {}, {} 点)\n", FormatRfc3339(Clock::Real()->Now()),
                               siteModbusSettings.listen, siteModbusSettings.unit,
                               siteModbusMap.Get()->entries.size()));
    face.Start();
  }).detach();
}

// Tells the service manager that master mode is ready once the boiler list
// is built, then pings its watchdog while the polling loop itself completes
// passes and exchanges: a loop stuck in one exchange, one scan or one write
// stops the pings and the manager restarts the service, whatever commands
// still use the bus. Runs on a task of its own; the polling thread never
// waits on it.
void StartServiceNotifier() {
  std::thread([] {
    SiteBoilers().WaitReady();
    platform::NotifyServiceManager("READY=1");
    const auto interval = platform::WatchdogInterval();
    if (interval.count() <= 0 || !wk485) return;
    uint64_t seen = wk485->PollingProgress();
    for (;;) {
      std::this_thread::sleep_for(interval / 2);
      const uint64_t now = wk485->PollingProgress();
      if (now != seen) platform::NotifyServiceManager("WATCHDOG=1");
      seen = now;
    }
  }).detach();
}

// What the orderly stop winds down, once master mode has made it.
std::atomic<DriveLog*> stopDriveLog{nullptr};
std::atomic<EventLog*> stopEvents{nullptr};
// The door of every command that may reach the bus.
CommandGate commandGate;
// How long the stop waits for the commands already under way (one exchange
// and its records take well under a second).
constexpr std::chrono::seconds kStopCommandWait{5};

// The one orderly stop of master mode, for SIGTERM, SIGINT, Ctrl-C, the
// console's close and shutdown events and the Windows service stop: polling
// stops between two exchanges, new commands are refused and those under way
// finish, each boiler's energy total is written, the
// records held in memory are appended (or put in their side files), the MQTT
// link publishes "offline" and writes its queue through, the append under
// way finishes and no other starts, and the console is written out. It does
// not end the process. A second call, from
// any thread, waits until the first has finished and then returns.
void OrderlyStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::NotifyServiceManager("STOPPING=1");
    if (wk485) wk485->StopPolling();
    // No new command reaches the bus; those under way finish and are
    // recorded before the logs stop.
    if (!commandGate.Close(kStopCommandWait)) {
      StdoutWriter()(fmt::format("{} 停止时仍有命令未完成（等待 {} 秒）\n",
                                 FormatRfc3339(Clock::Real()->Now()), kStopCommandWait.count()));
    }
    // Polling has stopped: each boiler's energy total is final and written
    // once more, or the minutes since its last record would be lost.
    if (SiteBoilers().Ready()) {
      const auto boilers = SiteBoilers().Snapshot();
      for (const auto& g : boilers) g->AskSaverToStop();  // each ends within its next slice
      for (const auto& g : boilers) g->StopSaver();
    }
    const WriteFn console = StdoutWriter();
    if (DriveLog* d = stopDriveLog.load()) d->Stop(console);
    if (EventLog* e = stopEvents.load()) e->Stop(console);
    StopMqttLink();
    StopAppends();
    console(fmt::format("{} 收到停止请求，退出\n", FormatRfc3339(Clock::Real()->Now())));
    // Not fflush(stdout): the console's writer may be stuck in a write to a
    // console nobody reads, holding the stream.
    FlushConsole(std::chrono::seconds(2));
    std::fflush(stderr);
  });
}

// A stop request of the console or the system. Run as a Windows service, the
// service's own stop path runs the orderly stop, reports the service stopped
// and ends the process; here the request only waits for that.
[[noreturn]] void StopMasterMode() {
  if (platform::RequestServiceStop()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  OrderlyStop();
  std::_Exit(0);
}

// The reload of master mode, once it is built (null before).
std::atomic<ConfigReloader*> siteReloader{nullptr};

// A reload asked for by the system (platform::OnReloadRequest, with the
// platform's name for who asked): its outcome goes to the console, the event
// log and, when refused, the error log.
void ReloadRequested(const char* source) {
  ConfigReloader* r = siteReloader.load();
  if (r == nullptr) {
    StdoutWriter()(fmt::format("{} 重新加载配置 {}: 服务仍在启动，未重新加载\n",
                               FormatRfc3339(Clock::Real()->Now()), source));
    return;
  }
  r->Reload(source);
}

// The process's plant for the start of master mode: the Redis client, the
// boilers in the process's list glList (made from `context`), the process's
// thermocouple table rdoVa.
class ProcessPlant final : public MasterPlant {
 public:
  explicit ProcessPlant(GlContext context) : context_(std::move(context)) {}

  void ConnectMirror() override {
    ConnectRedis(context_.services, ProcessRedisSettings(), StdoutWriter());
  }

  std::vector<Polled*> BuildBoilers(const std::vector<uint8_t>& addrs) override {
    context_.energyStepLimit = EnergyStepLimit(addrs.size());
    std::vector<Polled*> boards;
    for (uint8_t a : addrs) {
      auto gl = std::make_shared<GuoLu>(a, context_);
      gl->Init();
      boards.push_back(gl.get());
      glList.push_back(std::move(gl));
    }
    SiteBoilers().MarkReady();
    return boards;
  }

  // A boiler a reload adds, built and initialised as at start, reading `ini`.
  std::shared_ptr<GuoLu> MakeBoiler(uint8_t addr, const IniFile& ini) {
    auto gl = std::make_shared<GuoLu>(addr, context_.WithIni(ini));
    gl->Init();
    return gl;
  }

  void LoadThermocouples() override {
    loadRdoCsv_str(RdoTableText(), rdoVa, context_.services.err, context_.services.debug);
  }

 private:
  GlContext context_;
};

[[noreturn]] void RunMasterMode() {
  // A client or peer that goes away mid-write must never end the service.
  platform::InitSockets();
  // Before any other thread starts: the stop signals go to one task only.
  platform::OnStopRequest([] { StopMasterMode(); });
  platform::OnReloadRequest([](const char* source) { ReloadRequested(source); });
  // The polling thread writes to the console: a console nobody reads must
  // lose text, never stop polling (nor the start).
  QueueStdout();
  StdoutWriter()(StartBanner(FormatRfc3339(Clock::Real()->Now())));

  appCfg = InitLoadIniConfig(logDebug, RedisTarget{redis_addr, redis_db, redis_pass});
  platform::SetSerialDeviceMap(appCfg.serialDevices);
  // [mqtt] is checked before anything runs: a link configured wrong is a
  // start that fails, not a site that silently stops reporting.
  std::vector<std::string> mqttProblems;
  const MqttSettings mqtt = MqttSettingsFromIni(ini_file, &mqttProblems);
  if (!mqttProblems.empty()) {
    for (const std::string& p : mqttProblems) StdoutWriter()("启动失败：" + p + "\n");
    std::fflush(stdout);
    ExitProcess(1);
  }
  // So are the notification channels: alarms that reach nobody are found now.
  std::vector<std::string> notifyProblems;
  NotifySettings notifySettings = NotifySettingsFromIni(ini_file, &notifyProblems);
  if (!notifyProblems.empty()) {
    for (const std::string& p : notifyProblems) std::fprintf(stdout, "启动失败：%s\n", p.c_str());
    std::fflush(stdout);
    ExitProcess(1);
  }
  std::vector<std::string> modbusProblems;
  siteModbusSettings = ModbusSettingsFromIni(ini_file, &modbusProblems);
  if (!modbusProblems.empty()) {
    for (const std::string& p : modbusProblems) StdoutWriter()("启动失败：[modbus] " + p + "\n");
    std::fflush(stdout);
    ExitProcess(1);
  }
  static std::function<std::vector<std::string>()> logProblems =
      InitLogs(appCfg.dir4Log, startTime, logTx, logErr, logDebug, StdoutWriter());
  logDebug.Printf("{}", StartBanner(FormatRfc3339(Clock::Real()->Now())));
  // What -check would say, for a site that never runs it: warnings only.
  for (const CheckProblem& p : ConfigProblems(startMode_485ServerArgs)) {
    const std::string line = "配置警告: " + ProblemText(p);
    StdoutWriter()(line + "\n");
    logErr.Printf("{}", line);
  }

  // The bus master exists before any task can reach the bus; its port is
  // named once the start-485 setting has been read.
  wk485 = std::make_unique<Tx485Server>(SerialConfig{"", 9600, std::chrono::milliseconds(40)},
                                        logTx, Clock::Real(), logDebug);
  // The process's instances, in one object each kind of task takes; they
  // live as long as the process.
  static const Services services{*Clock::Real(), logTx, logErr, logDebug, gl_rtds, *wk485,
                                 redisOut()};
  static DriveLog driveLog(appCfg.file_pl, *Clock::Real(), logErr);
  // Records a stop kept in the side file are replayed by the boilers after
  // pl.csv, and belong in it again from now on.
  driveLog.Recover();
  // So do the event lines of any month a stop kept in a side file.
  SiteEvents().Recover();
  stopDriveLog = &driveLog;
  stopEvents = &SiteEvents();
  static const CtrlTargets targets{SiteBoilers(), driveLog, SiteEvents(), &commandGate};
  // Before polling begins, so that the first reading is already watched.
  MqttLink* mqttLink =
      StartMqttLink(mqtt, services, appCfg.dir4Dat, targets, kVersion, startTime, &SiteLabels());
  // Notifications: each channel's queue and sender, told of every alarm
  // change by the monitor (the channels' threads run before polling starts).
  static Notifier* notifier = nullptr;
  if (!notifySettings.channels.empty()) {
    static Notifier site(
        std::move(notifySettings), appCfg.dir4Dat, *Clock::Real(),
        [](const std::string& channel, const std::string& action, const std::string& text) {
          StdoutWriter()(fmt::format("通知 [{}] {}\n", channel, text));
          SiteEvents().Append({FormatRfc3339(Clock::Real()->Now()), "notify", "", channel, action, "", text});
        });
    notifier = &site;
    for (const ChannelSettings& c : notifier->settings().channels) {
      StdoutWriter()("通知通道 " + c.Describe() + "\n");
    }
    SiteAlarms().SetNoteSink([](const AlarmNote& n) { notifier->OnNote(n); });
    notifier->Start();
  }
  // Commands and alarms on the console too, then on to the link.
  static EventConsole eventConsole(StdoutWriter(), mqttLink);
  SiteEvents().SetWatcher(&eventConsole);
  // Reloads read both files again and change what can change live (built
  // below, once the plant is).
  const auto reloadFor = [](const std::string& source) {
    ConfigReloader* reloader = siteReloader.load();
    if (reloader == nullptr) {
      return HttpReloadReply{503, "服务仍在启动，未重新加载 / the service is still starting\n",
                             R"({"outcome":"not-ready","failure":"starting"})"};
    }
    const ReloadResult r = reloader->Reload(source);
    return HttpReloadReply{r.HttpStatus(), r.Text(), r.Json()};
  };
  // Accounts, sessions and tokens: users.ini beside the INI files, read
  // again when it changes.
  static AccountStore accounts{std::string(kAccountsFile), Clock::Real()};
  if (ErrorRef err = accounts.Load()) StdoutWriter()(fmt::format("配置警告: {}\n", err));
  static SessionTable sessions(accounts, Clock::Real(), SessionSettingsFromIni(ini_file, nullptr));
  static AccessControl access(accounts, sessions);
  access.Configure(AccessSettingsFromIni(ini_file, nullptr));
  if (!accounts.Enabled()) StdoutWriter()(std::string(kNoLoginNotice) + "\n");
  static const HttpContext http{services,      targets,       changed_pl,   weatherStore,
                                SiteAlarms(),  SiteHistory(), SiteLabels(), appCfg.dir4Dat,
                                &redisOut(),   &rdsc,         mqttLink,     kVersion,
                                ShiftsFromIni(ini_file, nullptr), reloadFor, logProblems, &access,
                                siteModbusSettings.enabled
                                    ? std::function<std::string()>([] { return siteModbusMap.Get()->Csv(); })
                                    : nullptr,
                                siteModbusSettings.enabled ? std::function<std::string()>([] {
                                  ModbusFace* f = siteModbus.load();
                                  return f ? f->MetricsText() : std::string();
                                })
                                                           : nullptr,
                                siteModbusSettings.enabled ? std::function<std::string()>([] {
                                  ModbusFace* f = siteModbus.load();
                                  return f ? f->LinkJson()
                                           : fmt::format(R"({{"configured":true,"listening":false,"listen":"{}","clients":0,"failure":""}})",
                                                         siteModbusSettings.listen);
                                })
                                                           : nullptr,
                                notifier ? std::function<std::string()>([] { return notifier->Json(); }) : nullptr,
                                notifier ? std::function<std::string()>([] { return notifier->MetricsText(); })
                                         : nullptr,
                                notifier ? std::function<std::pair<int, std::string>(const std::string&,
                                                                                     const std::string&)>(
                                               [](const std::string& name, const std::string& actor) {
                                                 if (notifier->settings().Find(name) == nullptr) {
                                                   return std::pair<int, std::string>(
                                                       404, "没有这个通知通道 / no such channel: " + name);
                                                 }
                                                 const SendResult r = notifier->Test(name);
                                                 SiteEvents().Append({FormatRfc3339(Clock::Real()->Now()), "notify",
                                                                      actor, name, "test", "", r.text});
                                                 return std::pair<int, std::string>(
                                                     r.answer == Answer::kOk ? 200 : 502,
                                                     (r.answer == Answer::kOk ? "已送达：" : "未送达：") + r.text);
                                               })
                                         : nullptr};
  // The context every boiler is made with.
  GlContext context(services, ini_file, changed_pl, sjxzFormular, rdoVa, gl_rtds_errtimes);
  context.watcher = mqttLink;  // none when no link was started
  context.dirData = appCfg.dir4Dat;
  context.filePl = appCfg.file_pl;
  context.txErrMaxTimes = appCfg.txErrMaxTimes;
  static ProcessPlant plant(std::move(context));
  static ConfigReloader reloader(
      ReloadTargets{services, SiteBoilers(), sjxzFormular, SiteLabels(), &SiteEvents(), StdoutWriter(),
                    startMode_485ServerArgs,
                    [](uint8_t addr, const IniFile& ini) { return plant.MakeBoiler(addr, ini); },
                    [](const IniFile& ini) {
                      sessions.Configure(SessionSettingsFromIni(ini, nullptr));
                      AccessSettings a = access.Settings();
                      a.readWithoutLogin = AccessSettingsFromIni(ini, nullptr).readWithoutLogin;
                      access.Configure(std::move(a));
                    },
                    [] { return ReloadModbusMap(services); }},
      ini_file);
  siteReloader = &reloader;
  StartBackgroundTasks(services, targets, http);
  StartModbusFace(services, targets);
  StartServiceNotifier();
  StartTx485Server(startMode_485ServerArgs, ini_file, services, plant);
}

// Master mode under the service control manager, with the options stored at
// install.
void RunMasterModeWith(const std::vector<std::string>& options) {
  std::string error;
  if (Options().Parse(options, &error) != FlagSet::Result::kOk) {
    std::fprintf(stderr, "%s\n", error.c_str());
    ExitProcess(2);
  }
  RunMasterMode();
}

}  // namespace

int RunMain(int argc, char** argv) {
  exePath = argc > 0 ? argv[0] : kProductName;
  SetUsagePrinter(PrintOptionsUsage);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // -service <verb> comes before the options: it installs or controls the
  // Windows service, which runs master mode with the options given at
  // install.
  if (!args.empty() && (args[0] == "-service" || args[0] == "--service")) {
    // The options a service is installed with are checked now: a service
    // registered with a bad one would end at every start.
    if (args.size() > 1 && args[1] == "install") {
      std::string error;
      switch (Options().Parse({args.begin() + 2, args.end()}, &error)) {
        case FlagSet::Result::kOk:
          break;
        case FlagSet::Result::kHelp:
          std::fprintf(stderr, "-service install: -h 不是主站选项\n");
          return 1;
        case FlagSet::Result::kError:
          std::fprintf(stderr, "-service install: %s\n", error.c_str());
          return 1;
      }
    }
    platform::SetBeforeServiceEnd([] { OrderlyStop(); });
    return platform::ServiceCommand({args.begin() + 1, args.end()}, RunMasterModeWith);
  }

  FlagSet& flags = Options();
  std::string error;
  switch (flags.Parse(args, &error)) {
    case FlagSet::Result::kOk:
      break;
    case FlagSet::Result::kHelp:
      PrintOptionsUsage();
      return 2;
    case FlagSet::Result::kError:
      std::fprintf(stderr, "%s\n", error.c_str());
      PrintOptionsUsage();
      return 2;
  }

  if (startMode_version) {
    std::string text = VersionText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (!startMode_KzbSimulatorArgs.empty()) {
    StartKzbSimulator(startMode_KzbSimulatorArgs);
    return 0;
  }
  if (!startMode_hdr.empty()) {
    ParseDatHdr(startMode_hdr);
    return 0;
  }
  if (!startMode_user.empty()) return RunUserCommand(startMode_user, flags.Rest());
  if (!startMode_token.empty()) return RunTokenCommand(startMode_token, flags.Rest());
  if (startMode_check) return RunConfigCheck(startMode_485ServerArgs, startMode_json);
  if (startMode_modbusMap) return PrintModbusMap(startMode_485ServerArgs);
  if (!startMode_notifyTest.empty()) return RunNotifyTest(startMode_485ServerArgs, startMode_notifyTest);
  if (!startMode_probe.empty()) return RunBusProbe(startMode_probe);
  RunMasterMode();
}

}  // namespace torvane
