/*
 * Drives one hiredis asynchronous connection from an Asio executor. connect() parses the URL,
 * opens the context and installs Watch's hooks, so each hiredis request to read or write becomes a
 * wait on a stream_descriptor whose completion calls back into hiredis. connected_cb either marks
 * the link up or first sends AUTH. A failure or disconnect ends in lost(), which reports on_down
 * and arms a one-second timer that calls connect() again only while no context is open. command()
 * and subscribe() hand commands to the open context, and replies are reduced to RedisValue or an
 * error string.
 */
#include "routing/redis_client.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <charconv>

#include "log.hpp"

namespace heron::server {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Pause between a failed or lost connection and the next attempt in schedule_reconnect.
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr int kDefaultPort = 6379;

// Copies a reply tree into RedisValue. Status replies become Text just as bulk strings do, so "OK"
// arrives as text; nil and any other reply type keep the default Kind::Nil.
RedisValue convert(const redisReply* r) {
  RedisValue v;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      v.kind = RedisValue::Kind::Text;
      v.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      v.kind = RedisValue::Kind::Integer;
      v.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      v.kind = RedisValue::Kind::Array;
      // Each element is converted recursively, so nested arrays keep their shape.
      for (std::size_t i = 0; i < r->elements; ++i) v.items.push_back(convert(r->element[i]));
      break;
    default:
      break;
  }
  return v;
}

// A null reply is how hiredis hands a callback a command that never got its answer, so it maps to
// the lost-connection error; an error reply keeps its message text.
RedisReply to_reply(const redisReply* r) {
  if (!r) return std::unexpected(std::string("the Redis connection was lost"));
  if (r->type == REDIS_REPLY_ERROR) return std::unexpected(std::string(r->str, r->len));
  return convert(r);
}

}  // namespace

// The socket hiredis opened, watched for readiness on the io_context. hiredis says when it wants to
// read or write (the hooks below); each readiness is handed back to it. The descriptor stays
// hiredis's: released, never closed, when hiredis cleans up.
struct RedisClient::Watch : std::enable_shared_from_this<Watch> {
  // Adopts hiredis's already open descriptor on the client's executor, so every wait completes on
  // the network thread.
  Watch(const asio::any_io_executor& ex, int fd, redisAsyncContext* c) : sd(ex, fd), ac(c) {}

  asio::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  // want_* mirror what hiredis last asked for. reading and writing say a wait of that kind is
  // already pending, so arm_* never stacks a second one.
  bool want_read = false, want_write = false, reading = false, writing = false;
  // Set by connect() right after construction and cleared only by cleanup().
  std::shared_ptr<Watch> self;  // held while hiredis holds the raw pointer

  // Starts one read-readiness wait when hiredis wants reads and none is pending. The handler holds
  // a shared_ptr, so the Watch survives cleanup until the cancelled wait completes.
  void arm_read() {
    if (!ac || !want_read || reading) return;
    reading = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_read, [w = shared_from_this()](error_code ec) {
      w->reading = false;
      // A cancel from cleanup (ec set), a freed context or a del_read in the meantime ends the
      // loop without calling into hiredis.
      if (ec || !w->ac || !w->want_read) return;
      redisAsyncHandleRead(w->ac);
      // async_wait fires once, so it is re-armed after each readiness. If redisAsyncHandleRead ran
      // cleanup, ac is null and want_read false, and this returns at once.
      w->arm_read();
    });
  }
  // Mirrors arm_read for writes; the loop ends once hiredis calls del_write, because the handler
  // then sees want_write false.
  void arm_write() {
    if (!ac || !want_write || writing) return;
    writing = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_write, [w = shared_from_this()](error_code ec) {
      w->writing = false;
      if (ec || !w->ac || !w->want_write) return;
      redisAsyncHandleWrite(w->ac);
      w->arm_write();
    });
  }

  // hiredis passes back ac->ev.data, which connect() set to this Watch.
  static Watch& of(void* p) { return *static_cast<Watch*>(p); }
  static void add_read(void* p) {
    of(p).want_read = true;
    of(p).arm_read();
  }
  // Only clears the wish; a pending wait still completes, then returns without calling hiredis.
  static void del_read(void* p) { of(p).want_read = false; }
  static void add_write(void* p) {
    of(p).want_write = true;
    of(p).arm_write();
  }
  static void del_write(void* p) { of(p).want_write = false; }
  // Called by hiredis when it frees the context. ac is cleared first so pending handlers become
  // no-ops. The waits are cancelled, and the descriptor is released so the stream_descriptor's
  // destructor does not close hiredis's socket.
  static void cleanup(void* p) {
    auto& w = of(p);
    w.ac = nullptr;
    w.want_read = w.want_write = false;
    error_code ignored;
    w.sd.cancel(ignored);
    (void)w.sd.release();
    auto last = std::move(w.self);  // may end the Watch here; nothing touches it after
  }
};

