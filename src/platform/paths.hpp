#pragma once
// Every fixed path and address of the system in one record. Production uses the defaults;
// tests build one rooted in a temporary directory.

#include <string>

#include "platform/settings.hpp"

namespace drovanel {

struct Paths {
  std::string configDir = "/etc/drovanel-email";        // config file, markers, secret.key
  std::string tmpDir = "/tmp";                           // job output and exit-code files
  std::string autoUpdateLock = "/var/lock/drovanel-email-autoupdate.lock";
  std::string letsencryptLive = "/etc/letsencrypt/live";
  std::string mysqlSocket = "/var/run/mysqld/mysqld.sock";
  std::string rootDbHost = "127.0.0.1";                   // MariaDB root over TCP
  unsigned rootDbPort = 3306;
  unsigned secondPort = 8081;                             // the always-plain listener

  std::string configFile() const { return configDir + "/config"; }
  std::string inConfigDir(const std::string& name) const { return configDir + "/" + name; }
  std::string inTmp(const std::string& name) const { return tmpDir + "/" + name; }

  // The system's constants, or, when DROVANEL_TEST_ROOT is set, the same layout below that
  // directory (with DROVANEL_TEST_DB_SOCKET, DROVANEL_TEST_DB_PORT and DROVANEL_TEST_HTTP_PORT
  // overriding the socket, root TCP port and second listener). Only the test suite sets these.
  static Paths fromSettings(const env::Settings& settings);
};

// The process-wide paths: set once at start-up (or by a test fixture) before anything reads them.
const Paths& paths();
void setPaths(Paths p);

}  // namespace drovanel
