// The drive-control log (pl.csv): one record per accepted drive command, from
// HTTP and from Redis alike. The HTTP handlers' save_bpqkz_log writes through
// this, and so do the Redis commands, which sit below the HTTP layer.
#pragma once

#include <string>
#include <vector>

namespace torvane {

// Appends "YYYY-MM-DD hh:mm:ss,<gldm>,<sbdm>,<infos joined by ,>" to `file`.
// A field holding a comma, a quote or a line break is quoted, so no text from
// a request can forge a record; a torn last line left by a crash is cut off
// first, so it is never completed into a record. True when the record is in
// the file; false when the file cannot be written: the record is then held
// and appended, in order, as soon as it can (HeldAppender), and the caller
// tells the requester (kBpqkzNotSaved).
bool AppendDriveRecord(const std::string& file, const std::string& gldm, const std::string& sbdm,
                       const std::vector<std::string>& infos);

// The reply line of a drive command whose record could not be saved yet.
inline constexpr const char* kBpqkzNotSaved = "记录未保存：频率文件不可写，将在可写时补存";

}  // namespace torvane