// retry_ is initialised from ex_, which is declared before it and so is already constructed.
RedisClient::RedisClient(asio::any_io_executor ex, std::string url) : ex_(std::move(ex)), url_(std::move(url)), retry_(ex_) {}

// stopping_ and the cleared callbacks make whatever hiredis calls back during redisAsyncFree
// report nothing outward and schedule no reconnect.
RedisClient::~RedisClient() {
  stopping_ = true;
  on_up = nullptr;
  on_down = nullptr;
  on_subscribed = nullptr;
  retry_.cancel();
  if (auto* ac = std::exchange(ac_, nullptr)) redisAsyncFree(ac);
}

void RedisClient::start() { connect(); }

void RedisClient::connect() {
  redisAsyncContext* ac = nullptr;
  if (url_.starts_with("unix:")) {
    // Everything after "unix:" is the socket path.
    ac = redisAsyncConnectUnix(url_.substr(5).c_str());
  } else {
    std::string_view rest = std::string_view(url_).substr(std::string_view("redis://").size());
    rest = rest.substr(0, rest.find('/'));
    // rfind lets '@' appear inside the password. The password is what follows the first ':' of the
    // credentials; with no ':', find gives npos, +1 wraps to 0, and all the credentials are taken.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
      auto credentials = rest.substr(0, at);
      password_ = std::string(credentials.substr(credentials.find(':') + 1));
      rest = rest.substr(at + 1);
    }
    std::string host(rest);
    int port = kDefaultPort;
    // The last ':' splits off the port: "db:6380" gives host "db" and port 6380. If the digits do
    // not parse, from_chars leaves port at 6379.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      host = std::string(rest.substr(0, colon));
      std::from_chars(rest.data() + colon + 1, rest.data() + rest.size(), port);
    }
    // Strips the brackets of an IPv6 literal after the port split, since hiredis takes the bare
    // address.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    ac = redisAsyncConnect(host.c_str(), port);
  }
  // A failed attempt is retried after the pause. A context that came back carrying err is freed
  // here before any hooks are installed.
  if (!ac || ac->err) {
    if (ac) redisAsyncFree(ac);
    schedule_reconnect();
    return;
  }
  // Lets the static callbacks find this client.
  ac->data = this;
  // The Watch owns itself through self until hiredis's cleanup hook; watch_ is the client's second
  // reference.
  watch_ = std::make_shared<Watch>(ex_, ac->c.fd, ac);
  watch_->self = watch_;
  ac->ev.data = watch_.get();
  ac->ev.addRead = &Watch::add_read;
  ac->ev.delRead = &Watch::del_read;
  ac->ev.addWrite = &Watch::add_write;
  ac->ev.delWrite = &Watch::del_write;
  ac->ev.cleanup = &Watch::cleanup;
  ac_ = ac;
  // Set after the hooks: hiredis asks to write at once, which is how it learns the connect ended.
  redisAsyncSetConnectCallback(ac, &RedisClient::connected_cb);
  redisAsyncSetDisconnectCallback(ac, &RedisClient::disconnected_cb);
}

