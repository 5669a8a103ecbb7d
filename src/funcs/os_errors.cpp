/*
 * Swaps known English error phrases inside a longer text for Chinese ones, leaving the words
 * around them alone. Both public functions walk the same constant table in order and search
 * through FindNoCase, so a new table row serves translation and detection alike.
 */
#include "funcs/os_errors.h"

#include <cctype>

namespace torvane {

namespace {

struct OsPhrase {
  std::string_view english;
  std::string_view chinese;
};

// Longer phrases first: "Connection timed out" before "timed out".
constexpr OsPhrase kPhrases[] = {
    {"No such file or directory", "文件或设备不存在"},
    {"The system cannot find the file specified.", "文件或设备不存在"},
    {"The system cannot find the file specified", "文件或设备不存在"},
    {"The system cannot find the path specified.", "路径不存在"},
    {"The system cannot find the path specified", "路径不存在"},
    {"No such device", "设备不存在"},
    {"Permission denied", "没有访问权限"},
    {"Operation not permitted", "没有访问权限"},
    {"Access is denied.", "没有访问权限"},
    {"Access is denied", "没有访问权限"},
    {"Read-only file system", "磁盘只读"},
    {"No space left on device", "磁盘已满"},
    {"There is not enough space on the disk.", "磁盘已满"},
    {"There is not enough space on the disk", "磁盘已满"},
    {"Disk quota exceeded", "磁盘配额已满"},
    {"No connection could be made because the target machine actively refused it.", "连接被拒绝"},
    {"Connection refused", "连接被拒绝"},
    {"Connection reset by peer", "连接被对方断开"},
    {"Connection timed out", "连接超时"},
    {"The semaphore timeout period has expired.", "超时"},
    {"Operation timed out", "超时"},
    {"timed out", "超时"},
    {"Device or resource busy", "设备被占用"},
    {"The process cannot access the file because it is being used by another process.", "文件被其他程序占用"},
    {"Network is unreachable", "网络不可达"},
    {"No route to host", "无法到达主机"},
};

// Compares byte by byte, folding case on the fly, and returns the first match at or after `from`;
// a `from` too near the end gives npos.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           std::tolower(static_cast<unsigned char>(hay[i + k])) ==
               std::tolower(static_cast<unsigned char>(needle[k]))) {
      ++k;
    }
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Each row gets a full pass over the result of the rows before it, so a row ending in a full stop
// must precede its twin without one, or the stop stays behind.
std::string TranslateOsErrors(std::string_view text) {
  std::string out(text);
  for (const OsPhrase& p : kPhrases) {
    for (size_t at = FindNoCase(out, p.english, 0); at != std::string::npos;
         at = FindNoCase(out, p.english, at + p.chinese.size())) {
      out.replace(at, p.english.size(), p.chinese);
    }
  }
  return out;
}

// Finds only the English wording, so text already translated gives false.
bool HasOsError(std::string_view text) {
  for (const OsPhrase& p : kPhrases) {
    if (FindNoCase(text, p.english, 0) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace torvane
