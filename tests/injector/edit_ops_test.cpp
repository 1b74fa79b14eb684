// The exact key and pasteboard sequence of every editing operation and its failure rules, read off
// the recording backend.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "injector/edit_ops.hpp"
#include "platform/recording/recording_backend.hpp"
#include "support/log_capture.hpp"

namespace heron {
namespace {

using platform::RecordingBackend;
using platform::RecordingOptions;

// One row of a table run by run_cases: the operation, the recording backend's setup, the whole
// transcript expected from it, and the error text expected, where nullopt means the operation must
// succeed.
struct Case {
  std::string name;
  DesktopOp op;
  RecordingOptions options;
  std::string transcript;
  std::optional<std::string> error;  // nullopt: success
};

// Joins n copies of step with single spaces and no trailing space, so repeat("click(Delete)", 2)
// is "click(Delete) click(Delete)". An n of 0 or less gives an empty string.
std::string repeat(const std::string& step, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + step;
  return out;
}

// Refuses the n-th key action, and also the also-th. The tables count from 1 over key actions
// only: pauses and pasteboard steps do not count. For clear field, press(Command) is 1, click(a)
// 2, release(Command) 3 and the click(Delete) after pause(20) is 4. The default also of 0 leaves
// the second slot matching nothing.
RecordingOptions failing_action(int n, int also = 0) {
  RecordingOptions o;
  o.failing_key_actions = {n, also};
  return o;
}

// Each case gets a fresh backend, so refusal counters and pasteboard contents never carry over.
// The transcript is compared even when the operation fails, because where a sequence stops is part
// of the rule under test. An ASSERT here returns from run_cases and skips the cases left.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend(c.options);
    auto result = perform_op(c.op, backend);
    EXPECT_EQ(backend.transcript(), c.transcript);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << "expected " << *c.error;
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      // gtest only builds the streamed message when the check fails, so error() is read only on a
      // result that holds no value.
      EXPECT_TRUE(result.has_value()) << result.error().text();
    }
    // Checked after every case, failed ones included: whatever way the operation ended, it must
    // not keep a synthesiser alive.
    EXPECT_EQ(backend.live_synths(), 0) << "the synthesiser outlived the operation";
  }
}

// Both start with no count; the first table shows that an absent count and a count of 0 each give
// a single step.
const op::Backspace kChar{BackspaceScope::Char, std::nullopt};
const op::Backspace kWord{BackspaceScope::Word, std::nullopt};

// Takes the backspace by value, so kChar and kWord stay unchanged for the other rows.
op::Backspace count(op::Backspace b, std::uint32_t n) {
  b.count = n;
  return b;
}

// In the recording backend's vocabulary, click is a press and release of one key. A word is
// deleted with Option held around Delete, and clearing a field selects all, waits 20, then
// deletes.
TEST(EditOps, KeySequencesOfEveryOperation) {
  const std::string word = "press(Option) click(Delete) release(Option)";
  run_cases({
      {"char, count absent", kChar, {}, "click(Delete)", {}},
      {"char, count 0", count(kChar, 0), {}, "click(Delete)", {}},
      {"char, count 1", count(kChar, 1), {}, "click(Delete)", {}},
      {"char, count 5", count(kChar, 5), {}, repeat("click(Delete)", 5), {}},
      {"word, count absent", kWord, {}, word, {}},
      {"word, count 3", count(kWord, 3), {}, repeat(word, 3), {}},
      {"new line", op::NewLine{}, {}, "click(Return)", {}},
      {"new paragraph", op::NewParagraph{}, {}, "click(Return) click(Return)", {}},
      {"next field", op::NextField{}, {}, "click(Tab)", {}},
      {"previous field", op::PreviousField{}, {}, "press(Shift) click(Tab) release(Shift)", {}},
      {"clear field", op::ClearField{}, {}, "press(Command) click(a) release(Command) pause(20) click(Delete)", {}},
  });
}

