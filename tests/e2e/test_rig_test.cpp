// The tests' own helpers: the X servers they start (a launcher that connects just as another
// program leaves must be answered; a server that does not say where it listens must not hold the
// tests up) and the cleanup after a launcher run (it ends only what the run started).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "launcher_world.hpp"
#include "process_identity.hpp"
#include "scratch_folder.hpp"
#include "xvfb_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMark = "ZENTRAVO_TEST_MARK";

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// A connection to `display`, or none when the server did not answer within a minute (the
// connecting thread is left to end once the server is gone).
Connection connectTo(const std::string& display) {
    auto pending = std::make_shared<std::promise<xcb_connection_t*>>();
    auto answer = pending->get_future();
    std::thread{[pending, display] {
        pending->set_value(xcb_connect(display.c_str(), nullptr));
    }}.detach();
    if (answer.wait_for(60s) != std::future_status::ready) {
        return nullptr;
    }
    Connection connection{answer.get()};
    if (xcb_connection_has_error(connection.get()) != 0) {
        return nullptr;
    }
    return connection;
}

xcb_window_t rootOf(xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

xcb_atom_t markAtom(xcb_connection_t* connection, bool onlyIfExists) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply{
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, onlyIfExists ? 1 : 0,
                            static_cast<std::uint16_t>(std::strlen(kMark)), kMark),
            nullptr),
        &std::free};
    return reply ? reply->atom : XCB_NONE;
}

// A program's state on the server (an atom and a root window property) outlives the program: a
// server that resets once its last client leaves drops both, and in that reset it would not
// answer a client connecting then.
TEST(TestRig, KeepsItsStateWhenTheLastClientLeaves) {
    const launcher_test::XvfbServer server{{"-screen", "0", "1280x800x24"}};
    {
        const Connection first = connectTo(server.display());
        ASSERT_TRUE(first) << server.display() << " did not answer";
        const xcb_atom_t mark = markAtom(first.get(), false);
        ASSERT_NE(mark, static_cast<xcb_atom_t>(XCB_NONE));
        const std::string value = "set";
        xcb_change_property(first.get(), XCB_PROP_MODE_REPLACE, rootOf(first.get()), mark,
                            XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(value.size()),
                            value.data());
        std::free(
            xcb_get_input_focus_reply(first.get(), xcb_get_input_focus(first.get()), nullptr));
    }
    for (int round = 0; round < 3; ++round) {
        const Connection next = connectTo(server.display());
        ASSERT_TRUE(next) << server.display() << " did not answer after its last client left";
        const xcb_atom_t mark = markAtom(next.get(), true);
        ASSERT_NE(mark, static_cast<xcb_atom_t>(XCB_NONE))
            << "the server reset when its last client left";
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property{
            xcb_get_property_reply(
                next.get(),
                xcb_get_property(next.get(), 0, rootOf(next.get()), mark, XCB_ATOM_STRING, 0, 16),
                nullptr),
            &std::free};
        ASSERT_TRUE(property);
        EXPECT_EQ(
            std::string(static_cast<const char*>(xcb_get_property_value(property.get())),
                        static_cast<std::size_t>(xcb_get_property_value_length(property.get()))),
            "set");
    }
}

// A server that never says its display number: the start gives up within its limit, says what
// it waited for, and leaves no process behind.
TEST(TestRig, StartGivesUpOnAServerThatNeverTellsItsDisplay) {
    const fixture::ScratchFolder scratch;
    const fs::path silent = scratch / "silent-xvfb";
    std::ofstream{silent} << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(silent, fs::perms(0755));
    try {
        const launcher_test::XvfbServer server{{}, 2s, silent.string()};
        ADD_FAILURE() << "started, on display " << server.display();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()},
                  silent.string() + " did not tell its display number within 2 s");
    }
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
}

// A record read back after a run may name an id that is by now another process's: the cleanup
// ends the main application the run started and nothing that merely has an id the record names.
TEST(TestRig, CleanupEndsOnlyTheMainApplicationsTheRunStarted) {
    const launcher_test::LauncherWorld world;
    const pid_t app =
        launcher_test::spawnChild({fixture::mainAppProgram().string(), "--launcher",
                                   "--record=" + world.mainAppRecord().string(), "--port=0"});
    ASSERT_GT(app, 0);
    const fixture::ProcessHandle appHandle{app};
    ASSERT_TRUE(appHandle.valid());
    ASSERT_TRUE(fixture::waitForRecord(world.mainAppRecord(), "start", 60s));
    // Stale entries naming an unrelated process: one from before start times were recorded,
    // one with a start time that is not its own.
    fixture::ChildProcess unrelated{{"/bin/sleep", "600"}};
    {
        std::ofstream record{world.mainAppRecord(), std::ios::app};
        record
            << nlohmann::json{{"type", "start"}, {"pid", unrelated.pid()}}.dump() << "\n"
            << nlohmann::json{{"type", "start"}, {"pid", unrelated.pid()}, {"startTime", 1}}.dump()
            << "\n";
    }

    world.stopMainApps();

    // A kill would have landed by then; the wait costs only the passing run.
    EXPECT_FALSE(unrelated.waitExit(2s)) << "a process the run did not start was ended";
    pollfd ended{appHandle.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the started main application still runs";
    // It was this process's child: the cleanup has reaped it too.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(appHandle.get()), &info, WEXITED | WNOHANG) == 0) {
        ADD_FAILURE() << "the started main application was left unreaped";
        if (info.si_pid == 0) {
            appHandle.signal(SIGKILL);
            ::waitid(P_PIDFD, static_cast<id_t>(appHandle.get()), &info, WEXITED);
        }
    }
}

}  // namespace
