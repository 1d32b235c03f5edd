/*
 * Tests the retry engine zentravo::retry::run, which calls a task until it succeeds and walks a
 * table of delays between failures. A Page turns each engine notice into one line of text, so each
 * test compares the whole sequence of failure, countdown and retry notices it expects. The stop
 * flag is shared with the engine. The fourth argument sets how long one countdown step lasts: 1ms
 * keeps most tests fast, and 120s in the stop test shows that a wait is cut short. The tests
 * expect the table's length to cap the attempts and the last failure to be rethrown with no
 * countdown.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.hpp"
#include "retry.hpp"

namespace {

using namespace std::chrono_literals;
using zentravo::except::GenericException;
using zentravo::except::RetryableException;
using zentravo::except::UnrecoverableException;

// Eight entries allow at most eight attempts; only the first seven are counted down,
// 1+2+3+4+5+15+30 = 60 steps.
constexpr std::array<int, 8> kDelays{1, 2, 3, 4, 5, 15, 30, 30};

// Records what the engine shows, as one line per notice.
struct Page {
    std::vector<std::string> lines;
    // The lambdas capture this, so the Page must outlive the returned Notices and any run that
    // uses them.
    zentravo::retry::Notices notices() {
        return {.failed = [this] { lines.emplace_back("close"); },
                .counting = [this](int s) { lines.push_back(std::to_string(s)); },
                .retrying = [this] { lines.emplace_back("retry"); }};
    }
};

TEST(RetryTest, SuccessAtOnceShowsNothing) {
    Page page;
    std::atomic<bool> stop{false};
    int runs = 0;
    zentravo::retry::run([&] { ++runs; }, kDelays, stop, 1ms, page.notices());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(page.lines.empty());
}

TEST(RetryTest, StopBeforeTheCallRunsNothing) {
    Page page;
    std::atomic<bool> stop{true};
    int runs = 0;
    zentravo::retry::run([&] { ++runs; }, kDelays, stop, 1ms, page.notices());
    // A stop flag that is already set is checked before the first call: the task never runs and no
    // notice is given.
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(page.lines.empty());
}

TEST(RetryTest, EmptyTableIsAnError) {
    Page page;
    std::atomic<bool> stop{false};
    try {
        zentravo::retry::run([] {}, {}, stop, 1ms, page.notices());
        FAIL();
    } catch (const GenericException& e) {
        // With no delays the engine throws this GenericException instead of returning.
        EXPECT_EQ(e.describe(), "Unexpected error: Failed to execute runChecker");
    }
}

TEST(RetryTest, CountsDownEachDelayThenRetries) {
    Page page;
    std::atomic<bool> stop{false};
    int runs = 0;
    zentravo::retry::run(
        [&] {
            if (++runs < 4)
                throw std::runtime_error{"not yet"};
        },
        kDelays, stop, 1ms, page.notices());
    EXPECT_EQ(runs, 4);
    // Runs 1 to 3 fail. Each failure shows close, counts down its table entry (1, then 2, then 3)
    // one step at a time, then shows retry. Run 4 succeeds and adds nothing.
    const std::vector<std::string> expected{"close", "1",     "retry", "close", "2", "1",
                                            "retry", "close", "3",     "2",     "1", "retry"};
    EXPECT_EQ(page.lines, expected);
}

TEST(RetryTest, UnrecoverableLeavesAtOnce) {
    Page page;
    std::atomic<bool> stop{false};
    int runs = 0;
    EXPECT_THROW(zentravo::retry::run(
                     [&] {
                         // The third run's unrecoverable error still shows close, but it gets no
                         // countdown and leaves run as that exception.
                         if (++runs == 3)
                             throw UnrecoverableException{"SSL", "pin"};
                         throw RetryableException{"CONNECTION_FAILURE", "refused"};
                     },
                     kDelays, stop, 1ms, page.notices()),
                 UnrecoverableException);
    EXPECT_EQ(runs, 3);
    const std::vector<std::string> expected{"close", "1", "retry", "close",
                                            "2",     "1", "retry", "close"};
    EXPECT_EQ(page.lines, expected);
}

TEST(RetryTest, EighthFailureLeavesUnchangedWithoutCountdown) {
    Page page;
    std::atomic<bool> stop{false};
    int runs = 0;
    try {
        zentravo::retry::run(
            [&] {
                ++runs;
                throw RetryableException{"OPERATION_TIMEDOUT", "attempt " + std::to_string(runs)};
            },
            kDelays, stop, 1ms, page.notices());
        FAIL();
    } catch (const RetryableException& e) {
        // The eighth failure's own exception reaches the caller unchanged.
        EXPECT_STREQ(e.what(), "attempt 8");
    }
    EXPECT_EQ(runs, 8);
    EXPECT_EQ(std::count(page.lines.begin(), page.lines.end(), "close"), 8);
    EXPECT_EQ(std::count(page.lines.begin(), page.lines.end(), "retry"), 7);
    // 1+2+3+4+5+15+30 countdown seconds, and nothing after the last failure.
    EXPECT_EQ(page.lines.size(), 8U + 7U + 60U);
    EXPECT_EQ(page.lines.back(), "close");
}

TEST(RetryTest, StopDuringCountdownEndsWithoutWaitingOutTheSecond) {
    Page page;
    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    int runs = 0;
    auto notices = page.notices();
    // Replaces only the counting notice, so the stopper thread learns that the countdown has
    // begun.
    notices.counting = [&page, &counting](int s) {
        page.lines.push_back(std::to_string(s));
        counting = true;
    };
    std::thread stopper{[&] {
        while (!counting) {
            std::this_thread::sleep_for(5ms);
        }
        stop = true;
    }};
    const auto started = std::chrono::steady_clock::now();
    // Two-minute countdown steps: the 15-step countdown after the failure is cut short within
    // its first step, long before that step would have run out.
    zentravo::retry::run(
        [&] {
            ++runs;
            throw std::runtime_error{"down"};
        },
        std::array<int, 2>{15, 15}, stop, 120s, notices);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(runs, 1);
    EXPECT_LT(took, 60s);
    const std::vector<std::string> expected{"close", "15"};
    EXPECT_EQ(page.lines, expected);
}

}  // namespace
