#include <gtest/gtest.h>

#include "protocol/protocol.hpp"

namespace heron {
namespace {

TEST(ParseInbound, AcceptsTheProtocolsMessages) {
  struct Case {
    const char* frame;
    DesktopInbound expected;
  } cases[] = {
      {R"({"opId":"x","op":{"text":"hi","kind":"insert"},"type":"op"})", inbound::Op{"x", op::Insert{"hi"}}},
      {R"({"type":"op","opId":"x","op":{"kind":"backspace","scope":"word"}})",
       inbound::Op{"x", op::Backspace{BackspaceScope::Word, std::nullopt}}},
      {R"({"type":"op","opId":"x","op":{"kind":"backspace","scope":"word","count":null}})",
       inbound::Op{"x", op::Backspace{BackspaceScope::Word, std::nullopt}}},
      {R"({"type":"op","opId":"x","op":{"kind":"backspace","scope":"char","count":4294967295}})",
       inbound::Op{"x", op::Backspace{BackspaceScope::Char, 4294967295u}}},
      {R"({"type":"op","opId":"","op":{"kind":"newLine","junk":[1]}})", inbound::Op{"", op::NewLine{}}},
      {R"({"type":"op","opId":"p","op":{"kind":"newParagraph"}})", inbound::Op{"p", op::NewParagraph{}}},
      {R"({"type":"op","opId":"n","op":{"kind":"nextField"}})", inbound::Op{"n", op::NextField{}}},
      {R"({"type":"op","opId":"v","op":{"kind":"previousField"}})", inbound::Op{"v", op::PreviousField{}}},
      {R"({"type":"op","opId":"c","op":{"kind":"clearField"}})", inbound::Op{"c", op::ClearField{}}},
      {R"({"type":"session.end","extra":1})", inbound::SessionEnd{}},
      {R"({"type":"session.start","sessionId":"s"})", inbound::SessionStart{"s", std::nullopt}},
      {R"({"type":"session.start","sessionId":"s","mobileHostname":null})", inbound::SessionStart{"s", std::nullopt}},
      {R"({"type":"session.start","sessionId":"s","mobileHostname":"Zoë's phone"})",
       inbound::SessionStart{"s", "Zoë's phone"}},
      {R"({"type":"state","state":"no_target"})", inbound::State{RelayState::NoTarget}},
      {R"({"type":"state","state":"unpaired"})", inbound::State{RelayState::Unpaired}},
      {R"({"type":"error","message":"boom"})", inbound::Error{"boom"}},
      {" \n{\"type\":\"session.end\"}\t\r\n ", inbound::SessionEnd{}},
      {R"({"type":"op","opId":"r","op":{"box":"Ym94","n":9007199254740993,"phone":"cGs","v":1,"kind":"sealed"}})",
       inbound::SealedOp{"r", {inbound::Envelope::Kind::Sealed, "cGs", 9007199254740993u, "Ym94"}}},
      {R"({"type":"op","opId":"r","op":{"kind":"pair","v":1,"phone":"cGs","box":"Ym94","n":5}})",
       inbound::SealedOp{"r", {inbound::Envelope::Kind::Pair, "cGs", 0, "Ym94"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_inbound(c.frame);
    ASSERT_TRUE(parsed) << c.frame << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.frame;
  }
  EXPECT_EQ(static_cast<int>(std::get<inbound::State>(*parse_inbound(R"({"type":"state","state":"no_target"})")).state),
            3);
}

TEST(ParseInbound, RejectsWhatTheProtocolDoesNotAllow) {
  const char* bad[] = {
      R"({"type":"op","opId":"x","op":{"kind":"backspace"}})",          // scope required
      R"({"type":"state","state":"NoTarget"})",                          // exact wire names
      R"({"type":"op","opId":7,"op":{"kind":"newLine"}})",               // opId must be a string
      R"({"type":"op","op":{"kind":"newLine"}})",                        // opId missing
      R"({"type":"op","opId":"x"})",                                     // op missing
      R"({"type":"op","opId":"x","op":{"kind":"Insert","text":"a"}})",   // case-sensitive kind
      R"({"type":"op","opId":"x","op":{"text":"a"}})",                   // kind missing
      R"({"type":"op","opId":"x","op":{"kind":"insert"}})",              // text missing
      R"({"type":"op","opId":"x","op":{"kind":"backspace","scope":"char","count":-1}})",
      R"({"type":"op","opId":"x","op":{"kind":"backspace","scope":"char","count":4294967296}})",
      R"({"type":"op","opId":"x","op":{"kind":"backspace","scope":"char","count":1.5}})",
      R"({"type":"op","opId":"x","op":{"kind":"backspace","scope":"char","count":"2"}})",
      R"({"type":"session.start","sessionId":null})",
      R"({"type":"session.start"})",
      R"({"type":"session.start","sessionId":"s","mobileHostname":3})",
      R"({"type":"error"})",
      R"({"type":"unknown"})",
      R"({"type":"session.end","type":"session.end"})",  // tag twice
      R"({"type":"op","opId":"x","opId":"y","op":{"kind":"newLine"}})",
      R"({"type":"op","opId":"x","op":{"kind":"newLine","kind":"newLine"}})",
      R"({"type":"op","opId":"x","op":{"kind":"sealed","v":2,"phone":"p","n":1,"box":"b"}})",  // unknown version
      R"({"type":"op","opId":"x","op":{"kind":"sealed","phone":"p","n":1,"box":"b"}})",        // version missing
      R"({"type":"op","opId":"x","op":{"kind":"sealed","v":1,"phone":"p","box":"b"}})",        // counter missing
      R"({"type":"op","opId":"x","op":{"kind":"sealed","v":1,"phone":"p","n":-1,"box":"b"}})",
      R"({"type":"op","opId":"x","op":{"kind":"sealed","v":1,"n":1,"box":"b"}})",              // phone missing
      R"({"type":"op","opId":"x","op":{"kind":"pair","v":1,"phone":"p"}})",                    // box missing
      R"({"type":1})",
      R"({"state":"idle"})",
      R"({"type":"session.end"}{"type":"session.end"})",
      R"({"type":"session.end"} x)",
      R"(["session.end"])",
      R"("session.end")",
      "",
  };
  for (const char* frame : bad) {
    auto parsed = parse_inbound(frame);
    EXPECT_FALSE(parsed) << frame;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << frame;
    }
  }
}

TEST(ParseInbound, ErrorTextsNameTheProblem) {
  EXPECT_EQ(parse_inbound(R"({"type":"op","op":{"kind":"newLine"}})").error(), R"(missing field "opId")");
  EXPECT_EQ(parse_inbound(R"({"type":"nope"})").error(), R"(unknown type "nope")");
  EXPECT_EQ(parse_inbound(R"({"type":"state","state":"x","state":"y"})").error(), R"(duplicate key "state")");
}

TEST(ParseSealedContent, ReadsOnePlainOperationAndItsId) {
  EXPECT_EQ(parse_sealed_content(R"({"op":{"kind":"insert","text":"hi"},"opId":"a7"})"),
            (SealedContent{"a7", op::Insert{"hi"}}));
  for (const char* bad : {R"({"opId":"a","op":{"kind":"sealed","v":1,"phone":"p","n":1,"box":"b"}})",  // no nesting
                          R"({"op":{"kind":"newLine"}})", R"({"opId":"a"})", R"([])", "", R"({"opId":"a","op":{"kind":"newLine"}} x)"})
    EXPECT_FALSE(parse_sealed_content(bad)) << bad;
}

TEST(EncodeOutbound, IsByteExact) {
  struct Case {
    DesktopOutbound msg;
    std::string_view json;
  } cases[] = {
      {outbound::Subscribe{"dev", std::nullopt, "macos"},
       R"({"type":"desktop.subscribe","sessionId":"dev","hostname":null,"os":"macos"})"},
      {outbound::Subscribe{std::nullopt, "mac mini", "linux"},
       R"({"type":"desktop.subscribe","sessionId":null,"hostname":"mac mini","os":"linux"})"},
      {outbound::Ack{"a1", AckStatus::Injected, 184},
       R"({"type":"desktop.ack","opId":"a1","status":"injected","latencyMs":184})"},
      {outbound::Ack{"a\"\\\n\xC3\xA9", AckStatus::Failed, std::nullopt},
       R"({"type":"desktop.ack","opId":"a\"\\\n)" "\xC3\xA9" R"(","status":"failed"})"},
      {outbound::Ack{"x", AckStatus::NoTarget, 18446744073709551615ull},
       R"({"type":"desktop.ack","opId":"x","status":"no_target","latencyMs":18446744073709551615})"},
      {outbound::Ack{"x", AckStatus::Denied, 0}, R"({"type":"desktop.ack","opId":"x","status":"denied","latencyMs":0})"},
      {outbound::Ack{"r", AckStatus::Injected, 40, "Ym94"},
       R"({"type":"desktop.ack","opId":"r","status":"injected","latencyMs":40,"box":"Ym94"})"},
      {outbound::Target{true, "com.example.editor"},
       R"({"type":"desktop.target","hasEditableFocus":true,"bundleId":"com.example.editor"})"},
      {outbound::Target{false, std::nullopt}, R"({"type":"desktop.target","hasEditableFocus":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_outbound(c.msg), c.json);
}

TEST(Platform, OsIsTheBuildPlatform) {
#ifdef __APPLE__
  EXPECT_EQ(platform_os(), "macos");
#else
  EXPECT_EQ(platform_os(), "linux");
#endif
}

}  // namespace
}  // namespace heron
