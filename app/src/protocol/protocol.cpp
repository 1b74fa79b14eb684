#include "protocol/protocol.hpp"

#include <array>
#include <boost/json.hpp>
#include <limits>

#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace heron {
namespace {

namespace bj = boost::json;
template <class T>
using Parsed = std::expected<T, std::string>;

// Every state, for reading one by its wire name.
constexpr std::array kRelayStates = {RelayState::Idle,     RelayState::Listening, RelayState::Reconnecting,
                                     RelayState::NoTarget, RelayState::Paired,    RelayState::Unpaired};

std::string quoted(std::string_view s) {
  std::string out;
  text::append_quoted(out, s);
  return out;
}

std::unexpected<std::string> missing(std::string_view key) {
  return std::unexpected("missing field " + quoted(key));
}
std::unexpected<std::string> wrong_type(std::string_view key, std::string_view expected) {
  return std::unexpected("invalid type for " + quoted(key) + ": expected " + std::string(expected));
}

Parsed<std::string> required_string(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return missing(key);
  if (!it->value().is_string()) return wrong_type(key, "a string");
  return std::string(it->value().get_string());
}

Parsed<std::optional<std::string>> optional_string(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) return wrong_type(key, "a string or null");
  return std::string(it->value().get_string());
}

Parsed<std::optional<std::uint32_t>> optional_u32(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  const auto& v = it->value();
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= std::int64_t(max)) {
    return static_cast<std::uint32_t>(v.get_int64());
  }
  if (v.is_uint64() && v.get_uint64() <= max) return static_cast<std::uint32_t>(v.get_uint64());
  return wrong_type(key, "an unsigned 32-bit integer or null");
}

// Finds the tag and returns its value; every variant is chosen by an exact, case-sensitive name.
Parsed<std::string> tag_of(const bj::value& v, std::string_view tag) {
  if (!v.is_object()) return std::unexpected(std::string("expected a JSON object"));
  return required_string(v.get_object(), tag);
}

template <std::size_t N>
Parsed<std::size_t> enum_index(const bj::object& o, std::string_view key,
                               const std::array<std::string_view, N>& names) {
  auto name = required_string(o, key);
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) return i;
  }
  return std::unexpected("unknown " + std::string(key) + " " + quoted(*name));
}

Parsed<DesktopOp> parse_op(const bj::value& v) {
  auto kind = tag_of(v, "kind");
  if (!kind) return std::unexpected(kind.error());
  const auto& o = v.get_object();
  if (*kind == "insert") {
    auto t = required_string(o, "text");
    if (!t) return std::unexpected(t.error());
    return op::Insert{std::move(*t)};
  }
  if (*kind == "backspace") {
    auto scope = enum_index(o, "scope", std::array<std::string_view, 2>{"word", "char"});
    if (!scope) return std::unexpected(scope.error());
    auto count = optional_u32(o, "count");
    if (!count) return std::unexpected(count.error());
    return op::Backspace{static_cast<BackspaceScope>(*scope), *count};
  }
  if (*kind == "newLine") return op::NewLine{};
  if (*kind == "newParagraph") return op::NewParagraph{};
  if (*kind == "nextField") return op::NextField{};
  if (*kind == "previousField") return op::PreviousField{};
  if (*kind == "clearField") return op::ClearField{};
  return std::unexpected("unknown kind " + quoted(*kind));
}

constexpr std::int64_t kEnvelopeVersion = 1;

Parsed<std::uint64_t> required_u64(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return missing(key);
  const auto& v = it->value();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  if (v.is_uint64()) return v.get_uint64();
  return wrong_type(key, "an unsigned 64-bit integer");
}

// The envelope of a sealed operation or a pairing request; `kind` is already known to be one.
Parsed<inbound::Envelope> parse_envelope(const bj::object& o, std::string_view kind) {
  auto version = o.find("v");
  if (version == o.end()) return missing("v");
  if (!version->value().is_int64() || version->value().get_int64() != kEnvelopeVersion)
    return std::unexpected(std::string("unsupported envelope version"));
  inbound::Envelope e{kind == "pair" ? inbound::Envelope::Kind::Pair : inbound::Envelope::Kind::Sealed, {}, 0, {}};
  auto phone = required_string(o, "phone");
  if (!phone) return std::unexpected(phone.error());
  e.phone = std::move(*phone);
  auto box = required_string(o, "box");
  if (!box) return std::unexpected(box.error());
  e.box = std::move(*box);
  if (e.kind == inbound::Envelope::Kind::Sealed) {
    auto n = required_u64(o, "n");
    if (!n) return std::unexpected(n.error());
    e.counter = *n;
  }
  return e;
}

bool is_envelope_kind(std::string_view kind) { return kind == "sealed" || kind == "pair"; }

}  // namespace

std::string_view platform_os() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

std::string_view wire_name(RelayState s) {
  switch (s) {
    case RelayState::Idle: return "idle";
    case RelayState::Listening: return "listening";
    case RelayState::Reconnecting: return "reconnecting";
    case RelayState::NoTarget: return "no_target";
    case RelayState::Paired: return "paired";
    case RelayState::Unpaired: return "unpaired";
  }
  return "idle";
}