// A "!" marks the refused action. After a refusal no further key is sent, but every modifier still
// held gets an auto-release entry. A refused press leaves nothing held, so it gets none. When two
// actions fail, the first error is the one returned.
TEST(EditOps, AFailedKeyEndsTheSequenceButModifiersAreStillReleased) {
  run_cases({
      {"char ×5, third fails", count(kChar, 5), failing_action(3), repeat("click(Delete)", 2) + " click(Delete)!",
       "keyboard: click(Delete) was refused"},
      {"word ×3, first Delete fails", count(kWord, 3), failing_action(2),
       "press(Option) click(Delete)! release(Option)", "keyboard: click(Delete) was refused"},
      {"word, Option release fails", kWord, failing_action(3),
       "press(Option) click(Delete) release(Option)! auto-release(Option)", "keyboard: release(Option) was refused"},
      {"new paragraph, first Return fails", op::NewParagraph{}, failing_action(1), "click(Return)!",
       "keyboard: click(Return) was refused"},
      {"new paragraph, second Return fails", op::NewParagraph{}, failing_action(2), "click(Return) click(Return)!",
       "keyboard: click(Return) was refused"},
      {"previous field, Shift fails", op::PreviousField{}, failing_action(1), "press(Shift)!",
       "keyboard: press(Shift) was refused"},
      {"previous field, Tab fails", op::PreviousField{}, failing_action(2), "press(Shift) click(Tab)! release(Shift)",
       "keyboard: click(Tab) was refused"},
      {"previous field, Tab and the release fail: the Tab's error wins", op::PreviousField{}, failing_action(2, 3),
       "press(Shift) click(Tab)! release(Shift)! auto-release(Shift)", "keyboard: click(Tab) was refused"},
      {"clear field, Command fails", op::ClearField{}, failing_action(1), "press(Command)!",
       "keyboard: press(Command) was refused"},
      {"clear field, a fails", op::ClearField{}, failing_action(2), "press(Command) click(a)! release(Command)",
       "keyboard: click(a) was refused"},
      {"clear field, a and the release fail: the a's error wins", op::ClearField{}, failing_action(2, 3),
       "press(Command) click(a)! release(Command)! auto-release(Command)", "keyboard: click(a) was refused"},
      {"clear field, Command release fails", op::ClearField{}, failing_action(3),
       "press(Command) click(a) release(Command)! auto-release(Command)", "keyboard: release(Command) was refused"},
      {"clear field, Delete fails", op::ClearField{}, failing_action(4),
       "press(Command) click(a) release(Command) pause(20) click(Delete)!", "keyboard: click(Delete) was refused"},
  });
}

// In a terminal, Control+V is a control character and the line editor erases with Control+W and
// Control+U: the paste goes through both selections and Shift+Insert, each selection restored.
TEST(EditOps, TerminalsPasteThePrimarySelectionAndKeepTheirLineEditing) {
  // The terminal has X on the clipboard and P in the primary selection, so each restore shows up
  // as write(X) and primary:write(P).
  RecordingOptions terminal;
  terminal.focus = platform::FocusKind::Terminal;
  terminal.pasteboard = "X";
  terminal.primary = "P";
  // In the terminal, word delete is Control+W: Command in the recorded names stands for the
  // platform's command modifier.
  const std::string word = "press(Command) click(w) release(Command)";
  run_cases({
      {"insert", op::Insert{"hello"}, terminal,
       "read primary:read write(hello, transient) primary:write(hello, transient) pause(20) press(Shift) "
       "click(Insert) release(Shift) pause(150) write(X) primary:write(P)",
       {}},
      {"word, count 2", count(kWord, 2), terminal, repeat(word, 2), {}},
      {"char", kChar, terminal, "click(Delete)", {}},
      {"clear field", op::ClearField{}, terminal, "press(Command) click(u) release(Command)", {}},
      {"new line", op::NewLine{}, terminal, "click(Return)", {}},
      {"Insert fails: both selections restored, Shift released on the way out", op::Insert{"hello"},
       [&] {
         // Key action 2 is click(Insert), after press(Shift) as 1. Both selections are written
         // back before Shift is auto-released.
         auto o = terminal;
         o.failing_key_actions = {2};
         return o;
       }(),
       "read primary:read write(hello, transient) primary:write(hello, transient) pause(20) press(Shift) "
       "click(Insert)! write(X) primary:write(P) auto-release(Shift)",
       "keyboard: click(Insert) was refused"},
      {"primary write fails: the clipboard is restored", op::Insert{"hello"},
       [&] {
         auto o = terminal;
         // fail_write counts pasteboard writes: 1 is write(hello) and 2 is the primary write. The
         // clipboard goes back to X, while the primary is not written back.
         o.fail_write = 2;
         return o;
       }(),
       "read primary:read write(hello, transient) primary:write(hello, transient)! write(X)",
       "clipboard: the pasteboard refused the text"},
  });

  // With no primary selection, the insert must leave it empty again rather than holding the
  // inserted text.
  RecordingOptions empty_primary = terminal;
  empty_primary.primary.reset();
  RecordingBackend backend(empty_primary);
  ASSERT_TRUE(perform_op(op::Insert{"hello"}, backend));
  EXPECT_EQ(backend.pasteboard(), "X");
  EXPECT_EQ(backend.primary(), std::nullopt) << "an empty primary selection is emptied again";
}

