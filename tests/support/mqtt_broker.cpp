/*
 * Runs a mosquitto process and a recording client for tests. Start writes a fresh configuration
 * from the user and TLS settings, spawns the broker and waits until its port accepts; the port and
 * folder outlive Stop, so a later Start resumes with the saved sessions. MqttProbe runs
 * libmosquitto's network loop on its own thread, whose callbacks fill got_ and subscribed_ under
 * mu_ and wake the waiting test through cv_. UseTls must come before Start, which reads the
 * settings only then.
 */
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "redis_server.h"
#include "server_child.h"

extern char** environ;

namespace torvane::testing {

namespace {

// args[0] is the program's path, so the list must not be empty. A nonzero exit status counts as
// failure.
bool Run(const std::vector<std::string>& args, const std::string& cwd = "") {
  ProcessResult r = RunProcess(args[0], {args.begin() + 1, args.end()},
                               ProcessOptions().Cwd(cwd).Timeout(std::chrono::seconds(60)));
  return r.status == 0;
}

// A bare TCP connect, closed at once without any MQTT or TLS exchange, so the same check serves
// both kinds of listener.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The port is picked here and not in Start, so url() is known before the broker runs and stays the
// same over restarts.
MqttBroker::MqttBroker(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)), port_(FreeLoopbackPort()) {}

MqttBroker::~MqttBroker() {
  Stop();
}

std::string MqttBroker::url() const {
  // The TLS form uses the host name "localhost", which MakeTestCertificates puts into the server
  // certificate.
  return (tls_.certFile.empty() ? "mqtt://127.0.0.1:" : "mqtts://localhost:") + std::to_string(port_);
}

bool MqttBroker::Start() {
  if (pid_ > 0) return true;
  // Persistence (saved every second and at a clean stop): persistent sessions
  // survive a restart, as at a real centre.
  std::string conf = "per_listener_settings false\npersistence true\nautosave_interval 1\n";
  conf += "persistence_location " + dir_.path() + "/\n";
  // Run as root, the broker would become the user "mosquitto", who cannot
  // reach this private folder.
  if (::geteuid() == 0) conf += "user root\n";
  conf += "log_dest file " + dir_.File("broker.log") + "\nlog_type all\n";
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (!tls_.certFile.empty()) {
    conf += "cafile " + tls_.caFile + "\ncertfile " + tls_.certFile + "\nkeyfile " + tls_.keyFile + "\n";
    if (tls_.requireClientCert) conf += "require_certificate true\n";
  }
  if (user_.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    const std::string pw = dir_.File("passwd");
    // The password file is made only once; a restart finds it filled and uses it again.
    if (!ReadFileText(pw).size() &&
        !Run({"/usr/bin/mosquitto_passwd", "-c", "-b", pw, user_, password_})) {
      return false;
    }
    conf += "allow_anonymous false\npassword_file " + pw + "\n";
  }
  WriteFileText(dir_.File("mosquitto.conf"), conf);
  std::vector<std::string> args = {"/usr/sbin/mosquitto", "-c", dir_.File("mosquitto.conf")};
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = dir_.File("broker.out");
  // Appending keeps the output of earlier runs when the broker is restarted in the same folder.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself; pid_ is still -1 here, so running() stays false.
  if (rc != 0) return false;
  // Stored before the wait, which takes its address, and so that Stop can end a broker that never
  // began to accept.
  pid_ = pid;
  if (WaitUntilServing(&pid_, [this] { return Accepts(port_); })) return true;
  Stop();
  return false;
}

void MqttBroker::Freeze(bool frozen) const {
  // A SIGTERM sent to a frozen broker stays pending until it is continued, while SIGKILL ends it
  // even when frozen.
  if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

void MqttBroker::Stop(bool kill) {
  if (pid_ <= 0) return;
  // SIGKILL leaves the broker no chance to save at the end, so a restart sees only what the last
  // autosave wrote.
  StopChild(pid_, kill ? SIGKILL : SIGTERM);
  pid_ = -1;
}

bool MakeTestCertificates(const std::string& dir, const std::string& caName, MqttBroker::Tls* out) {
  const std::string ssl = "/usr/bin/openssl";
  const std::string ca = dir + "/" + caName + ".crt", caKey = dir + "/" + caName + ".key";
  const std::string key = dir + "/server.key", csr = dir + "/server.csr", crt = dir + "/server.crt";
  const std::string ext = dir + "/server.ext";
  const std::string ckey = dir + "/client.key", ccsr = dir + "/client.csr", ccrt = dir + "/client.crt";
  // Clients check the host against these names. They go in through a file at signing, because
  // openssl x509 does not take extensions over from the request by default.
  WriteFileText(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Each step uses files from those before it: the CA first, then a key and request, then the
  // signed certificate, for server and client in turn. The chain stops at the first failure.
  // -nodes leaves the keys without a passphrase, so nothing prompts.
  const bool ok =
      Run({ssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
           "/CN=" + caName, "-keyout", caKey, "-out", ca}) &&
      Run({ssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", key,
           "-out", csr}) &&
      Run({ssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days",
           "2", "-extfile", ext, "-out", crt}) &&
      Run({ssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=site-client", "-keyout",
           ckey, "-out", ccsr}) &&
      Run({ssl, "x509", "-req", "-in", ccsr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days",
           "2", "-out", ccrt});
  // The paths are filled in even when a step failed, so only the return value tells whether the
  // files exist. requireClientCert is left as the caller set it.
  out->caFile = ca;
  out->certFile = crt;
  out->keyFile = key;
  out->clientCertFile = ccrt;
  out->clientKeyFile = ckey;
  return ok;
}

// A named struct so that MqttProbe can declare it a friend; the callbacks need its private
// members.
struct ProbeCallbacks {
  // Runs on the library's loop thread. The message belongs to the library and is freed after the
  // callback, so everything is copied. The payload is taken by length, as it may hold zero bytes.
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m, const mosquitto_property* props) {
    auto* p = static_cast<MqttProbe*>(obj);
    MqttReceived r;
    r.topic = m->topic;
    r.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    r.retain = m->retain;
    r.at = std::chrono::steady_clock::now();
    void* data = nullptr;
    uint16_t len = 0;
    // On success the library allocates a copy that the caller must free. Without the property
    // `data` stays null, and free accepts that.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) && data) {
      r.correlation.assign(static_cast<const char*>(data), len);
    }
    std::free(data);
    // Locked only once the record is complete, so readers wait just for the push.
    std::lock_guard<std::mutex> lock(p->mu_);
    p->got_.push_back(std::move(r));
    p->cv_.notify_all();
  }
  static void OnSubscribe(mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
    auto* p = static_cast<MqttProbe*>(obj);
    std::lock_guard<std::mutex> lock(p->mu_);
    p->subscribed_ = true;
    p->cv_.notify_all();
  }
};

MqttProbe::MqttProbe(int port, const std::string& filter, const std::string& user,
                     const std::string& password, const std::string& clientId) {
  mosquitto_lib_init();
  // Without an id the library makes one up, which it allows only with a clean session; hence the
  // same test sets both arguments.
  mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
  // connected() turns false with the connection and true again only when the subscription made
  // after the reconnect is confirmed.
  mosquitto_disconnect_v5_callback_set(mosq_, [](mosquitto*, void* obj, int, const mosquitto_property*) {
    auto* p = static_cast<MqttProbe*>(obj);
    std::lock_guard<std::mutex> lock(p->mu_);
    p->subscribed_ = false;
  });
  // A persistent session as 3.1.1 has it (MQTT 5 would end it at the
  // disconnection unless told an expiry).
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, clientId.empty() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_message_v5_callback_set(mosq_, &ProbeCallbacks::OnMessage);
  mosquitto_subscribe_v5_callback_set(mosq_, &ProbeCallbacks::OnSubscribe);
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  // Retries on its own while the broker is away; subscribes again on every connect.
  mosquitto_connect_v5_callback_set(mosq_, [](mosquitto* m, void* obj, int rc, int, const mosquitto_property*) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<MqttProbe*>(obj)->filter_.c_str(), 1);
  });
  // Must be set before the loop starts, since the connect callback reads it on the other thread.
  filter_ = filter;
  mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
  std::unique_lock<std::mutex> lock(mu_);
  // Waits for the subscription, not just the connection, so messages published after the
  // constructor are not missed. After 10 seconds it returns anyway; connected() tells which case
  // it was.
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
}

