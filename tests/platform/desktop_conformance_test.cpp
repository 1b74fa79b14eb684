// What every editing operation does on every desktop the receiver supports, typed by the real
// backend into the probe window: one suite, instantiated per desktop. What only one route does
// (its clipboard formats, its terminals, its failures) stays in that route's own suite.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktops.hpp"
#include "injector/edit_ops.hpp"
#include "probe_window.hpp"

namespace heron {
namespace {

template <class D>
class DesktopConformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      desktop_ = D::start();
    } catch (const std::exception& e) {
      why_ = e.what();
    }
  }

  static void TearDownTestSuite() { desktop_.reset(); }

  // A desktop that cannot start here is a failure, never a skip: a suite that quietly runs nothing
  // would hide every fault of its route.
  void SetUp() override {
    if (!desktop_) FAIL() << D::kName << " cannot start here: " << why_;
  }

  void perform(const DesktopOp& op) {
    auto r = perform_op(op, desktop_->backend());
    ASSERT_TRUE(r) << describe(op) << ": " << r.error().text();
  }

  static inline std::unique_ptr<test::Desktop> desktop_;
  static inline std::string why_;
  test::ProbeWindow probe_;
};

using Desktops = ::testing::Types<test::XvfbDesktop, test::SwayDesktop>;

class DesktopName {
 public:
  template <class D>
  static std::string GetName(int) {
    return D::kId;
  }
};

TYPED_TEST_SUITE(DesktopConformance, Desktops, DesktopName);

TYPED_TEST(DesktopConformance, InsertPastesTheTextAndPutsThePreviousClipboardBack) {
  this->probe_.start();
  ASSERT_TRUE(this->desktop_->copy_elsewhere("X"));
  this->perform(op::Insert{"hello"});
  EXPECT_TRUE(this->probe_.shows("text", "hello"));
  EXPECT_EQ(this->desktop_->clipboard_text(), "X");
}

TYPED_TEST(DesktopConformance, BackspaceDeletesCharactersAndWords) {
  this->probe_.start("one two three four five");
  this->perform(op::Backspace{BackspaceScope::Char, 5});
  EXPECT_TRUE(this->probe_.shows("text", "one two three four"));
  this->perform(op::Backspace{BackspaceScope::Word, 3});
  EXPECT_TRUE(this->probe_.shows("text", "one "));
}

TYPED_TEST(DesktopConformance, NewLineAndNewParagraph) {
  this->probe_.start("a");
  this->perform(op::NewLine{});
  EXPECT_TRUE(this->probe_.shows("text", "a\n"));
  this->perform(op::NewParagraph{});
  EXPECT_TRUE(this->probe_.shows("text", "a\n\n\n"));
}

TYPED_TEST(DesktopConformance, NextAndPreviousFieldMoveTheFocus) {
  this->probe_.start();
  ASSERT_TRUE(this->probe_.shows("focus", "first"));
  this->perform(op::NextField{});
  EXPECT_TRUE(this->probe_.shows("focus", "second"));
  this->perform(op::PreviousField{});
  EXPECT_TRUE(this->probe_.shows("focus", "first"));
}

TYPED_TEST(DesktopConformance, ClearFieldEmptiesIt) {
  this->probe_.start("some text\nand more");
  this->perform(op::ClearField{});
  EXPECT_TRUE(this->probe_.shows("text", ""));
}

}  // namespace
}  // namespace heron