TEST(EditOps, HugeCountsAreCutToTheDocumentedMaximum) {
  RecordingBackend backend;
  // 4,000,000,000 still fits a uint32, so this row tests the cut and not a wrap: exactly
  // kMaxBackspaceCount clicks are sent.
  ASSERT_TRUE(perform_op(count(kChar, 4'000'000'000u), backend));
  EXPECT_EQ(backend.transcript(), repeat("click(Delete)", kMaxBackspaceCount));
}

TEST(EditOps, WithoutPermissionNothingIsPostedAndThePasteboardIsUntouched) {
  // Even an empty Insert asks for the synthesiser, and is refused along with the others.
  const std::vector<DesktopOp> ops = {op::Insert{"hello"}, op::Insert{""}, kChar, op::ClearField{}, op::NewLine{}};
  for (const auto& o : ops) {
    SCOPED_TRACE(describe(o));
    RecordingOptions options;
    options.refuse_synth = "not trusted for accessibility";
    options.pasteboard = "X";
    RecordingBackend backend(options);
    auto result = perform_op(o, backend);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (InjectError{InjectError::Kind::Init, "not trusted for accessibility"}));
    EXPECT_EQ(result.error().text(), "init: not trusted for accessibility");
    EXPECT_EQ(backend.transcript(), "");
    EXPECT_EQ(backend.pasteboard(), "X");
    // Asked again on every operation, so the system can show its prompt each time.
    EXPECT_EQ(perform_op(o, backend).error().kind, InjectError::Kind::Init);
    // One refusal per perform_op call, both on the same backend, so the count is 2.
    EXPECT_EQ(backend.refusals(), 2);
  }
}

// NewLine types only Return, yet it still fails when no pasteboard is available, and no
// synthesiser is left behind.
TEST(EditOps, EveryOperationNeedsThePasteboard) {
  RecordingOptions options;
  options.pasteboard_unavailable = true;
  RecordingBackend backend(options);
  auto result = perform_op(op::NewLine{}, backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "clipboard: no pasteboard");
  EXPECT_EQ(backend.transcript(), "");
  EXPECT_EQ(backend.live_synths(), 0);
}

// pasteboard_after is the clipboard's content once the operation returns; nullopt means it was
// left cleared.
struct PasteCase {
  std::string name;
  std::string text;
  RecordingOptions options;
  std::string transcript;
  std::optional<std::string> error;
  std::optional<std::string> pasteboard_after;
};

// fail_write and fail_key count from 1, so the default of 0 refuses nothing.
RecordingOptions holding(std::optional<std::string> text, int fail_write = 0, int fail_key = 0) {
  RecordingOptions o;
  o.pasteboard = std::move(text);
  o.fail_write = fail_write;
  o.failing_key_actions = {fail_key};
  return o;
}

TEST(EditOps, PasteSavesWritesPastesAndRestores) {
  // The paste itself: a wait before Command+V and a wait of 150 after it, before anything is
  // restored.
  const std::string pasted = "pause(20) press(Command) click(v) release(Command) pause(150)";
  // The write fails at 1, so the pasteboard is left cleared. A failed write-back at 2 still counts
  // as success. The over-long row's expected text assumes kMaxInsertBytes is 65536. In the copy
  // row the user's copy lands during a pause; the transcript ends with no write(X), so the restore
  // is skipped and "theirs" stays.
  const std::vector<PasteCase> cases = {
      {"previous text comes back", "hello", holding("X"), "read write(hello, transient) " + pasted + " write(X)", {},
       "X"},
      {"no previous text: cleared", "hello", holding(std::nullopt), "read write(hello, transient) " + pasted + " clear",
       {}, std::nullopt},
      {"empty text: nothing at all", "", holding("X"), "", {}, "X"},
      {"write fails: cleared, nothing restored", "hello", holding("X", 1), "read write(hello, transient)!",
       "clipboard: the pasteboard refused the text", std::nullopt},
      {"write-back fails: success, left cleared", "hello", holding("X", 2),
       "read write(hello, transient) " + pasted + " write(X)!", {}, std::nullopt},
      // Once the text is on the pasteboard, every way out puts the previous content back.
      {"Command fails: nothing pasted, restored at once", "hello", holding("X", 0, 1),
       "read write(hello, transient) pause(20) press(Command)! write(X)", "keyboard: press(Command) was refused", "X"},
      {"v fails: restored, Command released on the way out", "hello", holding("X", 0, 2),
       "read write(hello, transient) pause(20) press(Command) click(v)! write(X) auto-release(Command)",
       "keyboard: click(v) was refused", "X"},
      {"v fails with nothing saved: cleared", "hello", holding(std::nullopt, 0, 2),
       "read write(hello, transient) pause(20) press(Command) click(v)! clear auto-release(Command)",
       "keyboard: click(v) was refused", std::nullopt},
      {"Command release fails: the paste went out, so it is waited for before restoring", "hello",
       holding("X", 0, 3),
       "read write(hello, transient) pause(20) press(Command) click(v) release(Command)! pause(150) write(X) "
       "auto-release(Command)",
       "keyboard: release(Command) was refused", "X"},
      {"longer than one insert may be: refused, nothing touched", std::string(kMaxInsertBytes + 1, 'a'), holding("X"),
       "", "insert: the text is 65537 bytes, more than the 65536 one insert may carry; nothing was typed", "X"},
      {"user copies during the pause: their copy stays", "hello",
       [] {
         auto o = holding("X");
         o.copy_during_pause = 2;
         o.user_copy = "theirs";
         return o;
       }(),
       "read write(hello, transient) " + pasted, {}, "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend(c.options);
    auto result = perform_op(op::Insert{c.text}, backend);
    EXPECT_EQ(backend.transcript(), c.transcript);
    // Maps the result to an optional text, so success must match a nullopt error.
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().text()), c.error);
    EXPECT_EQ(backend.pasteboard(), c.pasteboard_after);
    EXPECT_EQ(backend.live_synths(), 0);
  }
}

// Captures log lines for the test's duration, so only this test's injector.insert lines are
// counted.
TEST(EditOps, InsertLogsTheTextLengthInBytesBeforeTouchingThePasteboard) {
  test::LogCapture logs;
  RecordingBackend backend;
  // h é(2) l l o space 😀(4) newline
  ASSERT_TRUE(perform_op(op::Insert{"h\xC3\xA9llo \xF0\x9F\x98\x80\n"}, backend));
  // len counts bytes, not characters: 1 + 2 + 1 + 1 + 1 + 1 + 4 + 1 = 12.
  EXPECT_EQ(logs.matching("injector.insert"),
            std::vector<std::string>{"DEBUG heron_receiver_lib::injector: injector.insert len=12"});

  ASSERT_TRUE(perform_op(op::Insert{""}, backend));
  // The count stays at 1 from the first insert: the empty one adds no line.
  EXPECT_EQ(logs.matching("injector.insert").size(), 1u) << "an empty insert logs nothing";
}

// A long operation stops between its steps once asked to (its connection ended, or Sign out):
// no further key, held keys released.
TEST(EditOps, ALongOperationStopsBetweenItsStepsWhenAskedTo) {
  struct StopCase {
    std::string name;
    DesktopOp op;
    std::string transcript;
  };
  const std::string word = "press(Option) click(Delete) release(Option)";
  const StopCase cases[] = {
      {"characters", count(kChar, 1000), repeat("click(Delete)", 3)},
      {"words", count(kWord, 1000), repeat(word, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend;
    int asked = 0;
    // The stop check is asked before each step and answers true from its fourth call, so exactly 3
    // steps go out. A step is one Delete click, or one whole Option-Delete group for words.
    auto result = perform_op(c.op, backend, [&] { return ++asked > 3; });
    EXPECT_EQ(backend.transcript(), c.transcript);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "stopped: its connection ended or the user signed out");
    // The stop check is handed to the backend for the operation only; after perform_op returns, it
    // must not be reachable.
    EXPECT_FALSE(backend.stop_requested()) << "the check outlived the operation";
  }
}

// text() is the kind's lowercase name, a colon and a space, and then the detail.
TEST(InjectError, TextFormsNameTheKind) {
  EXPECT_EQ((InjectError{InjectError::Kind::Init, "x"}).text(), "init: x");
  EXPECT_EQ((InjectError{InjectError::Kind::Clipboard, "y"}).text(), "clipboard: y");
  EXPECT_EQ((InjectError{InjectError::Kind::Keyboard, "z"}).text(), "keyboard: z");
}

}  // namespace
}  // namespace heron