std::string_view wire_name(AckStatus s) {
  switch (s) {
    case AckStatus::Injected: return "injected";
    case AckStatus::NoTarget: return "no_target";
    case AckStatus::Denied: return "denied";
    case AckStatus::Failed: return "failed";
  }
  return "failed";
}
std::string_view wire_name(BackspaceScope s) { return s == BackspaceScope::Word ? "word" : "char"; }

std::expected<DesktopInbound, std::string> parse_inbound(std::string_view frame) {
  auto value = json::parse_strict(frame);
  if (!value) return std::unexpected(value.error());
  auto type = tag_of(*value, "type");
  if (!type) return std::unexpected(type.error());
  const auto& o = value->get_object();

  if (*type == "session.start") {
    auto id = required_string(o, "sessionId");
    if (!id) return std::unexpected(id.error());
    auto host = optional_string(o, "mobileHostname");
    if (!host) return std::unexpected(host.error());
    return inbound::SessionStart{std::move(*id), std::move(*host)};
  }
  if (*type == "session.end") return inbound::SessionEnd{};
  if (*type == "op") {
    auto id = required_string(o, "opId");
    if (!id) return std::unexpected(id.error());
    auto it = o.find("op");
    if (it == o.end()) return missing("op");
    if (auto kind = tag_of(it->value(), "kind"); kind && is_envelope_kind(*kind)) {
      auto envelope = parse_envelope(it->value().get_object(), *kind);
      if (!envelope) return std::unexpected(envelope.error());
      return inbound::SealedOp{std::move(*id), std::move(*envelope)};
    }
    auto op = parse_op(it->value());
    if (!op) return std::unexpected(op.error());
    return inbound::Op{std::move(*id), std::move(*op)};
  }
  if (*type == "state") {
    auto name = required_string(o, "state");
    if (!name) return std::unexpected(name.error());
    for (RelayState s : kRelayStates) {
      if (wire_name(s) == *name) return inbound::State{s};
    }
    return std::unexpected("unknown state " + quoted(*name));
  }
  if (*type == "error") {
    auto msg = required_string(o, "message");
    if (!msg) return std::unexpected(msg.error());
    return inbound::Error{std::move(*msg)};
  }
  return std::unexpected("unknown type " + quoted(*type));
}

std::expected<SealedContent, std::string> parse_sealed_content(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("expected a JSON object"));
  const auto& o = value->get_object();
  auto id = required_string(o, "opId");
  if (!id) return std::unexpected(id.error());
  auto it = o.find("op");
  if (it == o.end()) return missing("op");
  auto op = parse_op(it->value());
  if (!op) return std::unexpected(op.error());
  return SealedContent{std::move(*id), std::move(*op)};
}

std::string encode_outbound(const DesktopOutbound& msg) {
  auto opt = [](const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); };
  bj::object o;
  if (auto* s = std::get_if<outbound::Subscribe>(&msg)) {
    o["type"] = "desktop.subscribe";
    o["sessionId"] = opt(s->session_id);
    o["hostname"] = opt(s->hostname);
    o["os"] = opt(s->os);
  } else if (auto* a = std::get_if<outbound::Ack>(&msg)) {
    o["type"] = "desktop.ack";
    o["opId"] = a->op_id;
    o["status"] = wire_name(a->status);
    if (a->latency_ms) o["latencyMs"] = *a->latency_ms;
    if (a->box) o["box"] = *a->box;
  } else if (auto* t = std::get_if<outbound::Target>(&msg)) {
    o["type"] = "desktop.target";
    o["hasEditableFocus"] = t->has_editable_focus;
    if (t->bundle_id) o["bundleId"] = *t->bundle_id;
  }
  return json::write_compact(o);
}

std::string encode_sealed_outcome(const outbound::Ack& ack) {
  bj::object o;
  o["opId"] = ack.op_id;
  o["status"] = wire_name(ack.status);
  if (ack.latency_ms) o["latencyMs"] = *ack.latency_ms;
  return json::write_compact(o);
}

std::string describe(const DesktopOp& op) {
  struct {
    // The text itself is what the user dictated: the log, which ends up on disk, gets its length only.
    std::string operator()(const op::Insert& i) { return "Insert { text: <" + std::to_string(i.text.size()) + " bytes> }"; }
    std::string operator()(const op::Backspace& b) {
      return "Backspace { scope: " + std::string(wire_name(b.scope)) +
             ", count: " + (b.count ? std::to_string(*b.count) : "null") + " }";
    }
    std::string operator()(const op::NewLine&) { return "NewLine"; }
    std::string operator()(const op::NewParagraph&) { return "NewParagraph"; }
    std::string operator()(const op::NextField&) { return "NextField"; }
    std::string operator()(const op::PreviousField&) { return "PreviousField"; }
    std::string operator()(const op::ClearField&) { return "ClearField"; }
  } visitor;
  return std::visit(visitor, op);
}

}  // namespace heron
