// A deep link reaches this user's running main application however it listens and wherever the
// launcher runs (a sandbox that refuses netlink sockets too), and never another user's listener:
// the real launcher binary against the main-application stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foreign_listener.hpp"
#include "foreign_process.hpp"
#include "launcher_world.hpp"
#include "process_identity.hpp"
#include "x11_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher_test::LauncherWorld;
using launcher_test::Process;

// Whether the main application of `world` was handed `link`.
bool received(const LauncherWorld& world, const std::string& link) {
    const auto events = world.mainAppEvents();
    return std::any_of(events.begin(), events.end(), [&](const nlohmann::json& event) {
        return event.value("subType", "") == "kClientAdded" &&
               event.value("clientName", "") == link;
    });
}

struct Surroundings {
    const char* name;
    bool dualStack;  // the listener on the port takes IPv4 and IPv6 ([::]:39998)
    bool noNetlink;  // the launcher may not open netlink sockets
};

void PrintTo(const Surroundings& surroundings, std::ostream* out) {
    *out << surroundings.name;
}

class ApplicationLink : public ::testing::TestWithParam<Surroundings> {
  protected:
    void SetUp() override { launcher_test::waitForQuietMachine(); }

    std::unique_ptr<Process> startLauncher(const std::string& link) {
        std::vector<std::string> argv{LauncherWorld::launcherExecutable().string(), link};
        if (GetParam().noNetlink) {
            argv.insert(argv.begin(), NO_NETLINK);
        }
        return std::make_unique<Process>(argv, world.environment(), world.path() / "launcher.out");
    }
    [[nodiscard]] bool appReceived(const std::string& link) const { return received(world, link); }

    LauncherWorld world;
};

// The running application gets the link, and no second one is started.
TEST_P(ApplicationLink, ReachesThisUsersRunningApplication) {
    if (GetParam().dualStack) {
        world.extraEnvironment["ZENTRAVO_MAINAPP_ADDRESS"] = "::";
    }
    auto app = world.startMainApp();
    const std::string link = "zentravo://open?token=5d2a-running";
    auto launcher = startLauncher(link);
    ASSERT_EQ(launcher->waitExit(60s), 0) << world.logText();
    EXPECT_TRUE(world.logHas("Detected V3 instance already running.")) << world.logText();
    EXPECT_TRUE(world.logHas("Deeplink sent successfully to Zentravo V3.")) << world.logText();
    EXPECT_TRUE(appReceived(link)) << launcher_test::readAll(world.mainAppRecord());
    EXPECT_EQ(world.mainAppEntries("start").size(), 1u);
}

// Another user's listener on the port is reached, told of nothing and named in the log; the
// launcher installs and starts this user's own application, which gets the link.
TEST_P(ApplicationLink, AnotherUsersListenerGetsNothing) {
    world.serve("3.1.0");
    // This user's application listens only after a while, once the stranger has gone.
    world.extraEnvironment["ZENTRAVO_MAINAPP_START_DELAY_MS"] = "8000";
    fixture::ForeignListener stranger{39998, fixture::kNobody, "CorvantaV3_OK",
                                      GetParam().dualStack
                                          ? fixture::ForeignListener::Address::dualStack
                                          : fixture::ForeignListener::Address::loopback};
    if (!stranger.started()) {
        GTEST_SKIP() << "a listener of another user needs root: "
                     << std::strerror(stranger.error());
    }
    const std::string link = "zentravo://open?token=7f3b-stranger";
    launcher_test::waitForNoMainApplication();
    auto launcher = startLauncher(link);
    const auto start = world.waitForMainAppStart(*launcher, 90s);
    stranger.stop();
    const auto asked = stranger.connections();
    ASSERT_TRUE(start) << "no main application started\n" << world.logText();
    ASSERT_EQ(launcher->waitExit(90s), 0) << world.logText();

    EXPECT_FALSE(asked.empty());
    for (const auto& connection : asked) {
        EXPECT_EQ(connection.received, "");
    }
    const auto lines = world.logMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Port 39998 is held by another user's process (uid " +
                             std::to_string(fixture::kNobody) +
                             "); it is not taken for the main application"),
              1)
        << world.logText();
    EXPECT_FALSE(world.logHas("Detected V3 instance already running.")) << world.logText();
    EXPECT_TRUE(world.logHas("V3 App running detected. Deeplink '" + link + "' sent successfully"))
        << world.logText();
    EXPECT_TRUE(appReceived(link)) << launcher_test::readAll(world.mainAppRecord());
}

