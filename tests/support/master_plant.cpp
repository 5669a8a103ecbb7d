/*
 * Builds a plant in a temporary folder and runs it as child processes. The constructor writes the
 * configuration, then starts Redis, the socat line, the simulator and the master in that order,
 * since each needs what came before. The environment maps COM names to paths in the folder, which
 * is how both programs find their ends of the line. Tests then watch the plant through HTTP and
 * the files it writes.
 */
#include "support/master_plant.h"

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

namespace torvane::testing {

using namespace std::chrono_literals;

MasterPlant::MasterPlant(const std::string& ini, const std::string& formular,
                         const std::map<std::string, std::string>& masterEnv,
                         const std::string& simFaults,
                         const std::vector<std::string>& simExtra) {
  namespace fs = std::filesystem;
  if (ini.empty()) {
    fs::copy_file(SourceDir() + "/demo/torvane.ini", dir_.File("torvane.ini"));
  } else {
    WriteFileText(dir_.File("torvane.ini"), ini);
  }
  if (formular.empty()) {
    fs::copy_file(SourceDir() + "/demo/formular.ini", dir_.File("formular.ini"));
  } else {
    WriteFileText(dir_.File("formular.ini"), formular);
  }
  fs::create_directories(dir_.File("html"));
  WriteFileText(dir_.File("html/gl1.htm"), "<p>gl1</p>");
  // Without Redis nothing else starts; master_ stays null, which WaitReady reports as false.
  if (!redis_.Start()) return;

  StartLine();

  std::map<std::string, std::string> env;
  // COM1 to COM9 first point to paths that are not created here, so neither program falls back to
  // a port of the machine. Each then gets one real end: COM2 for the simulator, COM3 for the
  // master.
  for (int n = 1; n <= 9; ++n) {
    env["TORVANE_COM" + std::to_string(n)] = dir_.File("no-port-" + std::to_string(n));
  }
  auto sim_env = env;
  sim_env["TORVANE_COM2"] = dir_.File("board");
  std::vector<std::string> simArgs{"--start-kzb=COM2:1"};
  if (!simFaults.empty()) simArgs.push_back("--kzb-faults=" + simFaults);
  simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
  sim_ = std::make_unique<ChildProcess>(TorvaneBin(), simArgs, sim_env, dir_.File("sim.out"),
                                        dir_.File("sim.err"));
  master_env_ = env;
  master_env_["TORVANE_COM3"] = dir_.File("master");
  // Applied last, so the caller's entries win over the COM settings above.
  for (const auto& [k, v] : masterEnv) master_env_[k] = v;
  // Chosen once and kept, so a restarted master answers on the same port.
  http_port_ = FreeLoopbackPort();
  RestartMaster();
}

void MasterPlant::RestartMaster(const std::string& out) {
  // The old master must be gone before the new one is built. Assigning alone would construct the
  // new process first, and both would want the same HTTP port and line.
  master_.reset();
  master_ = std::make_unique<ChildProcess>(
      TorvaneBin(),
      std::vector<std::string>{"--redis=" + redis_.addr(), "--redis-pass=" + redis_.password(),
                               "--redis-db=3",
                               "--httpd=127.0.0.1:" + std::to_string(http_port_) + "/gl"},
      master_env_, dir_.File(out), dir_.File("master.err"), dir_.path());
}

void MasterPlant::StartLine() {
  namespace fs = std::filesystem;
  socat_ = std::make_unique<ChildProcess>(
      "/usr/bin/socat",
      std::vector<std::string>{"pty,raw,echo=0,link=" + dir_.File("board"),
                               "pty,raw,echo=0,link=" + dir_.File("master")},
      std::map<std::string, std::string>{}, dir_.File("socat.out"), dir_.File("socat.err"));
  // socat creates the links a little after its start; whoever opens a port before that would find
  // no file.
  WaitFor([&] { return fs::exists(dir_.File("master")) && fs::exists(dir_.File("board")); },
          5000ms);
}

void MasterPlant::ReplugLine(const std::function<void()>& between) {
  namespace fs = std::filesystem;
  socat_.reset();
  // The error code keeps a link that is already gone from throwing. With the old names removed,
  // the wait in StartLine can only be met by the new pair.
  std::error_code ec;
  fs::remove(dir_.File("master"), ec);
  fs::remove(dir_.File("board"), ec);
  if (between) between();
  StartLine();
}

MasterPlant::~MasterPlant() {
  // The master goes first, while its line and Redis still exist, so its shutdown does not run into
  // their loss.
  master_.reset();
  sim_.reset();
  socat_.reset();
  redis_.Stop();
}

bool MasterPlant::WaitReady(const std::vector<std::string>& keys,
                            std::chrono::milliseconds timeout) {
  if (!master_) return false;
  return WaitFor(
      [&] {
        HttpReply r = Get("/gl/rtd");
        // A refused connection gives status 0, so a master that is still starting just means
        // another try.
        if (r.status != 200) return false;
        for (const std::string& k : keys) {
          // The quotes make the match exact: "a1" is not found in "a10".
          if (r.body.find("\"" + k + "\"") == std::string::npos) return false;
        }
        return true;
      },
      timeout);
}

std::vector<std::string> MasterPlant::PlRecords() const {
  std::vector<std::string> out;
  std::istringstream in(PlCsv());
  // The stamp with its comma takes 10 + 1 + 8 + 1 = 20 characters, so the record starts at index
  // 20. Shorter lines are kept whole.
  for (std::string line; std::getline(in, line);) {
    // "YYYY-MM-DD hh:mm:ss," then the record.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

std::string MasterPlant::Diagnostics() const {
  std::string tx = TxLog();
  // Keeps the end, where the latest events are: of 5000 characters, those from 2000 on. The first
  // line shown may be cut.
  if (tx.size() > 3000) tx = tx.substr(tx.size() - 3000);
  std::string sim = SimOut();
  if (sim.size() > 2000) sim = sim.substr(sim.size() - 2000);
  return "--- master.out\n" + MasterOut() + "--- master.err\n" +
         ReadFileText(dir_.File("master.err")) + "--- tx.log (tail)\n" + tx +
         "--- sim.out (tail)\n" + sim;
}

// A sample of the plant's /gl/metrics, all its labels summed; -1 when absent.
double Metric(const MasterPlant& plant, const std::string& name) {
  const std::string text = plant.Get("/gl/metrics").body;
  // The leading line break ties the name to the start of a line, so comment lines and longer names
  // ending in it do not match. After the name only a label block or a space may follow. `name` is
  // used as a regular expression.
  const std::regex re("\n" + name + "(\\{[^}]*\\})? ([0-9.e+-]+)");
  double sum = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    // The first sample replaces the -1 by 0 before adding: samples 2 and 3 give 2, then 5. A
    // metric that is present with value 0 thus differs from an absent one.
    sum = (sum < 0 ? 0 : sum) + std::stod((*it)[2].str());
  }
  return sum;
}

}  // namespace torvane::testing
