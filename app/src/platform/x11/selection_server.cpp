#include "platform/x11/selection_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/text.hpp"

namespace heron::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Texts larger than this are handed over in pieces of this size (the INCR protocol); it stays
// below the largest request every X server takes.
constexpr std::size_t kIncrChunk = 128 * 1024;
// A requester that stops taking the pieces of a large text is given up after this long.
constexpr auto kIncrAbandon = std::chrono::seconds(10);
// How long the main thread waits for the X server to answer while taking a selection.
constexpr auto kServerAnswer = std::chrono::seconds(2);

enum Atom : std::uint8_t {
  kClipboardAtom,
  kTargets,
  kTimestamp,
  kUtf8String,
  kText,
  kTextPlain,
  kTextPlainUtf8,
  kIncr,
  kPasswordManagerHint,
  kStampProperty,
  kAtomCount,
};

// Clipboard managers (and password managers' history filters) skip data offered with the hint.
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "text/plain", "text/plain;charset=utf-8",
    "INCR",      "x-kde-passwordManagerHint", "_HERON_SERVER_TIME",
};

// How long the application that pasted our text keeps getting it after the previous content was
// put back in its place: until it has asked nothing for this long.
constexpr auto kLingerQuiet = std::chrono::milliseconds(1000);

// What one selection offers.
struct Offered {
  bool owned = false;
  // Owned, yet offering nothing: what was put back was an empty clipboard. The selection is let go
  // of once no paste lingers.
  bool empty = false;
  std::string text;
  // Targets other than text, with their content (what another owner offered, put back by us).
  std::vector<std::pair<xcb_atom_t, std::string>> formats;
  // Whether `text` is offered at all (a saved clipboard may hold other targets only).
  bool has_text = true;
  bool transient = false;
  std::uint64_t id = 0;
  xcb_timestamp_t since = 0;
  // The dictated text, still served to the application that pasted it (its client's resource
  // base) until `linger_until`; see SelectionServer::put_back.
  std::string lingering;
  std::uint32_t paster = 0;
  Clock::time_point linger_until{};
  // The application a paste of this offer went to (expect_paste), 0 when none or unknown.
  std::uint32_t pasted_into = 0;

  bool lingers() const { return paster != 0; }
  void end_linger() {
    paster = 0;
    std::string().swap(lingering);
  }
  // No longer offered: the text (dictated, perhaps private) is not kept a moment longer than it
  // is served. A large piece still being handed over holds its own copy until it is done.
  void disown() {
    owned = false;
    empty = false;
    pasted_into = 0;
    std::string().swap(text);
    std::vector<std::pair<xcb_atom_t, std::string>>().swap(formats);
    has_text = true;
    end_linger();
  }
};

// A large text handed over piece by piece; the requester deletes the property for each next piece.
struct Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::string data;
  std::size_t offset = 0;
  bool transient = false;
  Clock::time_point last;
};

// The place of a selection in the server's per-selection state (index_of's numbering).
std::size_t slot(Selection s) {
  switch (s) {
    case Selection::Clipboard: return 0;
    case Selection::Primary: return 1;
  }
  return 0;
}

}  // namespace

struct SelectionServer::Impl {
  std::string display_name;
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  std::uint32_t resource_mask = 0;
  std::array<xcb_atom_t, kAtomCount> atoms{};
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> dead{false};

  std::mutex m;
  std::condition_variable cv;
  // Guarded by m.
  bool stopping = false;
  std::array<Offered, 2> offered;
  std::uint64_t next_id = 1;
  std::uint64_t stamps_wanted = 0;
  std::uint64_t stamps_seen = 0;
  xcb_timestamp_t stamp = 0;
  bool watching = false;
  bool any_client = false;
  std::uint32_t client = 0;
  bool mark_pending = false;
  bool keystroke_seen = false;
  bool read = false;
  Clock::time_point first_read;
  Clock::time_point last_request;

