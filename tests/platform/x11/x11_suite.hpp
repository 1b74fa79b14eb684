// What every X11 injector suite starts once: a private Xvfb, a Qt application on it, and the
// desktop backend the receiver picks there.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <memory>

#include "injector/inject_backend.hpp"
#include "platform/desktop_backend.hpp"
#include "support/xvfb.hpp"

namespace heron::test {

class X11Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = std::make_unique<Xvfb>();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    static int argc = 1;
    static char name[] = "heron_x11_injector_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
    backend_ = platform::make_desktop_backend();
  }

  static void TearDownTestSuite() {
    backend_.reset();
    app_.reset();
    xvfb_.reset();
  }

  static inline std::unique_ptr<Xvfb> xvfb_;
  static inline std::unique_ptr<QGuiApplication> app_;
  static inline std::unique_ptr<InjectBackend> backend_;
};

}  // namespace heron::test