// REDIS_OK means the connect itself finished. Without a password the link is up at once. Otherwise
// up_ waits for AUTH's answer, so until then connected() is false and command() refuses.
void RedisClient::connected_cb(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisClient*>(ac->data);
  if (status != REDIS_OK) {
    // hiredis frees the context after this call.
    self->ac_ = nullptr;
    // Reports on_down and schedules a retry even though on_up never fired for this attempt.
    self->lost();
    return;
  }
  if (self->password_.empty()) {
    self->up_ = true;
    if (self->on_up) self->on_up();
    return;
  }
  // AUTH goes as argv with explicit lengths, so every byte of the password is passed as is.
  const char* argv[] = {"AUTH", self->password_.c_str()};
  const std::size_t lengths[] = {4, self->password_.size()};
  redisAsyncCommandArgv(
      self->ac_,
      [](redisAsyncContext* ac, void* r, void*) {
        auto* reply = static_cast<redisReply*>(r);
        // A null reply means the connection went before AUTH was answered; disconnected_cb deals
        // with that.
        if (!reply) return;
        auto* client = static_cast<RedisClient*>(ac->data);
        if (reply->type == REDIS_REPLY_ERROR) {
          log_warn("redis.auth_refused", std::string(reply->str, reply->len));
          // Refused credentials close the connection; disconnected_cb then retries a second later
          // with the same password.
          redisAsyncDisconnect(ac);
          return;
        }
        client->up_ = true;
        if (client->on_up) client->on_up();
      },
      nullptr, 2, argv, lengths);
}

// Runs on each disconnect, after which hiredis frees the context. Clearing ac_ lets the retry
// timer's check see that no connection is open.
void RedisClient::disconnected_cb(const redisAsyncContext* ac, int) {
  auto* self = static_cast<RedisClient*>(ac->data);
  self->ac_ = nullptr;
  self->lost();
}

void RedisClient::lost() {
  up_ = false;
  if (on_down) on_down();
  schedule_reconnect();
}

// Each call re-arms the one timer. expires_after cancels any pending wait, whose handler then sees
// an error and does nothing.
void RedisClient::schedule_reconnect() {
  if (stopping_) return;
  retry_.expires_after(kReconnectPause);
  retry_.async_wait([this](error_code ec) {
    // !ac_ keeps a retry from opening a second context while one is open.
    if (!ec && !stopping_ && !ac_) connect();
  });
}

namespace {

// Takes back ownership of the heap callback that command() allocated, so it is deleted after this
// single call whatever the reply.
void reply_cb(redisAsyncContext*, void* r, void* privdata) {
  std::unique_ptr<std::function<void(RedisReply)>> done(static_cast<std::function<void(RedisReply)>*>(privdata));
  (*done)(to_reply(static_cast<redisReply*>(r)));
}

}  // namespace

void RedisClient::command(const std::vector<std::string>& args, std::function<void(RedisReply)> done) {
  if (!connected()) {
    // The not-connected error is posted rather than called inline, so done does not run inside
    // command().
    asio::post(ex_, [done = std::move(done)] { done(std::unexpected(std::string("Redis is not connected"))); });
    return;
  }
  // argv and lengths point into args and are used only during the redisAsyncCommandArgv call.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // The callback goes to the heap because hiredis carries only a void* privdata; reply_cb deletes
  // it.
  auto* f = new std::function<void(RedisReply)>(std::move(done));
  // When hiredis refuses the command it will not call reply_cb, so ownership is taken back here
  // and the failure is posted.
  if (redisAsyncCommandArgv(ac_, &reply_cb, f, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
    std::unique_ptr<std::function<void(RedisReply)>> owned(f);
    asio::post(ex_, [done = std::move(*owned)] { done(std::unexpected(std::string("Redis refused the command"))); });
  }
}

void RedisClient::subscribe(const std::string& channel, std::function<void(std::string_view)> on_message) {
  // Stored even while down, but SUBSCRIBE is sent only when connected() holds.
  on_message_ = std::move(on_message);
  if (!connected()) return;
  const char* argv[] = {"SUBSCRIBE", channel.c_str()};
  const std::size_t lengths[] = {9, channel.size()};
  redisAsyncCommandArgv(
      ac_,
      [](redisAsyncContext* ac, void* r, void*) {
        auto* reply = static_cast<redisReply*>(r);
        // This one callback receives the subscribe confirmation and every later message, each an
        // array of kind, channel, then count or payload.
        if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
        auto* self = static_cast<RedisClient*>(ac->data);
        std::string_view kind(reply->element[0]->str, reply->element[0]->len);
        if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING && self->on_message_) {
          self->on_message_(std::string_view(reply->element[2]->str, reply->element[2]->len));
        } else if (kind == "subscribe" && self->on_subscribed) {
          self->on_subscribed();
        }
      },
      nullptr, 2, argv, lengths);
}

}  // namespace heron::server
