// The drive-control log (pl.csv): one record per accepted drive command, from
// HTTP, Redis and MQTT alike. The HTTP handlers' save_bpqkz_log writes through
// this, and so do the Redis and MQTT commands, which sit below the HTTP layer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "funcs/append_file.h"
#include "funcs/clock.h"
#include "funcs/log_writers.h"

namespace torvane {

class DriveLog {
 public:
  // Records go to `file`, stamped by `clock`; failures to `err`.
  // At most `limits` records (1000, 1 MiB by default) are held while the
  // file cannot be written.
  DriveLog(std::string file, Clock& clock, ErrLog& err,
           std::chrono::nanoseconds retry = std::chrono::seconds(10), HeldLimits limits = {});

  // Appends "YYYY-MM-DD hh:mm:ss,<gldm>,<sbdm>,<infos joined by ,>". A field
  // holding a comma, a quote or a line break is quoted, so no text from a
  // request can forge a record; a torn last line left by a crash is cut off
  // first, so it is never completed into a record. True when the record is
  // in the file; false when the file cannot be written: the record is then
  // held and appended, in order, as soon as it can (HeldAppender), and the
  // caller tells the requester (kBpqkzNotSaved).
  bool Append(const std::string& gldm, const std::string& sbdm,
              const std::vector<std::string>& infos);

  // Whether the record would be kept if it had to be held. A command whose
  // record could not be kept is refused before it is carried out
  // (kBpqkzCannotKeep): never carried out and then forgotten.
  bool CanKeep(const std::string& gldm, const std::string& sbdm,
               const std::vector<std::string>& infos);
  // At start: merges the side file of records held at the last stop into
  // the file (GuoLu::InitLoadSettingDat has replayed it after the file).
  void Recover() { held_.Recover(file_); }
  // At an orderly stop: see HeldAppender::Stop.
  void Stop(const WriteFn& console) { held_.Stop(console); }
  size_t Held() { return held_.Held(); }

  const std::string& file() const { return file_; }

 private:
  std::string Line(const std::string& gldm, const std::string& sbdm,
                   const std::vector<std::string>& infos) const;

  std::string file_;
  Clock& clock_;
  HeldAppender held_;
};

// The reply line of a drive command whose record could not be saved yet.
inline constexpr const char* kBpqkzNotSaved = "记录未保存：频率文件不可写，将在可写时补存";
// The refusal of a drive command whose record could not be kept.
inline constexpr const char* kBpqkzCannotKeep =
    "命令未执行：频率文件不可写且待补存记录已满，无法保留此记录";

}  // namespace torvane