  // The server thread's own.
  std::vector<Transfer> transfers;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(m);
        stopping = true;
      }
      wake();
      thread.join();
    }
    if (c) xcb_disconnect(c);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  xcb_atom_t atom_of(Selection s) const {
    return s == Selection::Clipboard ? atoms[kClipboardAtom] : static_cast<xcb_atom_t>(XCB_ATOM_PRIMARY);
  }

  int index_of(xcb_atom_t selection) const {
    if (selection == atoms[kClipboardAtom]) return 0;
    if (selection == XCB_ATOM_PRIMARY) return 1;
    return -1;
  }

  // The server thread sleeps in poll(); replies read on the main thread may have queued events it
  // would not see there.
  void wake() const {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  bool broken() const { return dead.load() || xcb_connection_has_error(c) != 0; }

  // A timestamp of the X server: the time of a property change on our window.
  std::optional<xcb_timestamp_t> server_time() {
    std::unique_lock lock(m);
    const std::uint64_t wanted = ++stamps_wanted;
    lock.unlock();
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, atoms[kStampProperty], XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    wake();
    lock.lock();
    if (!cv.wait_for(lock, kServerAnswer, [&] { return stamps_seen >= wanted || dead.load(); }) || dead.load()) {
      return std::nullopt;
    }
    return stamp;
  }

  void run() {
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(c)) break;
      {
        std::lock_guard lock(m);
        if (stopping) break;
        // Everything the X server generated before the keystroke has been handled by now.
        if (mark_pending) {
          mark_pending = false;
          keystroke_seen = true;
        }
      }
      drop_abandoned_transfers();
      ::poll(fds.data(), fds.size(), poll_timeout());
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
      }
    }
    std::lock_guard lock(m);
    dead = true;
    for (auto& o : offered) o.disown();
    cv.notify_all();
  }

  // Ends the lingers that are over, letting go of a selection that offers nothing otherwise;
  // returns how long poll() may sleep until the next one is due (-1: for ever).
  int poll_timeout() {
    auto timeout = transfers.empty() ? Clock::duration::max() : Clock::duration(std::chrono::seconds(1));
    const auto now = Clock::now();
    std::lock_guard lock(m);
    for (std::size_t i = 0; i < offered.size(); ++i) {
      Offered& o = offered[i];
      if (!o.owned || !o.lingers()) continue;
      if (now < o.linger_until) {
        timeout = std::min<Clock::duration>(timeout, o.linger_until - now);
        continue;
      }
      o.end_linger();
      if (o.empty) {
        o.disown();
        xcb_set_selection_owner(c, XCB_NONE, atom_of(static_cast<Selection>(i)), XCB_CURRENT_TIME);
        xcb_flush(c);
      }
    }
    if (timeout == Clock::duration::max()) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  }

  void handle(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        int i = index_of(e->selection);
        std::lock_guard lock(m);
        // A clear older than our latest taking of the selection is stale.
        if (i >= 0 && e->owner == window && e->time >= offered[i].since) offered[i].disown();
        cv.notify_all();
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (e->window == window && e->atom == atoms[kStampProperty]) {
          std::lock_guard lock(m);
          stamp = e->time;
          ++stamps_seen;
          cv.notify_all();
        } else if (e->state == XCB_PROPERTY_DELETE) {
          continue_transfer(e->window, e->atom);
        }
        break;
      }
      default:
        break;  // errors of requests to windows that went away meanwhile, among others
    }
  }

  void serve(const xcb_selection_request_event_t& r) {
    const xcb_atom_t property = r.property != XCB_NONE ? r.property : r.target;
    const int i = index_of(r.selection);
    Offered o;
    if (i >= 0) {
      std::lock_guard lock(m);
      Offered& now = offered[i];
      if (now.lingers() && (r.requestor & ~resource_mask) == now.paster) {
        // The pasting application, perhaps in the middle of its paste: it keeps getting our text.
        now.linger_until = Clock::now() + kLingerQuiet;
        o.owned = now.owned;
        o.since = now.since;
        o.text = now.lingering;
        o.has_text = true;
        o.transient = true;
      } else {
        // Only the content asked for is copied: a saved image may be megabytes.
        o.owned = now.owned;
        o.empty = now.empty;
        o.has_text = now.has_text;
        o.transient = now.transient;
        o.since = now.since;
        if (r.target != atoms[kTargets]) o.text = now.text;
        for (const auto& [atom, data] : now.formats) o.formats.emplace_back(atom, atom == r.target ? data : std::string());
      }
    }
    bool ok = false;
    bool delivered = false;
    if (i >= 0 && o.owned && !o.empty && (r.time == XCB_CURRENT_TIME || r.time >= o.since)) {
      const auto format = std::ranges::find(o.formats, r.target, &std::pair<xcb_atom_t, std::string>::first);
      const bool text_target = r.target == atoms[kUtf8String] || r.target == atoms[kTextPlainUtf8] ||
                               r.target == XCB_ATOM_STRING || r.target == atoms[kText] || r.target == atoms[kTextPlain];
      if (r.target == atoms[kTargets]) {
        std::vector<xcb_atom_t> targets = {atoms[kTargets], atoms[kTimestamp]};
        if (o.has_text) {
          targets.insert(targets.end(), {atoms[kUtf8String], atoms[kTextPlainUtf8], XCB_ATOM_STRING, atoms[kText],
                                         atoms[kTextPlain]});
        }
        for (const auto& f : o.formats) targets.push_back(f.first);
        if (o.transient) targets.push_back(atoms[kPasswordManagerHint]);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        ok = true;
      } else if (r.target == atoms[kTimestamp]) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_INTEGER, 32, 1, &o.since);
        ok = true;
      } else if (r.target == atoms[kPasswordManagerHint]) {
        if (o.transient) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8, 6, "secret");
          ok = true;
        }
      } else if ((text_target && o.has_text) || format != o.formats.end()) {
        std::string bytes = format != o.formats.end() ? std::move(format->second)
                            : r.target == XCB_ATOM_STRING ? text::to_latin1(o.text)
                                                          : std::move(o.text);
        const xcb_atom_t type = r.target == atoms[kText] ? atoms[kUtf8String] : r.target;
        ok = true;
        if (bytes.size() > kIncrChunk) {
          start_transfer(r.requestor, property, type, std::move(bytes), o.transient);
        } else {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, type, 8,
                              static_cast<std::uint32_t>(bytes.size()), bytes.data());
          delivered = true;
        }
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = r.time;
    notify.requestor = r.requestor;
    notify.selection = r.selection;
    notify.target = r.target;
    notify.property = ok ? property : XCB_NONE;
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
    note_request(r.requestor, delivered && o.transient);
  }

  void start_transfer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string data, bool transient) {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(data.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms[kIncr], 32, 1, &size);
    transfers.push_back(Transfer{requestor, property, type, std::move(data), 0, transient, Clock::now()});
  }

  void continue_transfer(xcb_window_t requestor, xcb_atom_t property) {
    auto t = std::ranges::find_if(transfers, [&](const Transfer& x) { return x.requestor == requestor && x.property == property; });
    if (t == transfers.end()) return;
    const std::size_t n = std::min(kIncrChunk, t->data.size() - t->offset);
    // The last piece is followed by an empty one, which ends the transfer.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, t->type, 8, static_cast<std::uint32_t>(n),
                        t->data.data() + t->offset);
    xcb_flush(c);
    if (n == 0) {
      const bool transient = t->transient;
      transfers.erase(t);
      note_request(requestor, transient);
      return;
    }
    t->offset += n;
    t->last = Clock::now();
  }

  void drop_abandoned_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer& t) { return now - t.last > kIncrAbandon; });
  }

  // A request has been answered; with `delivered`, the dictated text itself went out. Only what
  // the pasting application asks after the keystroke counts: what it (or a clipboard manager)
  // fetches when it sees the clipboard change is no paste.
  void note_request(xcb_window_t requestor, bool delivered) {
    std::lock_guard lock(m);
    if (!watching || !keystroke_seen) return;
    if (!any_client && (requestor & ~resource_mask) != client) return;
    last_request = Clock::now();
    if (delivered && !read) {
      read = true;
      first_read = last_request;
    }
    cv.notify_all();
  }
};