MqttProbe::~MqttProbe() {
  // The loop's thread ends by itself after the disconnection (a wait for a
  // reconnection is woken): cancelling it could leave one of the library's
  // mutexes locked in the client that is then destroyed.
  mosquitto_disconnect(mosq_);
  // Without force this joins the thread and would block if the disconnect had not been asked for
  // first. Once it returns, no callback can touch the probe's members.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool MqttProbe::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribed_;
}

bool MqttProbe::Publish(const std::string& topic, const std::string& payload, bool retain,
                        const std::string& correlation) {
  mosquitto_property* props = nullptr;
  if (!correlation.empty()) {
    // The length is a 16-bit number, so correlation data must stay within 65535 bytes.
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
  }
  // Success means the library took the message, not that the broker has confirmed it.
  const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 1, retain, props);
  // The publish call does not take over the properties, so they are freed here whatever its
  // result.
  mosquitto_property_free_all(&props);
  return rc == MOSQ_ERR_SUCCESS;
}

// Returns a copy, because the loop thread may append to got_ as soon as the lock is released.
std::vector<MqttReceived> MqttProbe::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return got_;
}

std::vector<MqttReceived> MqttProbe::On(const std::string& topic) const {
  std::vector<MqttReceived> out;
  for (auto& r : Received()) {
    // An exact comparison: a filter with wildcards finds nothing here.
    if (r.topic == topic) out.push_back(r);
  }
  return out;
}

bool MqttProbe::WaitFor(const std::function<bool(const std::vector<MqttReceived>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // `pred` is tested at once, so messages that came earlier count too. It runs with mu_ held and
  // must not call Received, On, Clear or connected on this probe, which would lock mu_ a second
  // time.
  return cv_.wait_for(lock, timeout, [&] { return pred(got_); });
}

// Lets a later WaitFor judge only what arrives from here on; the subscription is untouched.
void MqttProbe::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  got_.clear();
}

}  // namespace torvane::testing
