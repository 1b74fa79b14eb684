/*
 * Encodes and decodes the receiver–window messages as compact JSON lines. Decoding is strict: the
 * type must be known, and the key count must match exactly, with each value of the right JSON
 * type. `LineReader` buffers incoming bytes, and `next` hands out one line at a time for the
 * decoders. Once any line exceeds `kMaxLine`, its `overflowed_` flag drops all further input.
 */
#include "shell/common/window_channel.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <utility>

namespace heron::shell::window_channel {
namespace {

// Combines lambdas into one visitor for `std::visit`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Written out for compilers without deduction for aggregates (clang 16, which builds the fuzz targets).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Compact JSON escapes newlines inside strings, so each message is exactly one line.
QByteArray line(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'; }

// Arrays and plain values are refused as well as unparsable text.
std::optional<QJsonObject> object_of(QByteArrayView text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toByteArray(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// An id must be an integral JSON number. 7 passes, but 7.5 does not: `toInteger` gives 0 for it,
// which differs.
bool is_id(const QJsonValue& v) { return v.isDouble() && v.toDouble() == static_cast<double>(v.toInteger()); }

}  // namespace

QByteArray encode(const ToWindow& message) {
  return std::visit(Overloaded{
                        [](const Focus& f) {
                          QJsonObject o{{"type", "focus"}};
                          // Empty tokens are left out, and decoding leaves absent keys empty, so a
                          // `Focus` survives the round trip.
                          if (!f.activation_token.isEmpty()) o["token"] = f.activation_token;
                          if (!f.startup_id.isEmpty()) o["startup_id"] = f.startup_id;
                          return line(o);
                        },
                        [](const Event& e) {
                          return line({{"type", "event"}, {"name", e.name}, {"payload", e.payload_json}});
                        },
                        [](const Settle& s) {
                          return line({{"type", "settle"}, {"id", s.id}, {"ok", s.ok}, {"json", s.json}});
                        },
                    },
                    message);
}

QByteArray encode(const Invoke& message) {
  return line({{"type", "invoke"}, {"id", message.id}, {"command", message.command}, {"args", message.args_json}});
}

std::optional<ToWindow> decode_to_window(QByteArrayView text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  const QString type = o->value("type").toString();
  if (type == "focus") {
    Focus focus;
    // Starts at 1 for "type" and counts each optional key found. Any other key makes the sizes
    // differ. For example, {"type":"focus","token":"a"} has size 2, which equals known = 2.
    qsizetype known = 1;
    for (auto [key, field] : {std::pair{"token", &focus.activation_token}, std::pair{"startup_id", &focus.startup_id}}) {
      if (!o->contains(key)) continue;
      if (!o->value(key).isString()) return std::nullopt;
      *field = o->value(key).toString();
      ++known;
    }
    if (o->size() != known) return std::nullopt;
    return focus;
  }
  // The exact size refuses objects with extra keys.
  if (type == "event" && o->size() == 3 && o->value("name").isString() && o->value("payload").isString()) {
    return Event{o->value("name").toString(), o->value("payload").toString()};
  }
  if (type == "settle" && o->size() == 4 && is_id(o->value("id")) && o->value("ok").isBool() &&
      o->value("json").isString()) {
    return Settle{o->value("id").toInteger(), o->value("ok").toBool(), o->value("json").toString()};
  }
  return std::nullopt;
}

std::optional<Invoke> decode_invoke(QByteArrayView text) {
  auto o = object_of(text);
  if (!o || o->size() != 4 || o->value("type").toString() != "invoke" || !is_id(o->value("id")) ||
      !o->value("command").isString() || !o->value("args").isString()) {
    return std::nullopt;
  }
  return Invoke{o->value("id").toInteger(), o->value("command").toString(), o->value("args").toString()};
}

void LineReader::append(QByteArrayView bytes) {
  if (overflowed_) return;
  pending_.append(bytes);
  // Only the unfinished line grows; finished ones are measured as they are taken.
  if (pending_.size() - (pending_.lastIndexOf('\n') + 1) > kMaxLine) {
    overflowed_ = true;
    pending_.clear();
  }
}

std::optional<QByteArray> LineReader::next() {
  const qsizetype newline = pending_.indexOf('\n');
  if (overflowed_ || newline < 0) return std::nullopt;
  // This catches a finished line longer than the limit whose newline came in the same append.
  if (newline > kMaxLine) {
    overflowed_ = true;
    pending_.clear();
    return std::nullopt;
  }
  QByteArray text = pending_.left(newline);
  // Removes the newline along with the line.
  pending_.remove(0, newline + 1);
  return text;
}

}  // namespace heron::shell::window_channel