SelectionServer::SelectionServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SelectionServer::~SelectionServer() = default;

std::expected<SelectionServer*, std::string> SelectionServer::get() {
  static std::unique_ptr<SelectionServer> server;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::unexpected("no X display (DISPLAY is not set)");
  if (server && (server->impl_->broken() || server->impl_->display_name != name)) server.reset();
  if (server) return server.get();

  auto impl = std::make_unique<Impl>();
  impl->display_name = name;
  int screen_number = 0;
  impl->c = xcb_connect(name, &screen_number);
  if (xcb_connection_has_error(impl->c)) return std::unexpected(std::string("cannot open the X display ") + name);
  const xcb_setup_t* setup = xcb_get_setup(impl->c);
  impl->resource_mask = setup->resource_id_mask;
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 1; ++i) xcb_screen_next(&screens);

  impl->window = xcb_generate_id(impl->c);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(impl->c, XCB_COPY_FROM_PARENT, impl->window, screens.data->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    values);
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(impl->c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(impl->c, cookies[i], nullptr);
    if (!reply) return std::unexpected(std::string("the X server of display ") + name + " did not answer");
    impl->atoms[i] = reply->atom;
    std::free(reply);
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(std::string("cannot create an event file descriptor"));
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  server.reset(new SelectionServer(std::move(impl)));
  return server.get();
}

