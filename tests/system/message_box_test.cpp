// The message box where no display is reachable: it only logs, and never leaves a caller hanging.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "system.hpp"
#include "system_test_support.hpp"

namespace {

using namespace std::chrono_literals;

const char* const kLogLine =
    "warning Message box not shown (no display): Zentravo - Could not start";

// The threads that logged, in order, while it is in the default logger.
class LoggingThreads : public spdlog::sinks::base_sink<std::mutex> {
  public:
    [[nodiscard]] std::vector<std::size_t> threads() {
        const std::lock_guard lock{mutex_};
        return threads_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        threads_.push_back(message.thread_id);
    }
    void flush_() override {}

  private:
    std::vector<std::size_t> threads_;
};

class MessageBoxWithoutDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    CapturedLog log;
};

TEST_F(MessageBoxWithoutDisplay, OnTheMainThreadLogsAndReturns) {
    const auto started = std::chrono::steady_clock::now();
    zentravo::system::showMessageBox("Zentravo", "Could not start");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a bound against a hang only
    EXPECT_TRUE(log.contains(kLogLine));
}

TEST_F(MessageBoxWithoutDisplay, FromAnotherThreadWhileTheLoopRunsLogsOnTheMainThread) {
    const auto threads = std::make_shared<LoggingThreads>();
    spdlog::default_logger()->sinks().push_back(threads);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::chrono::steady_clock::duration waited{};
    std::thread caller{[&] {
        const auto started = std::chrono::steady_clock::now();
        zentravo::system::showMessageBox("Zentravo", "Could not start");
        waited = std::chrono::steady_clock::now() - started;
        system_test::quitLoop(loop);
    }};
    g_main_loop_run(loop);
    caller.join();
    g_main_loop_unref(loop);
    EXPECT_LT(waited, 30s);  // a bound against a hang only
    // Answered by the running loop, not by the caller giving up.
    EXPECT_EQ(threads->threads(), std::vector<std::size_t>{static_cast<std::size_t>(::getpid())});
    EXPECT_TRUE(log.contains(kLogLine));
}

TEST_F(MessageBoxWithoutDisplay, FromAnotherThreadWithNoLoopRunningGivesUpInsteadOfHanging) {
    const auto started = std::chrono::steady_clock::now();
    std::thread caller{[] { zentravo::system::showMessageBox("Zentravo", "Could not start"); }};
    caller.join();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 30s);  // a bound against a hang only
    EXPECT_TRUE(log.contains(kLogLine));
    // The abandoned request must not pop up once a loop runs later.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
