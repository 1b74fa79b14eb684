// Throwaway PostgreSQL and Redis servers for the server's tests, on loopback ports of their own,
// each in a temporary folder that goes with the object. PostgreSQL refuses to run as root, so as
// root its cluster belongs to nobody (65534) and its programs run as nobody. The constructors
// return once the server answers and throw std::runtime_error when it cannot start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace heron::test {

class Postgres {
 public:
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // postgresql://heron@127.0.0.1:PORT/DATABASE (trust authentication on loopback).
  std::string url(const std::string& database = "heron") const;
  unsigned short port() const { return port_; }
  // Stops the server at once, as a crash would (in-flight transactions are lost); start() brings
  // it back on the same port with the same data.
  void stop();
  void start();
  void create_database(const std::string& name);

 private:
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

class Redis {
 public:
  Redis();
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // redis://127.0.0.1:PORT
  std::string url() const;
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  // Kills the server (SIGKILL) and starts an empty one on the same port.
  void stop();
  void start();

 private:
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
unsigned short free_loopback_port();

// With HERON_TEST_SERVER_BACKING=postgres-redis in the environment, the settings that put a server
// a test starts (its arguments `args`) on PostgreSQL and Redis of the test process's own: the same
// --state-dir gets the same database and Redis (a restarted server finds its accounts), no
// --state-dir a fresh pair. Empty otherwise: the server runs embedded, as by default.
std::vector<std::string> backing_settings(const std::vector<std::string>& args);

}  // namespace heron::test