std::expected<std::uint64_t, std::string> SelectionServer::offer(Selection selection, std::string text,
                                                                 bool transient) {
  Impl& s = *impl_;
  const auto failed = std::unexpected(std::string("could not take ownership of the X11 ") +
                                      (selection == Selection::Clipboard ? "clipboard" : "primary selection"));
  auto time = s.server_time();
  if (!time) return failed;
  const int i = static_cast<int>(selection);
  std::uint64_t id = 0;
  {
    // Ready before the X server makes us the owner: the first request may follow at once.
    std::lock_guard lock(s.m);
    id = s.next_id++;
    Offered& o = s.offered[i];
    o.disown();
    o.owned = true;
    o.text = std::move(text);
    o.transient = transient;
    o.id = id;
    o.since = *time;
  }
  const xcb_atom_t atom = s.atom_of(selection);
  xcb_set_selection_owner(s.c, s.window, atom, *time);
  xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(s.c, xcb_get_selection_owner(s.c, atom), nullptr);
  s.wake();
  const bool ours = reply && reply->owner == s.window;
  std::free(reply);
  if (!ours) {
    std::lock_guard lock(s.m);
    if (s.offered[i].id == id) s.offered[i].disown();
    return failed;
  }
  return id;
}

bool SelectionServer::holds(Selection selection, std::uint64_t offer) {
  std::lock_guard lock(impl_->m);
  const Offered& o = impl_->offered[slot(selection)];
  return o.owned && o.id == offer;
}

void SelectionServer::clear(Selection selection) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.m);
    s.offered[slot(selection)].disown();
  }
  xcb_set_selection_owner(s.c, XCB_NONE, s.atom_of(selection), XCB_CURRENT_TIME);
  xcb_flush(s.c);
  s.wake();
}

std::optional<std::string> SelectionServer::owned_text(Selection selection) {
  std::lock_guard lock(impl_->m);
  const Offered& o = impl_->offered[slot(selection)];
  if (!o.owned || o.empty || !o.has_text) return std::nullopt;
  return o.text;
}

