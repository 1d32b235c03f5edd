#pragma once

// A private X server for tests that look at the whole screen or need the input focus: other
// GUI tests running in parallel on a shared display cannot cover or steal it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "xvfb_server.hpp"

namespace launcher_test {

class PrivateDisplay : public ::testing::Environment {
  public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

    void SetUp() override {
        // A white root ("-wr"), so that what a window leaves uncovered shows as white, not as
        // the black of unpainted pixels.
        try {
            server.emplace(std::vector<std::string>{
                "-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                "-wr"});
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        setenv("DISPLAY", server->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }

    void TearDown() override { server.reset(); }

  private:
    std::optional<XvfbServer> server;
};

}  // namespace launcher_test
