// Surroundings for the fuzz targets that build boilers: the tests' boiler rig
// in a private data folder (removed at exit), with logs that discard, the
// fake clock moving 600 ms per monotonic reading, the rig's recording mirror
// and its bus on no port (every exchange fails at once).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/ini_file.h"
#include "funcs/clock.h"
#include "gl/guolu.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"
#include "support/gl_rig.h"

namespace torvane::fuzzing {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// The folder, made once per process.
struct Shared {
  std::string dir;

  Shared() {
    // In memory where there is such a folder: every input rewrites files.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    tmpl += "/torvane-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Get().dir, ec);
    });
  }
  static Shared& Get() {
    static Shared* shared = new Shared;
    return *shared;
  }
  std::string File(std::string_view name) const { return dir + "/" + std::string(name); }
};

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(),
                                                                 static_cast<long>(text.size()));
}

// A page folder <dir>/html for the static files, with a secret beside it
// that must never be served: in <dir> itself, in the sibling folder
// <dir>/html2 (same prefix) and behind a symbolic link from inside.
inline constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-PAGES";

inline std::string MakeSite() {
  namespace fs = std::filesystem;
  const std::string& dir = Shared::Get().dir;
  const std::string home = dir + "/html";
  if (fs::exists(home)) return home;
  fs::create_directories(home + "/sub/deeper");
  fs::create_directories(home + "/list");
  fs::create_directories(home + "/idx");
  fs::create_directories(dir + "/html2");
  WriteFile(dir + "/secret.txt", kSecret);
  WriteFile(dir + "/html2/secret.txt", kSecret);
  WriteFile(home + "/a.txt", "0123456789abcdef");
  WriteFile(home + "/gl1.htm", "<html>boiler 1</html>");
  WriteFile(home + "/sub/b.css", "body{}");
  WriteFile(home + "/sub/deeper/c.json", "{}");
  WriteFile(home + "/list/x y&<z>.js", "1");
  WriteFile(home + "/idx/index.html", "<p>index</p>");
  WriteFile(home + "/empty.bin", "");
  fs::create_symlink(dir + "/secret.txt", home + "/out.txt");
  fs::create_symlink(dir, home + "/up");
  fs::create_symlink("../html2", home + "/sib");
  fs::create_symlink("a.txt", home + "/in.txt");
  fs::create_symlink("sub", home + "/sublink");
  return home;
}

// One boiler's surroundings, made per input.
struct GlRig : testing::GlRig {
  GlRig() : testing::GlRig(Shared::Get().dir, kQuiet) {
    // The files that grow with every input start empty.
    WriteFile(Shared::Get().File("tx.log"), "");
    WriteFile(Shared::Get().File("pl.csv"), "");
    clock.SetMonoStep(std::chrono::milliseconds(600));
  }
};

}  // namespace torvane::fuzzing