std::vector<std::pair<std::string, std::string>> SelectionServer::owned_formats(Selection selection) {
  Impl& s = *impl_;
  std::vector<std::pair<xcb_atom_t, std::string>> formats;
  {
    std::lock_guard lock(s.m);
    const Offered& o = s.offered[slot(selection)];
    if (o.owned) formats = o.formats;
  }
  std::vector<std::pair<std::string, std::string>> named;
  for (auto& [atom, data] : formats) {
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(s.c, xcb_get_atom_name(s.c, atom), nullptr);
    if (!reply) continue;
    named.emplace_back(std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply)), std::move(data));
    std::free(reply);
  }
  return named;
}

std::optional<std::uint64_t> SelectionServer::put_back(Selection selection, std::uint64_t offer,
                                                       std::optional<std::string> text,
                                                       std::vector<std::pair<std::string, std::string>> formats) {
  Impl& s = *impl_;
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& f : formats) {
    cookies.push_back(xcb_intern_atom(s.c, 0, static_cast<std::uint16_t>(f.first.size()), f.first.data()));
  }
  std::vector<std::pair<xcb_atom_t, std::string>> by_atom;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(s.c, cookies[i], nullptr);
    if (reply) by_atom.emplace_back(reply->atom, std::move(formats[i].second));
    std::free(reply);
  }
  {
    std::lock_guard lock(s.m);
    Offered& o = s.offered[slot(selection)];
    if (!o.owned || o.id != offer) return std::nullopt;
    o.end_linger();
    if (o.pasted_into != 0) {
      o.lingering = std::move(o.text);
      o.paster = o.pasted_into;
      o.pasted_into = 0;
      o.linger_until = Clock::now() + kLingerQuiet;
    }
    o.empty = !text && by_atom.empty();
    o.has_text = text.has_value();
    o.text = std::move(text).value_or(std::string());
    o.formats = std::move(by_atom);
    o.transient = false;
    o.id = s.next_id++;
    offer = o.id;
    // An empty clipboard with no paste lingering is let go of at once.
    if (o.empty && !o.lingers()) {
      o.disown();
      offer = 0;
    }
  }
  if (offer == 0) {
    xcb_set_selection_owner(s.c, XCB_NONE, s.atom_of(selection), XCB_CURRENT_TIME);
    xcb_flush(s.c);
  }
  s.wake();
  return offer;
}

void SelectionServer::expect_paste(std::uint32_t focus) {
  std::lock_guard lock(impl_->m);
  impl_->watching = true;
  impl_->any_client = focus == 0;
  impl_->client = focus & ~impl_->resource_mask;
  impl_->mark_pending = false;
  impl_->keystroke_seen = false;
  impl_->read = false;
  for (auto& o : impl_->offered) o.pasted_into = o.owned && focus != 0 ? impl_->client : 0;
}

bool SelectionServer::wait_for_paste(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  Impl& s = *impl_;
  const auto start = Clock::now();
  // Requests the keystroke caused come after this round trip in the connection's event stream.
  std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
  std::unique_lock lock(s.m);
  s.mark_pending = true;
  lock.unlock();
  s.wake();
  lock.lock();
  bool read = false;
  for (;;) {
    const auto now = Clock::now();
    // The bound is for the first read; once the text went out, the application gets as long again
    // to finish asking.
    const auto deadline = (s.read ? s.first_read : start) + bound;
    auto wake_at = deadline;
    if (s.read) {
      // An application that took long to fetch the text is as slow between the fetches of one
      // paste (a browser fetches it twice, and its second fetch is the one it inserts).
      const auto quiet = std::max<Clock::duration>(grace, s.first_read - start);
      if (now - s.last_request >= quiet) {
        read = true;
        break;
      }
      wake_at = std::min(deadline, s.last_request + quiet);
    }
    if (now >= deadline || s.dead.load() || !s.offered[0].owned) break;
    s.cv.wait_until(lock, wake_at);
  }
  s.watching = false;
  return read;
}

}  // namespace heron::platform
