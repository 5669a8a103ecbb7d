// What the HTTP routes work on, for a test or a fuzz target: fresh services
// (quiet logs), a boiler list (empty until the test fills it and calls
// MarkReady), an event log and the snapshot files in the rig's folder, the
// pending set frequencies and a weather store.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gl/guolu.h"
#include "httpd/http_server.h"
#include "support/services_rig.h"
#include "tqyb/tqyb.h"
#include "updata/alarms.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/history.h"
#include "updata/remote_cmd.h"

namespace torvane::testing {

struct HttpRig {
  explicit HttpRig(std::string folder)
      : dir(std::move(folder)),
        services(dir, ServicesRig::kQuiet),
        events(dir, &services.clock, services.err),
        driveLog(dir + "/pl.csv", services.clock, services.err) {}

  void MarkReady() { roster.MarkReady(); }

  std::string dir;
  ServicesRig services;
  EventLog events;
  DriveLog driveLog;
  std::vector<std::shared_ptr<GuoLu>> boilers;
  GlRoster roster{boilers};
  CtrlTargets targets{roster, driveLog, events};
  SdplTable pending;
  WeatherStore weather;
  AlarmMonitor alarms{&events, &services.clock};
  HistoryStore history;
  LabelStore labels;
  HttpContext context{services.services, targets, pending, weather, alarms, history, labels, dir};
};

}  // namespace torvane::testing
