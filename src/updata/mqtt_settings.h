// The [mqtt] section: the northbound link of the site to a central MQTT
// broker. Absent section: no link at all.
//
//   [mqtt]
//   url = mqtts://broker.example.com:8883   ; or mqtt://host:1883
//   ca_file = ca.crt                        ; mqtts: the CA that signed the broker
//   cert_file = site7.crt                   ; mqtts: this site's client certificate
//   key_file = site7.key                    ;   and its key (PEM, no passphrase)
//   client_id = torvane-site7               ; default torvane-<site>
//   user = site7
//   password = ...                          ; never written to any log or output
//   site = site7
//   prefix = torvane/site7                  ; default torvane/<site>
//   keepalive = 30                          ; seconds
//   heartbeat = 60                          ; seconds between full states
//   deadband.l1_lt_wd = 5                   ; per reading; default: any change
//   queue_limit = 64M                       ; on-disk queue (K, M, G suffixes)
//   protocol = 5                            ; 5 or 3.1.1
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/ini_file.h"

namespace torvane {

struct MqttSettings {
  bool enabled = false;
  bool tls = false;
  std::string host;
  int port = 1883;
  std::string caFile;
  // Client certificate and its private key (both or neither; mqtts only).
  std::string certFile;
  std::string keyFile;
  std::string clientId;
  std::string user;
  std::string password;
  std::string site;
  std::string prefix;
  int keepalive = 30;
  int heartbeat = 60;
  // Reading key (lower case) to the least change that is published.
  std::map<std::string, double> deadband;
  uint64_t queueLimit = uint64_t{64} << 20;
  int protocol = 5;  // 5 or 4 (3.1.1)

  // "mqtts://host:port" as configured (never with credentials).
  std::string Url() const;
  // For the console and -check: the address, site, prefix and user; the
  // password only as "***" when one is set.
  std::string Describe() const;
};

// Reads the [mqtt] section of `ini`. Every problem is added to `problems` as
// one operator line; the password never appears in one.
MqttSettings MqttSettingsFromIni(const IniFile& ini, std::vector<std::string>* problems);

}  // namespace torvane
