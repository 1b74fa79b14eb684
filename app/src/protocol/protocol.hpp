// The relay's wire protocol: the messages of the desktop role in both directions and the editing
// operations they carry, with their exact JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace heron {

enum class BackspaceScope : std::uint8_t { Word, Char };

// The pairing state; the value is also the tray's state index.
enum class RelayState : std::uint8_t { Idle = 0, Listening, Reconnecting, NoTarget, Paired, Unpaired };

enum class AckStatus : std::uint8_t { Injected = 0, NoTarget, Denied, Failed };

namespace op {
struct Insert {
  std::string text;
  bool operator==(const Insert&) const = default;
};
struct Backspace {
  BackspaceScope scope;
  std::optional<std::uint32_t> count;
  bool operator==(const Backspace&) const = default;
};
struct NewLine {
  bool operator==(const NewLine&) const = default;
};
struct NewParagraph {
  bool operator==(const NewParagraph&) const = default;
};
struct NextField {
  bool operator==(const NextField&) const = default;
};
struct PreviousField {
  bool operator==(const PreviousField&) const = default;
};
struct ClearField {
  bool operator==(const ClearField&) const = default;
};
}  // namespace op

using DesktopOp = std::variant<op::Insert, op::Backspace, op::NewLine, op::NewParagraph, op::NextField,
                               op::PreviousField, op::ClearField>;

namespace inbound {
struct SessionStart {
  std::string session_id;
  std::optional<std::string> mobile_hostname;
  bool operator==(const SessionStart&) const = default;
};
struct SessionEnd {
  bool operator==(const SessionEnd&) const = default;
};
struct Op {
  std::string op_id;
  DesktopOp op;
  bool operator==(const Op&) const = default;
};
struct State {
  RelayState state;
  bool operator==(const State&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// What a paired phone sends instead of a plain operation: {"kind":"sealed","v":1,"phone":…,"n":…,
// "box":…} with the real operation and its id inside the box, or {"kind":"pair","v":1,"phone":…,
// "box":…} to pair. Keys and boxes stay base64url here; the relay sees nothing else.
struct Envelope {
  enum class Kind : std::uint8_t { Sealed, Pair };
  Kind kind;
  std::string phone;      // the phone's public key
  std::uint64_t counter;  // 0 for a pairing request
  std::string box;
  bool operator==(const Envelope&) const = default;
};
struct SealedOp {
  std::string op_id;  // the relay's id, for the acknowledgement; the real one is inside the box
  Envelope envelope;
  bool operator==(const SealedOp&) const = default;
};
}  // namespace inbound

using DesktopInbound = std::variant<inbound::SessionStart, inbound::SessionEnd, inbound::Op, inbound::State,
                                    inbound::Error, inbound::SealedOp>;

// What a sealed box holds: {"opId":…,"op":{…}} with a plain operation.
struct SealedContent {
  std::string op_id;
  DesktopOp op;
  bool operator==(const SealedContent&) const = default;
};

namespace outbound {
struct Subscribe {
  std::optional<std::string> session_id;
  std::optional<std::string> hostname;
  std::optional<std::string> os;
};
struct Ack {
  std::string op_id;
  AckStatus status;
  std::optional<std::uint64_t> latency_ms;
  // For a sealed operation: the outcome sealed for the phone, written last as "box".
  std::optional<std::string> box = std::nullopt;
};
// Whether an editable field has the keyboard focus, and which application owns it.
struct Target {
  bool has_editable_focus;
  std::optional<std::string> bundle_id;
};
}  // namespace outbound

using DesktopOutbound = std::variant<outbound::Subscribe, outbound::Ack, outbound::Target>;

// "macos" or "linux": the platform this binary was built for.
std::string_view platform_os();

std::string_view wire_name(RelayState s);
std::string_view wire_name(AckStatus s);
std::string_view wire_name(BackspaceScope s);

// The text of one text frame. The error is the reader's message.
std::expected<DesktopInbound, std::string> parse_inbound(std::string_view frame);

// The opened text of a sealed operation's box. The error is the reader's message.
std::expected<SealedContent, std::string> parse_sealed_content(std::string_view text);

// What a sealed operation's acknowledgement carries inside its box, for the phone alone:
// {"opId":…,"status":…,"latencyMs":…} with the operation's own id.
std::string encode_sealed_outcome(const outbound::Ack& ack);

// Compact JSON with the members in their fixed order.
std::string encode_outbound(const DesktopOutbound& msg);

// Readable form of an operation for the log, e.g. Insert { text: <2 bytes> }: kind and members, the
// inserted text by its length in bytes only.
std::string describe(const DesktopOp& op);

}  // namespace heron
