#pragma once
// For test programs on a private Xvfb display (xvfb-session): Xvfb resets itself whenever its
// last client leaves and refuses connections meanwhile. One connection held for the whole run
// keeps the display steady between tests. Link the test with xcb.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace quenzar::test {

class X11DisplayKeeper : public ::testing::Environment {
 public:
  void SetUp() override { c_ = xcb_connect(nullptr, nullptr); }
  void TearDown() override { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_ = nullptr;
};

inline ::testing::Environment* const kX11DisplayKeeper = ::testing::AddGlobalTestEnvironment(new X11DisplayKeeper);

}  // namespace quenzar::test
