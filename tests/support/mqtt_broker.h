// A real mosquitto broker for tests: loopback only, a free port, in a
// temporary folder, optionally with a password file and a TLS listener;
// stopped by its own process id. And a real MQTT client (libmosquitto) that
// records what arrives on the topics it subscribes to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_util.h"

struct mosquitto;

namespace torvane::testing {

class MqttBroker {
 public:
  struct Tls {
    std::string caFile, certFile, keyFile;
    // A client certificate and key signed by the same CA, for the clients.
    std::string clientCertFile, clientKeyFile;
    // The broker refuses a client without a certificate its CA signed.
    bool requireClientCert = false;
  };
  // `user`/`password` empty: anonymous clients allowed.
  explicit MqttBroker(std::string user = "", std::string password = "");
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  void UseTls(Tls tls) { tls_ = std::move(tls); }
  // Starts the broker (again, on the same port) and waits until it accepts.
  bool Start();
  // SIGTERM (SIGKILL with `kill`), waits for the process.
  void Stop(bool kill = false);
  bool running() const { return pid_ > 0; }
  // A silent cut: SIGSTOP freezes the broker with its connections open (no
  // reset, no answer); SIGCONT with `frozen` false lets it go on.
  void Freeze(bool frozen = true) const;
  int port() const { return port_; }
  std::string url() const;
  std::string Log() const { return ReadFileText(dir_.File("broker.log")); }
  const TempDir& dir() const { return dir_; }

 private:
  std::string user_, password_;
  Tls tls_;
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// A CA, a server certificate for "localhost" and 127.0.0.1 and a client
// certificate signed by it, made by openssl in `dir`. Returns false when
// openssl failed.
bool MakeTestCertificates(const std::string& dir, const std::string& caName, MqttBroker::Tls* out);

struct MqttReceived {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string correlation;
  std::chrono::steady_clock::time_point at;
};

class MqttProbe {
 public:
  // Connects (MQTT 5) to 127.0.0.1:`port` and subscribes to `filter` (QoS 1).
  // With a `clientId` the session is persistent (MQTT 3.1.1, no correlation
  // data): a broker that restarts on its saved state keeps messages for the
  // probe until it is back.
  MqttProbe(int port, const std::string& filter, const std::string& user = "",
            const std::string& password = "", const std::string& clientId = "");
  ~MqttProbe();
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  bool connected() const;
  // Publishes (QoS 1) with optional correlation data.
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false,
               const std::string& correlation = "");
  std::vector<MqttReceived> Received() const;
  std::vector<MqttReceived> On(const std::string& topic) const;
  // Waits until `pred` holds for what has arrived.
  bool WaitFor(const std::function<bool(const std::vector<MqttReceived>&)>& pred,
               std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<MqttReceived> got_;
  bool subscribed_ = false;
  friend struct ProbeCallbacks;
};

}  // namespace torvane::testing
