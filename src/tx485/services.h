// The services of master mode, in one object of references: the clock, the
// three logs, the real-time table, the bus and the table's mirror. main
// builds one from the process's instances (Clock::Real(), logTx, logErr,
// logDebug, gl_rtds, *wk485, redisOut()) and hands it to every type that
// needs any of them; a test builds its own from fresh instances.
#pragma once

namespace torvane {

class Clock;
class MyFileLog;
class ErrLog;
class DebugLog;
class Rtd;
class Tx485Server;
class RtdMirror;

struct Services {
  Clock& clock;
  MyFileLog& tx;      // the communication log
  ErrLog& err;        // the error log
  DebugLog& debug;    // the debug log
  Rtd& rtd;           // the real-time table
  Tx485Server& bus;   // every frame passes its SendAndRecv
  RtdMirror& mirror;  // where the table's values are mirrored
};

}  // namespace torvane
