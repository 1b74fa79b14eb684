/*
 * Starts throwaway PostgreSQL and Redis servers as child processes through setpriv, each in a
 * temporary folder of its own on a loopback port found by binding port 0. A Postgres copies a
 * per-user template cluster, made once under a file lock, and is polled with pg_isready until it
 * answers; a Redis is polled by connecting to its port. backing_settings keeps one Postgres for
 * the whole test process and, per --state-dir, a database and a Redis, and returns the --storage
 * and --redis arguments that point a server at them.
 */
#include "support/backing_services.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Handed to posix_spawnp so every child sees the test process's environment.
extern char** environ;

namespace heron::test {
namespace {

namespace fs = std::filesystem;
// The uid and gid of nobody, the same number spawn gives setpriv in --reuid and --regid.
constexpr uid_t kNobody = 65534;
// How long start() waits for a server to answer before it throws.
constexpr auto kStartLimit = std::chrono::seconds(30);

bool root() { return geteuid() == 0; }

// mkdtemp replaces the six X's in place, so the returned path names the folder actually made, such
// as /tmp/heron-pg-a1B2c3.
fs::path make_temp_dir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string(prefix) + ": cannot create a temporary folder");
  return pattern;
}

std::string tail_of(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  // Only the last 3000 characters go into exception messages; a log that cannot be opened gives an
  // empty string.
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// Starts a program with stdout and stderr appended to `log`, as nobody when `as_nobody` and root,
// through setpriv, which also has it killed with `death_signal` when the test process ends, however
// it ends (nothing is left running after a crashed or timed-out test).
pid_t spawn(std::vector<std::string> args, const fs::path& log, bool as_nobody, const char* death_signal = "KILL") {
  // setpriv becomes argv[0] and the real program follows its options, e.g. setpriv
  // --pdeathsig=KILL --reuid=65534 --regid=65534 --clear-groups initdb ...
  std::vector<std::string> prefix{"setpriv", std::string("--pdeathsig=") + death_signal};
  // Without root the uid change is left out and the program runs as the current user.
  if (as_nobody && root()) prefix.insert(prefix.end(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
  args.insert(args.begin(), prefix.begin(), prefix.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so successive runs (each pg_isready probe, each psql) pile up in one log
  // instead of overwriting it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers point into `args`, which outlives the posix_spawnp call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args.front());
  return pid;
}

// Runs a program to its end; its output goes to `log`. Throws with the log's tail when it fails.
void run(std::vector<std::string> args, const fs::path& log, bool as_nobody) {
  // The program's name is copied before `args` is moved into spawn.
  auto what = args.front();
  pid_t pid = spawn(std::move(args), log, as_nobody);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal counts as failure just like a non-zero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed:\n" + tail_of(log));
}

// Ends a child: the signal, then waits for it.
void end_child(pid_t& pid, int signal) {
  // A pid of -1 marks a child never started or already ended, so a second stop() does nothing.
  if (pid <= 0) return;
  ::kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

void give_to_nobody(const fs::path& p) {
  // Only as root; otherwise the folder already belongs to the user who runs the programs.
  if (root() && chown(p.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("cannot hand " + p.string() + " to nobody");
}

// True once something accepts a TCP connection on that port of 127.0.0.1.
bool answers(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Where Debian keeps the server's programs (initdb, postgres: not on PATH); pg_config says.
std::string pg_program(const std::string& name) {
  // Worked out once per process; when pg_config is absent or prints nothing, the bare name is
  // found on PATH instead.
  static const std::string bindir = [] {
    std::string out;
    if (FILE* p = popen("pg_config --bindir 2>/dev/null", "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, p)) out += buffer;
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }();
  return bindir.empty() ? name : bindir + "/" + name;
}

// initdb takes seconds on a busy machine: one cluster is made per user, and each test copies it.
fs::path cluster_template() {
  // Keyed by the effective uid, so root and other users each get a template they own.
  const fs::path dir = "/tmp/heron-pg-template-" + std::to_string(geteuid());
  const fs::path ready = dir / "ready";
  // Checked without the lock first: "ready" is written only after initdb has finished.
  if (fs::exists(ready)) return dir / "data";
  const fs::path lock_file = dir.string() + ".lock";
  int lock = ::open(lock_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  // Checked again under the lock, so only the first process runs initdb and the others, once it is
  // done, reuse its cluster.
  if (!fs::exists(ready)) {
    // A folder without the marker is what an interrupted initdb left; it is wiped before starting
    // over.
    fs::remove_all(dir);
    fs::create_directories(dir);
    give_to_nobody(dir);
    run({pg_program("initdb"), "-D", (dir / "data").string(), "-U", "heron", "--auth=trust", "--no-sync", "-E", "UTF8",
         "--locale=C"},
        dir / "initdb.log", true);
    std::ofstream(ready) << "made by the heron tests\n";
  }
  ::close(lock);
  return dir / "data";
}

}  // namespace

// Binding port 0 has the kernel choose an unused port; the socket is closed before returning, so
// the port is only known free at this moment.
unsigned short free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Postgres::Postgres() {
  dir_ = make_temp_dir("heron-pg");
  give_to_nobody(dir_);
  // cp -a keeps owners and modes, so as root the copy still belongs to nobody, as the server
  // requires.
  run({"cp", "-a", cluster_template().string(), (dir_ / "data").string()}, dir_ / "copy.log", false);
  port_ = free_loopback_port();
  start();
}

Postgres::~Postgres() {
  stop();
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing when removal fails.
  fs::remove_all(dir_, ignored);
}

std::string Postgres::url(const std::string& database) const {
  return "postgresql://heron@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

void Postgres::start() {
  // SIGQUIT: PostgreSQL's immediate shutdown, also when the test process dies.
  pid_ = spawn({pg_program("postgres"), "-D", (dir_ / "data").string(), "-p", std::to_string(port_), "-k", dir_.string(),
                "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                "max_connections=200"},
               dir_ / "postgres.log", true, "QUIT");
  const auto port = std::to_string(port_);
  // Each round runs one pg_isready probe; the loop throws once the limit passes or once postgres
  // has exited (the WNOHANG waitpid returning its pid).
  for (auto until = std::chrono::steady_clock::now() + kStartLimit;;) {
    pid_t probe = spawn({"pg_isready", "-q", "-h", "127.0.0.1", "-p", port, "-U", "heron", "-d", "postgres"},
                        dir_ / "pg_isready.log", false);
    int status = 0;
    waitpid(probe, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    if (std::chrono::steady_clock::now() >= until || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      throw std::runtime_error("postgres did not start:\n" + tail_of(dir_ / "postgres.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The tests' database; after a restart it is there already, and psql's complaint is ignored.
  pid_t psql = spawn({"psql", "-q", "-h", "127.0.0.1", "-p", port, "-U", "heron", "-d", "postgres", "-c",
                      "CREATE DATABASE heron"},
                     dir_ / "psql.log", false);
  waitpid(psql, nullptr, 0);
}

void Postgres::stop() { end_child(pid_, SIGQUIT); }

// The name is quoted as an identifier; run throws when psql fails, for example when the database
// already exists.
void Postgres::create_database(const std::string& name) {
  run({"psql", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "heron", "-d", "postgres", "-c",
       "CREATE DATABASE \"" + name + "\""},
      dir_ / "psql.log", false);
}

Redis::Redis() {
  dir_ = make_temp_dir("heron-redis");
  port_ = free_loopback_port();
  start();
}

Redis::~Redis() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string Redis::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

void Redis::start() {
  // With --save "" and --appendonly no nothing is written to disk, so start() after stop() comes
  // up empty, as the header promises.
  pid_ = spawn({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                "no", "--dir", dir_.string()},
               dir_ / "redis.log", false);
  // Polls the port every 20 ms until it accepts a connection.
  for (auto until = std::chrono::steady_clock::now() + kStartLimit; !answers(port_);) {
    if (std::chrono::steady_clock::now() >= until || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      throw std::runtime_error("redis-server did not start:\n" + tail_of(dir_ / "redis.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Redis::stop() { end_child(pid_, SIGKILL); }

std::vector<std::string> backing_settings(const std::vector<std::string>& args) {
  const char* chosen = std::getenv("HERON_TEST_SERVER_BACKING");
  // Unset or any other value gives no extra arguments.
  if (!chosen || std::string_view(chosen) != "postgres-redis") return {};
  // One PostgreSQL server for the test process; a database and a Redis per state folder.
  struct Slot {
    std::string database;
    std::unique_ptr<Redis> redis;
  };
  // Function statics live for the whole process; `made` numbers the databases heron_1, heron_2,
  // and so on.
  static std::unique_ptr<Postgres> pg;
  static std::map<std::string, Slot> slots;
  static int made = 0;
  if (!pg) pg = std::make_unique<Postgres>();
  std::string state_dir;
  // When --state-dir appears more than once the last one wins; one with no value after it is
  // ignored.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--state-dir") state_dir = args[i + 1];
  }
  // Without a state folder the key uses the current count: with made at 2 it is "fresh 2", whose
  // slot gets heron_3 and leaves made at 3, so a "fresh" key never repeats.
  auto& slot = slots[state_dir.empty() ? "fresh " + std::to_string(made) : state_dir];
  // A slot that already has a Redis was filled by an earlier call with the same --state-dir and is
  // reused as it is.
  if (!slot.redis) {
    slot.database = "heron_" + std::to_string(++made);
    pg->create_database(slot.database);
    slot.redis = std::make_unique<Redis>();
  }
  return {"--storage", pg->url(slot.database), "--redis", slot.redis->url()};
}

}  // namespace heron::test
