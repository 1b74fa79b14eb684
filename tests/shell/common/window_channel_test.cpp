// The messages between the receiver and its window process: what one side writes the other reads
// back exactly, and nothing else is taken for a message.
#include "shell/common/window_channel.hpp"

#include <gtest/gtest.h>

namespace heron::shell::window_channel {
namespace {

TEST(WindowChannel, MessagesReadBackExactlyOnOneLineEach) {
  // Newlines, quotes, non-ASCII text and an embedded NUL stay inside their line.
  const QString awkward = QString::fromUtf8("line one\nline \"two\"\r\n\tü € 🐦 ") + QChar(u'\0') + "end";
  const ToWindow to_window[] = {Focus{}, Focus{"kwin-1234", {}}, Focus{{}, "heron-7-1_TIME2000"}, Focus{awkward, awkward},
                                Event{"auth:changed", "true"}, Event{awkward, awkward},
                                Settle{9007199254740991LL, true, "null"}, Settle{1, false, "\"invalid credentials\""},
                                Settle{2, true, awkward}};
  for (const auto& message : to_window) {
    const QByteArray line = encode(message);
    ASSERT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1) << line.toStdString();
    auto back = decode_to_window(line.chopped(1));
    ASSERT_TRUE(back.has_value()) << line.toStdString();
    EXPECT_EQ(back->index(), message.index());
    if (auto* f = std::get_if<Focus>(&message)) {
      EXPECT_EQ(std::get<Focus>(*back).activation_token, f->activation_token);
      EXPECT_EQ(std::get<Focus>(*back).startup_id, f->startup_id);
    } else if (auto* e = std::get_if<Event>(&message)) {
      EXPECT_EQ(std::get<Event>(*back).name, e->name);
      EXPECT_EQ(std::get<Event>(*back).payload_json, e->payload_json);
    } else if (auto* s = std::get_if<Settle>(&message)) {
      EXPECT_EQ(std::get<Settle>(*back).id, s->id);
      EXPECT_EQ(std::get<Settle>(*back).ok, s->ok);
      EXPECT_EQ(std::get<Settle>(*back).json, s->json);
    }
  }
  const Invoke invoke{42, "do_login", "{\"email\":\"a@b\",\"password\":\"" + awkward + "\"}"};
  const QByteArray line = encode(invoke);
  EXPECT_EQ(line.count('\n'), 1);
  auto back = decode_invoke(line.chopped(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, 42);
  EXPECT_EQ(back->command, invoke.command);
  EXPECT_EQ(back->args_json, invoke.args_json);
}

TEST(WindowChannel, AnythingElseIsNoMessage) {
  const char* not_to_window[] = {
      "", "null", "[]", "{", "{\"type\":\"focus\",\"extra\":1}", "{\"type\":\"focus\",\"token\":7}",
      "{\"type\":\"focus\",\"token\":\"t\",\"extra\":\"x\"}", "{\"type\":\"hide\"}",
      "{\"type\":\"event\",\"name\":\"x\"}", "{\"type\":\"event\",\"name\":1,\"payload\":\"true\"}",
      "{\"type\":\"settle\",\"id\":1.5,\"ok\":true,\"json\":\"null\"}",
      "{\"type\":\"settle\",\"id\":\"1\",\"ok\":true,\"json\":\"null\"}",
      "{\"type\":\"settle\",\"id\":1,\"ok\":1,\"json\":\"null\"}",
      "{\"type\":\"invoke\",\"id\":1,\"command\":\"bootstrap\",\"args\":\"null\"}"};
  for (const char* line : not_to_window) EXPECT_FALSE(decode_to_window(QByteArray(line)).has_value()) << line;

  const char* not_invoke[] = {"", "{\"type\":\"focus\"}", "{\"type\":\"invoke\",\"id\":1,\"command\":\"x\"}",
                              "{\"type\":\"invoke\",\"id\":1,\"command\":\"x\",\"args\":null}",
                              "{\"type\":\"invoke\",\"id\":1e300,\"command\":\"x\",\"args\":\"null\"}",
                              "{\"type\":\"invoke\",\"id\":1,\"command\":\"x\",\"args\":\"null\",\"more\":0}"};
  for (const char* line : not_invoke) EXPECT_FALSE(decode_invoke(QByteArray(line)).has_value()) << line;
}

TEST(WindowChannel, LinesArriveWholeWhateverTheChunksAndTooLongALineStopsTheReader) {
  const QByteArray stream = encode(Focus{}) + encode(Event{"e", "1"}) + encode(Settle{3, true, "null"});
  for (qsizetype chunk : {qsizetype(1), qsizetype(7), stream.size()}) {
    LineReader reader;
    std::vector<QByteArray> lines;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
      reader.append(QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at)));
      while (auto line = reader.next()) lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), 3u) << chunk;
    EXPECT_EQ(lines[1] + '\n', encode(Event{"e", "1"}));
    EXPECT_FALSE(reader.overflowed());
  }

  LineReader reader;
  reader.append(encode(Focus{}));
  reader.append(QByteArray(LineReader::kMaxLine, 'x'));
  EXPECT_FALSE(reader.overflowed()) << "a line of the largest size is allowed";
  reader.append("y");
  EXPECT_TRUE(reader.overflowed());
  EXPECT_FALSE(reader.next().has_value()) << "nothing is read after an overflow";
}

}  // namespace
}  // namespace heron::shell::window_channel