INSTANTIATE_TEST_SUITE_P(Listeners, ApplicationLink,
                         ::testing::Values(Surroundings{"DualStack", true, false},
                                           Surroundings{"NoNetlink", false, true},
                                           Surroundings{"DualStackNoNetlink", true, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A process stopped (SIGSTOP) until dropped; a stopped X server would not end on its world's
// SIGTERM.
class StoppedProcess {
  public:
    // Stopped once the kernel says so; a process that has ended (an X server that died) never
    // is, and the wait gives up after `patience`.
    StoppedProcess(pid_t pid, std::chrono::seconds patience) : pid_{pid} {
        ::kill(pid_, SIGSTOP);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (fixture::processState(pid_) != 'T') {
            if (std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        stopped_ = true;
    }
    ~StoppedProcess() { ::kill(pid_, SIGCONT); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

    [[nodiscard]] bool stopped() const { return stopped_; }

  private:
    pid_t pid_;
    bool stopped_ = false;
};

struct DisplayCase {
    const char* name;
    // The X server, stopped before the launchers start, is continued by the main application as
    // a link reaches it; else it stays stopped until both launchers have ended.
    bool answersOnLink;
};

void PrintTo(const DisplayCase& display, std::ostream* out) {
    *out << display.name;
}

class LinkBeforeWindow : public ::testing::TestWithParam<DisplayCase> {
  protected:
    void SetUp() override { launcher_test::waitForQuietMachine(); }

    LauncherWorld world;
};

// Links go to the running application before its window is brought forward: a display that does
// not answer loses no link and keeps no launcher running, the one that holds the instance lock
// included. One that answers only once a link has arrived sees the window raised; a launcher
// that asked the display first would have given up on it by then.
TEST_P(LinkBeforeWindow, BothLinksArriveAndBothLaunchersEnd) {
    const bool answersOnLink = GetParam().answersOnLink;
    const pid_t server = world.displayServer();
    if (answersOnLink) {
        world.extraEnvironment["ZENTRAVO_MAINAPP_CONTINUE_PID"] = std::to_string(server);
    }
    auto app = world.startMainApp();
    launcher_test::X11Desktop desktop{world.display()};
    ASSERT_TRUE(desktop.connected());
    const xcb_window_t appWindow = desktop.createWindowOf(app->pid());
    const xcb_window_t cover = desktop.createWindowOf(::getpid());
    ASSERT_EQ(desktop.stacking(), (std::vector<xcb_window_t>{appWindow, cover}));
    std::optional<StoppedProcess> stoppedServer{std::in_place, server, 60s};
    ASSERT_TRUE(stoppedServer->stopped())
        << "the X server (process " << server
        << ") did not stop within 60 s; its state: " << fixture::processState(server).value_or('-')
        << " ('-': gone, 'Z': ended)";

    const std::vector<std::string> links{"zentravo://open?token=1e4c-first",
                                         "zentravo://open?token=9a07-second"};
    // Whether the application has the first `count` links, waiting for them a while.
    const auto arrive = [&](std::ptrdiff_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const auto all = [&] {
            return std::all_of(links.begin(), links.begin() + count,
                               [&](const std::string& link) { return received(world, link); });
        };
        while (!all() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return all();
    };
    std::vector<std::unique_ptr<Process>> launchers;
    launchers.push_back(world.startLauncher({links[0]}));
    // The first launcher's log as its link arrived: the second one empties it when it finds the
    // first gone and takes the instance lock.
    std::string firstLog;
    if (answersOnLink) {
        // Any link wakes the display: the second one, which could do so while the first launcher
        // still waits for the display, goes out only once the first launcher's own link has.
        EXPECT_TRUE(arrive(1)) << launcher_test::readAll(world.mainAppRecord());
        firstLog = world.logText();
    }
    launchers.push_back(world.startLauncher({links[1]}));
    arrive(std::ssize(links));
    for (const auto& link : links) {
        EXPECT_TRUE(received(world, link)) << link << "\n"
                                           << launcher_test::readAll(world.mainAppRecord());
    }
    if (!answersOnLink) {
        EXPECT_EQ(fixture::processState(server), 'T')
            << "the display answered before the links arrived";
    }
    for (auto& launcher : launchers) {
        EXPECT_EQ(launcher->waitExit(60s), 0)
            << world.logText() << launcher_test::readAll(world.path() / "launcher.out");
    }
    const std::string output =
        firstLog + world.logText() + launcher_test::readAll(world.path() / "launcher.out");
    EXPECT_EQ(output.find("The display did not answer within 2 s") != std::string::npos,
              !answersOnLink)
        << output;

    if (answersOnLink) {
        EXPECT_FALSE(world.mainAppEntries("continued").empty())
            << launcher_test::readAll(world.mainAppRecord());
    } else {
        // The log of the launcher that holds the instance lock is written in order: its link
        // went out before it gave up on the display, not after.
        const auto lines = world.logMessages();
        const auto sent =
            std::find(lines.begin(), lines.end(), "Deeplink sent successfully to Zentravo V3.");
        const auto givenUp =
            std::find(lines.begin(), lines.end(),
                      "The display did not answer within 2 s: the window of process " +
                          std::to_string(app->pid()) + " is not brought forward");
        ASSERT_NE(sent, lines.end()) << world.logText();
        ASSERT_NE(givenUp, lines.end()) << world.logText();
        EXPECT_LT(std::distance(lines.begin(), sent), std::distance(lines.begin(), givenUp))
            << "the line numbers of the link sent and of the display given up\n"
            << world.logText();
    }

    stoppedServer.reset();
    if (answersOnLink) {
        const auto raisedBy = std::chrono::steady_clock::now() + 60s;
        while (desktop.stacking() != std::vector<xcb_window_t>{cover, appWindow} &&
               std::chrono::steady_clock::now() < raisedBy) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(desktop.stacking(), (std::vector<xcb_window_t>{cover, appWindow}));
    }
}

INSTANTIATE_TEST_SUITE_P(Display, LinkBeforeWindow,
                         ::testing::Values(DisplayCase{"Stopped", false},
                                           DisplayCase{"Answering", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
