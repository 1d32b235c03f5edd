/*
 * Drives the Updater end to end against the fixture's local update service. Each test sets up what
 * is installed, what the service answers and how it fails, and runs startUpdateProcess or one of
 * its steps. It then checks the page calls, the requests the service recorded, the version left in
 * "last", the main applications started, the log and the analytics events. The tests expect
 * startUpdateProcess to return 0 when the application was started, 1 when stopUpdateProcess ended
 * the run, and 2 on a failure shown on the page. Tests that stop a run start it on a second thread
 * with the shipped one-second pacing, wait for a page call or log line, and only then call
 * stopUpdateProcess.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "app_start.hpp"
#include "exceptions.hpp"
#include "file_helpers.hpp"
#include "launcher_world.hpp"
#include "system.hpp"
#include "update_flow_fixture.hpp"

namespace updater_test {
namespace {

// Reads the argv list that the started main application wrote to its record; at throws if the
// entry has none.
std::vector<std::string> mainAppArguments(const nlohmann::json& start) {
    return start.at("argv").get<std::vector<std::string>>();
}

// The program inside the bundle under "last" that the launcher is expected to start.
fs::path installedProgram(const fs::path& last) {
    return last / "Zentravo.app" / "Contents" / "MacOS" / "Zentravo";
}

TEST_F(UpdateFlowTest, FreshInstallDownloadsInstallsAndStartsTheApplication) {
    publishArchive("2.0.0");
    answer(updateAnswer("2.0.0"));
    startService();
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 0);

    const std::vector<std::string> expected{status(kChecking), status(kConnecting),
                                            status(kDownloading), status(kInstalling),
                                            status(kStarting)};
    EXPECT_EQ(page_.steps(), expected);
    // The request names what is installed: nothing yet.
    const auto requests = service().recordsFor("/v1/tarvine/update/0.0.0");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(service().recordsFor("/app.tar").size(), 1U);

    // 2.0.0 ends up directly in "last", and neither a versioned folder nor the archive in TMPDIR
    // is left behind.
    EXPECT_EQ(zentravo::getCurrentVersion(lastFolder()).to_string(), "2.0.0");
    EXPECT_FALSE(fs::exists(appFolder() / "2.0.0"));
    EXPECT_FALSE(fs::exists(tmpFolder() / "app.tar"));

    const auto starts = mainAppStarts();
    ASSERT_EQ(starts.size(), 1U);
    // With an empty deep link and an empty boot argument, only "--launcher" follows the program.
    const std::vector<std::string> argv{installedProgram(lastFolder()).string(), "--launcher"};
    EXPECT_EQ(mainAppArguments(starts[0]), argv);
    const auto events = mainAppEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("subType", ""), "kClientStarted");
    EXPECT_TRUE(log_.contains("info V3 App running detected"));
    EXPECT_TRUE(log_.contains("info Update process finished successfully"));

    // One Found event carries both versions (0.0.0 before, 2.0.0 as target), one Success event
    // carries the new installed version, and no Failed event is sent.
    const auto found = eventsOfType("Launcher Update Found");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0]["event_properties"]["app_version_installed"], "0.0.0");
    EXPECT_EQ(found[0]["event_properties"]["app_version_to_update"], "2.0.0");
    const auto success = eventsOfType("Launcher Update Success");
    ASSERT_EQ(success.size(), 1U);
    EXPECT_EQ(success[0]["event_properties"]["app_version_installed"], "2.0.0");
    EXPECT_TRUE(eventsOfType("Launcher Update Failed").empty());
}

// The deep link holds quotes, $(...), a backquote, ';' and '|', and the boot argument holds a
// backslash and a space. Each must arrive as one argv entry, byte for byte, so nothing passes them
// through a shell.
TEST_F(UpdateFlowTest, DeepLinkAndBootArgumentArriveAsSeparateUnchangedArguments) {
    preinstall("2.0.0");
    answer(updateAnswer("2.0.0"));
    startService();
    // 2.0.0 is both installed and answered, so nothing is downloaded and the application is
    // started at once.
    const auto updater = makeUpdater();
    const std::string deeplink = "zentravo://open?game=a b&x='1'\"$(id)`;|";
    const std::string boot = "--boot=\\path with space";

    EXPECT_EQ(updater->startUpdateProcess(deeplink, boot), 0);

    const auto starts = mainAppStarts();
    ASSERT_EQ(starts.size(), 1U);
    const std::vector<std::string> argv{installedProgram(lastFolder()).string(), deeplink, boot,
                                        "--launcher"};
    EXPECT_EQ(mainAppArguments(starts[0]), argv);
    const auto events = mainAppEvents();
    ASSERT_FALSE(events.empty());
    // The deep link also reaches the running application, which records it as kClientAdded with
    // the link as clientName.
    EXPECT_EQ(events.back().value("subType", ""), "kClientAdded");
    EXPECT_EQ(events.back().value("clientName", ""), deeplink);
    EXPECT_TRUE(log_.contains("info V3 App running detected. Deeplink '" + deeplink +
                              "' sent successfully"));
}

// What the answer says against what is installed.
struct VersionCase {
    const char* name;
    std::string installed;  // empty: nothing installed
    nlohmann::json answer;
    // The version the request path must name; 0.0.0 when nothing usable is installed.
    std::string requestedWith;
    // Whether the archive is fetched and a Found event is sent.
    bool downloads;
    // The expected return of startUpdateProcess.
    int result;
    std::string lastAfter;  // version in "last" afterwards
};

// gtest prints a parameter through PrintTo, so a failure shows only the case name instead of the
// JSON.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionAnswerTest : public UpdateFlowTest,
                          public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionAnswerTest, DecidesWhetherToInstall) {
    const VersionCase& c = GetParam();
    if (!c.installed.empty())
        preinstall(c.installed);
    // An archive is always published so that a download has something to fetch. An answer without
    // a parsable version gets one built as 9.9.9: "latest" fails to parse, and a missing
    // appVersion reads as "".
    std::string archiveVersion = c.answer.is_object() ? c.answer.value("appVersion", "") : "";
    try {
        (void)semver::version::from_string(archiveVersion);
    } catch (const std::invalid_argument&) {
        archiveVersion = "9.9.9";
    }
    publishArchive(archiveVersion);
    answer(c.answer);
    startService();
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), c.result);

    // Every case, failing ones included, makes exactly one version request, so an unusable answer
    // is not asked for again.
    EXPECT_EQ(service().recordsFor("/v1/tarvine/update/" + c.requestedWith).size(), 1U);
    EXPECT_EQ(service().recordsFor("/app.tar").size(), c.downloads ? 1U : 0U);
    EXPECT_EQ(eventsOfType("Launcher Update Found").size(), c.downloads ? 1U : 0U);
    // An empty or missing "last" is expected to read as 0.0.0, as in NoVersionAtAll.
    EXPECT_EQ(zentravo::getCurrentVersion(lastFolder()).to_string(), c.lastAfter);
    if (c.result == 0) {
        EXPECT_EQ(mainAppStarts().size(), 1U);
        EXPECT_EQ(page_.steps().back(), status(kStarting));
    } else {
        EXPECT_TRUE(mainAppStarts().empty());
        // A failure shows the retries error with its restart button, and the Failed event names
        // the version the request was made with.
        EXPECT_EQ(page_.calls().back(),
                  "notifyErrorWithRetry('" + kRetriesError + "','restartApp')");
        const auto failed = eventsOfType("Launcher Update Failed");
        ASSERT_EQ(failed.size(), 1U);
        EXPECT_EQ(failed[0]["event_properties"]["reason"], "launcher.process.error.retries");
        EXPECT_EQ(failed[0]["event_properties"]["app_version_installed"], c.requestedWith);
    }
}

// An older answer never downgrades, but 0.0.0 forces a reinstall. An installed 0.0.0 prerelease is
// asked about as 0.0.0. 1.7.0 ranks above 1.7.0-rc.1, as semantic versioning orders them. An
// unparsable version, an empty answer and an answer without an archive address each return 2 and
// leave "last" as it was.
INSTANTIATE_TEST_SUITE_P(
    Answers, VersionAnswerTest,
    ::testing::Values(
        VersionCase{"UpToDate", "2.0.0", updateAnswer("2.0.0"), "2.0.0", false, 0, "2.0.0"},
        VersionCase{"OlderAnswer", "2.0.0", updateAnswer("1.5.0"), "2.0.0", false, 0, "2.0.0"},
        VersionCase{"NewerAnswer", "1.0.0", updateAnswer("1.0.1"), "1.0.0", true, 0, "1.0.1"},
        VersionCase{"ZeroAnswerReinstalls", "2.0.0", updateAnswer("0.0.0"), "2.0.0", true, 0,
                    "0.0.0"},
        VersionCase{"InstalledPrereleaseOfZeroCountsAsNothing", "0.0.0-rc", updateAnswer("1.0.0"),
                    "0.0.0", true, 0, "1.0.0"},
        VersionCase{"ReleaseAfterItsCandidate", "1.7.0-rc.1", updateAnswer("1.7.0"), "1.7.0-rc.1",
                    true, 0, "1.7.0"},
        VersionCase{"UnparsableVersion", "1.0.0", updateAnswer("latest"), "1.0.0", false, 2,
                    "1.0.0"},
        VersionCase{"NoVersionAtAll", "", nlohmann::json::object(), "0.0.0", false, 2, "0.0.0"},
        VersionCase{"NoArchiveAddress", "1.0.0", nlohmann::json{{"appVersion", "3.0.0"}}, "1.0.0",
                    false, 2, "1.0.0"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string{info.param.name}; });

TEST_F(UpdateFlowTest, TwoServerErrorsThenSuccessCountDownOneAndTwoSeconds) {
    publishArchive("2.0.0");
    answer(updateAnswer("2.0.0"));
    // "times": 2 makes only the first two version requests fail. The countdowns therefore follow
    // the table's first two entries, 1 and then 2, 1, and the third request succeeds.
    startService({{"paths", {{"/v1/tarvine/update/*", {{"status", 500}, {"times", 2}}}}}});
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 0);

    const std::vector<std::string> expected{
        status(kChecking), status(kConnecting),  "showCloseButton()",  status(countdown(1)),
        status(kRetrying), "showCloseButton()",  status(countdown(2)), status(countdown(1)),
        status(kRetrying), status(kDownloading), status(kInstalling),  status(kStarting)};
    EXPECT_EQ(page_.steps(), expected);
    EXPECT_EQ(service().recordsFor("/v1/tarvine/update/0.0.0").size(), 3U);
    EXPECT_EQ(log_.contains("error Retriable error executing checker"), true);
}

TEST_F(UpdateFlowTest, PinMismatchStopsAtOnceWithTheConnectionError) {
    publishArchive("2.0.0");
    answer(updateAnswer("2.0.0"));
    startService({{"wrongCertificate", true}});
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 2);

    const std::vector<std::string> expected{
        status(kChecking), status(kConnecting), "showCloseButton()",
        "notifyErrorWithRetry('" + kConnectionError + "','restartApp')"};
    // A pin mismatch is unrecoverable: one close button, no countdown or retry, then the
    // connection error. The calls are compared whole because no download happens.
    EXPECT_EQ(page_.calls(), expected);
    EXPECT_TRUE(log_.containsPrefix("error UnrecoverableException -> "));
    const auto failed = eventsOfType("Launcher Update Failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0]["event_properties"]["reason"], "launcher.process.error.connection");
    EXPECT_EQ(failed[0]["event_properties"]["app_version_installed"], "0.0.0");
    EXPECT_TRUE(mainAppStarts().empty());
}

TEST_F(UpdateFlowTest, EightFailuresGiveOneRetriesFailure) {
    // No archive is published, since the run never gets past the version request.
    answer(updateAnswer("2.0.0"));
    startService({{"paths", {{"/v1/tarvine/update/*", {{"status", 500}}}}}});
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 2);

    // Eight requests match the eight entries of the retry table: every failure shows the close
    // button, and seven of them are followed by a retry.
    EXPECT_EQ(service().recordsFor("/v1/tarvine/update/0.0.0").size(), 8U);
    EXPECT_EQ(page_.count("showCloseButton()"), 8);
    EXPECT_EQ(page_.count(status(kRetrying)), 7);
    EXPECT_EQ(page_.count(status(countdown(30))), 1);  // the last 30 is never counted down
    EXPECT_EQ(page_.calls().back(), "notifyErrorWithRetry('" + kRetriesError + "','restartApp')");
    const auto failed = eventsOfType("Launcher Update Failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0]["event_properties"]["reason"], "launcher.process.error.retries");
    EXPECT_TRUE(log_.contains("error Launcher auto update was not successfully checked"));
}

TEST_F(UpdateFlowTest, StopDuringACountdownEndsItBeforeItsNextSecond) {
    answer(updateAnswer("2.0.0"));
    startService({{"paths", {{"/v1/tarvine/update/*", {{"status", 500}}}}}});
    // The shipped pacing: a real one-second countdown.
    const auto updater = std::make_unique<zentravo::Updater>(page_.callback());
    std::atomic<int> result{-1};
    std::thread flow{[&] { result = updater->startUpdateProcess("", ""); }};
    // countdown(2) first appears in the second countdown, after the second failed request, so the
    // stop lands between requests two and three.
    while (!page_.contains(status(countdown(2))))
        std::this_thread::sleep_for(5ms);
    const auto stopAt = std::chrono::steady_clock::now();
    updater->stopUpdateProcess();
    flow.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 30s);  // a bound against a hang only
    // A stopped run returns 1, shows nothing after the countdown and sends no Failed event.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(page_.calls().back(), status(countdown(2)));
    EXPECT_EQ(service().recordsFor("/v1/tarvine/update/0.0.0").size(), 2U);
    EXPECT_TRUE(log_.contains("info Stopping update process by getLatestVersion"));
    EXPECT_TRUE(eventsOfType("Launcher Update Failed").empty());
}

TEST_F(UpdateFlowTest, StopDuringTheDownloadRetriesEndsBeforeInstalling) {
    preinstall("1.0.0");
    answer(updateAnswer("2.0.0"));
    // Every archive download answers 503. The version request succeeds, so the first countdown(1)
    // belongs to the first failed download.
    startService({{"paths", {{"/app.tar", {{"status", 503}}}}}});
    const auto updater = std::make_unique<zentravo::Updater>(page_.callback());
    std::atomic<int> result{-1};
    std::thread flow{[&] { result = updater->startUpdateProcess("", ""); }};
    while (!page_.contains(status(countdown(1))))
        std::this_thread::sleep_for(5ms);
    updater->stopUpdateProcess();
    flow.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(log_.contains("info Stopping update process by downloadUpdate"));
    EXPECT_FALSE(page_.contains(status(kInstalling)));
    EXPECT_TRUE(eventsOfType("Launcher Update Success").empty());
    // The stop leaves the preinstalled 1.0.0 in place.
    EXPECT_EQ(zentravo::getCurrentVersion(lastFolder()).to_string(), "1.0.0");
}

// A download that breaks off, or is shorter than announced, is retried and never installed.
TEST_F(UpdateFlowTest, BrokenDownloadIsRetriedNotInstalled) {
    preinstall("1.0.0");
    publishArchive("2.0.0");
    answer(updateAnswer("2.0.0"));
    // Only the first download is cut off after 1000 bytes; the second is whole.
    startService({{"paths", {{"/app.tar", {{"truncateAfter", 1000}, {"times", 1}}}}}});
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 0);

    EXPECT_EQ(service().recordsFor("/app.tar").size(), 2U);
    // One failure means one close button, and then the retried download installs 2.0.0.
    EXPECT_EQ(page_.count("showCloseButton()"), 1);
    EXPECT_EQ(zentravo::getCurrentVersion(lastFolder()).to_string(), "2.0.0");
}

// Archives that download well but do not unpack.
class BrokenArchiveTest : public UpdateFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BrokenArchiveTest, FailsInstallationAndKeepsThePreviousVersion) {
    preinstall("1.0.0");
    const fs::path archive = publishArchive("2.0.0");
    // true halves the archive's size and false replaces it with 4096 'x' bytes; either way it is
    // served in full, so the download itself succeeds.
    if (GetParam()) {
        fs::resize_file(archive, fs::file_size(archive) / 2);
    } else {
        std::ofstream{archive, std::ios::trunc} << std::string(4096, 'x');
    }
    answer(updateAnswer("2.0.0"));
    startService();
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 2);

    // An install failure shows notifyError with no restart button and returns 2.
    EXPECT_EQ(page_.calls().back(), "notifyError('" + kInstallingError + "')");
    EXPECT_TRUE(log_.containsPrefix("error Uncompress failed: "));
    const auto failed = eventsOfType("Launcher Update Failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0]["event_properties"]["reason"], "launcher.process.error.installing");
    EXPECT_EQ(failed[0]["event_properties"]["app_version_installed"], "1.0.0");
    EXPECT_TRUE(eventsOfType("Launcher Update Success").empty());
    // "last" still holds the previous version, whole and startable.
    EXPECT_EQ(zentravo::getCurrentVersion(lastFolder()).to_string(), "1.0.0");
    EXPECT_TRUE(
        fs::is_regular_file(zentravo::system::bundleExecutable(lastFolder() / "Zentravo.app")));
    // Neither a 2.0.0 folder nor the downloaded archive remains.
    EXPECT_FALSE(fs::exists(appFolder() / "2.0.0"));
    EXPECT_FALSE(fs::exists(tmpFolder() / "app.tar"));
    EXPECT_TRUE(mainAppStarts().empty());
}

INSTANTIATE_TEST_SUITE_P(Archives, BrokenArchiveTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Truncated" : "Garbage"; });

TEST_F(UpdateFlowTest, ApplicationThatNeverAnswersButRunsIsFoundByProcess) {
    preinstall("2.0.0");
    answer(updateAnswer("2.0.0"));
    startService();
    ::setenv("ZENTRAVO_MAINAPP_MODE", "wrong", 1);
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 0);

    // Exactly 30 socket polls are logged before the launcher falls back to finding the process.
    for (int poll = 1; poll <= 30; ++poll) {
        EXPECT_TRUE(log_.contains("debug V3 App running not detected yet. Retrying " +
                                  std::to_string(poll) + "..."));
    }
    EXPECT_FALSE(log_.contains("debug V3 App running not detected yet. Retrying 31..."));
    EXPECT_TRUE(log_.contains("info V3 App running detected by process"));
    EXPECT_TRUE(eventsOfType("Launcher App Start Failed").empty());
    EXPECT_FALSE(log_.containsPrefix("warning Message box not shown"));
}

TEST_F(UpdateFlowTest, ApplicationThatNeverStartsIsReportedWithAMessageBox) {
    preinstall("2.0.0");
    answer(updateAnswer("2.0.0"));
    startService();
    ::setenv("ZENTRAVO_MAINAPP_MODE", "no-such-mode", 1);  // the program refuses and ends
    // The process check looks at all of this user's processes: main applications of other runs
    // are waited out, and one that stays fails the test with its name.
    launcher_test::waitForNoMainApplication();
    const auto updater = makeUpdater();

    EXPECT_EQ(updater->startUpdateProcess("", ""), 0);

    // The program started here cannot answer: a detection is the checks' fault or another
    // main application's, and either fails.
    std::string running;
    // Collects this user's tagged main applications, so that a false detection names them in the
    // failure message.
    for (const auto& one : launcher_test::runningMainApplications()) {
        running += "\n  " + one;
    }
    EXPECT_FALSE(log_.contains("info V3 App running detected") ||
                 log_.contains("info V3 App running detected by process"))
        << "a running main application was detected; this user's tagged ones:"
        << (running.empty() ? std::string{" none"} : running);
    EXPECT_TRUE(log_.contains("debug V3 App running not detected yet. Retrying 30..."));
    EXPECT_TRUE(log_.contains("error V3 App running not detected."));
    // The fixture unsets DISPLAY and WAYLAND_DISPLAY, so the crash message box is only logged as
    // not shown.
    EXPECT_TRUE(
        log_.contains("warning Message box not shown (no display): Zentravo - " + kCrashText));
    const auto failed = eventsOfType("Launcher App Start Failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0]["event_properties"]["app_version_installed"], "2.0.0");
}

TEST_F(UpdateFlowTest, StopWhileWaitingForTheApplicationEndsTheSequence) {
    preinstall("2.0.0");
    answer(updateAnswer("2.0.0"));
    startService();
    ::setenv("ZENTRAVO_MAINAPP_MODE", "wrong", 1);
    const auto updater = std::make_unique<zentravo::Updater>(page_.callback());
    std::atomic<int> result{-1};
    std::thread flow{[&] { result = updater->startUpdateProcess("", ""); }};
    // The stop comes after the second poll. No fourth poll may follow, yet the process check still
    // runs and finds the application.
    while (!log_.contains("debug V3 App running not detected yet. Retrying 2...")) {
        std::this_thread::sleep_for(5ms);
    }
    updater->stopUpdateProcess();
    flow.join();
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(log_.contains("debug V3 App running not detected yet. Retrying 4..."));
    EXPECT_TRUE(log_.contains("info V3 App running detected by process"));
    EXPECT_TRUE(log_.contains("info Stopping update process by runApp"));
}

TEST_F(UpdateFlowTest, StopBeforeTheLaunchSkipsTheSocketAndChecksAtOnce) {
    preinstall("2.0.0");
    const auto updater = std::make_unique<zentravo::Updater>(page_.callback());
    // Stopping before runApp skips the socket polls; only the process check runs, well within two
    // seconds.
    updater->stopUpdateProcess();
    const auto started = std::chrono::steady_clock::now();
    updater->runApp(lastFolder(), "zentravo://x", "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(log_.containsPrefix("debug V3 App running not detected yet."));
    // Either outcome of the process check is allowed, because the started program may not be up
    // yet when it is checked.
    EXPECT_TRUE(log_.contains("info V3 App running detected by process") ||
                log_.contains("error V3 App running not detected."));
    // The program did start. The 200ms pause gives a deep link time to arrive, and none must,
    // since the socket was skipped.
    ASSERT_TRUE(fixture::waitForRecord(mainAppRecord(), "listening", 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(mainAppEvents().empty());
}

TEST_F(UpdateFlowTest, NoHomeFolderFailsWithTheErrorOnThePage) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // Without HOME or XDG_DATA_HOME there is no data folder: the run fails right after the first
    // status with the retries error.
    const auto updater = makeUpdater();
    EXPECT_EQ(updater->startUpdateProcess("", ""), 2);
    const std::vector<std::string> expected{
        status(kChecking), "notifyErrorWithRetry('" + kRetriesError + "','restartApp')"};
    EXPECT_EQ(page_.calls(), expected);
    // Nor is a ZentravoV3 folder made relative to the working directory.
    EXPECT_FALSE(fs::exists("ZentravoV3"));
}

TEST_F(UpdateFlowTest, VersionQueryFailuresAreTheOnesTheRetryEngineSorts) {
    auto& service = startService();
    // getLatestVersion is static, and setConfig changes the same service's behaviour between
    // calls.
    const std::string url = service.url("/v1/tarvine/update/1.0.0");
    const auto expectFailure = [&](const nlohmann::json& config, const std::string& what) {
        service.setConfig(config);
        try {
            (void)zentravo::Updater::getLatestVersion(url);
            ADD_FAILURE() << config.dump();
        } catch (const std::exception& e) {
            EXPECT_NE(std::string{e.what()}.find(what), std::string::npos)
                << config.dump() << ": " << e.what();
        }
    };
    const std::string notChecked = "Launcher auto update was not successfully checked";
    // A 404 and a body that is not JSON both give the not-checked message; a missing key gives the
    // JSON library's own message.
    expectFailure({{"paths", {{"/v1/tarvine/update/*", {{"status", 404}}}}}}, notChecked);
    expectFailure({{"paths", {{"/v1/tarvine/update/*", {{"invalidJson", true}}}}}}, notChecked);
    nlohmann::json noBase = updateAnswer("2.0.0");
    noBase["version"].erase("majorBaseVersion");
    expectFailure({{"paths", {{"/v1/tarvine/update/*", {{"json", noBase}}}}}},
                  "key 'majorBaseVersion' not found");
    try {
        service.setConfig({{"wrongCertificate", true}});
        (void)zentravo::Updater::getLatestVersion(url);
        ADD_FAILURE() << "pin mismatch accepted";
    } catch (const zentravo::except::UnrecoverableException&) {
    }

    service.setConfig(nlohmann::json::object());
    // With "{base}" replaced by the fixture, the archive address comes back as the service's own
    // /app.tar.
    answer(updateAnswer("2.0.0"));
    const auto latest = zentravo::Updater::getLatestVersion(url);
    EXPECT_EQ(latest.appVersion, "2.0.0");
    EXPECT_EQ(latest.version.update.x86_64.file, service.url("/app.tar"));
    EXPECT_TRUE(log_.contains("info Requesting last version available"));
    EXPECT_TRUE(
        log_.containsPrefix("info Last version response: {\n    \"appVersion\": \"2.0.0\","));
}

TEST_F(UpdateFlowTest, DownloadReportsProgressAndRefusesIncompleteFiles) {
    // The wait before the answer makes the first report of the size come well after the
    // transfer's start, so at least one page update is due however fast the body flows.
    auto& service = startService({{"paths", {{"/blob/*", {{"delayMs", 300}}}}}});
    const auto updater = makeUpdater();
    // 16 << 20 is 16,777,216 bytes, and "/blob/<n>" serves n bytes.
    constexpr std::int64_t kSize = 16 << 20;
    const fs::path target = tmpFolder() / "blob";
    updater->downloadUpdate(service.url("/blob/" + std::to_string(kSize)), target);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(target)), kSize);
    std::int64_t previous = 0;
    int progressCalls = 0;
    const std::string prefix = "updateProgressStatus('" + kDownloading + "', ";
    for (const auto& call : page_.calls()) {
        ASSERT_EQ(call.rfind(prefix, 0), 0U) << call;
        std::int64_t downloaded = 0;
        std::int64_t total = 0;
        // Each progress call ends in "downloaded, total)"; downloaded must never fall and never
        // pass total.
        ASSERT_EQ(std::sscanf(call.c_str() + prefix.size(), "%ld, %ld)", &downloaded, &total), 2);
        EXPECT_EQ(total, kSize);
        EXPECT_GE(downloaded, previous);
        EXPECT_LE(downloaded, total);
        previous = downloaded;
        ++progressCalls;
    }
    EXPECT_GE(progressCalls, 1);

    const auto expectUnable = [&](const std::string& path) {
        try {
            updater->downloadUpdate(service.url(path), tmpFolder() / "missing");
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            // A 404 gives this exact runtime_error message.
            EXPECT_STREQ(e.what(), "ERROR - Unable to downloadUpdate");
        }
    };
    expectUnable("/no-such-archive.tar");
    service.setConfig({{"paths", {{"/blob/*", {{"truncateAfter", 4096}}}}}});
    EXPECT_ANY_THROW(updater->downloadUpdate(service.url("/blob/100000"), tmpFolder() / "short"));
    // Nothing of a failed download stays behind to be taken for an archive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmpFolder() / "missing")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmpFolder() / "short")));
}

TEST_F(UpdateFlowTest, DownloadNeverWritesThroughWhatLiesAtTheTarget) {
    auto& service = startService();
    const auto updater = makeUpdater();
    const fs::path victim = tmpFolder() / "victim";
    const fs::path target = tmpFolder() / "target";
    // First a symlink and then a hard link to victim sit at the target. The download must replace
    // that entry rather than write into victim.
    for (const bool link : {true, false}) {
        std::ofstream{victim} << "theirs";
        if (link) {
            fs::create_symlink(victim, target);
        } else {
            fs::create_hard_link(victim, target);
        }
        updater->downloadUpdate(service.url("/blob/1000"), target);
        EXPECT_EQ(fs::file_size(target), 1000u);
        EXPECT_FALSE(fs::is_symlink(target));
        // The new file is a regular file with owner read and write permissions only.
        EXPECT_EQ((fs::status(target).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write);
        std::ifstream in{victim};
        const std::string kept{std::istreambuf_iterator<char>{in}, {}};
        EXPECT_EQ(kept, "theirs") << link;
        fs::remove(target);
    }
}

// The progress pace belongs to the run, not to one transfer: after a broken transfer and the
// retry's countdown, the retried download's first report of its size reaches the page at once
// (a pace started afresh would hold back every report of a transfer shorter than its interval).
TEST_F(UpdateFlowTest, RetriedDownloadGoesOnWithTheRunsProgressPace) {
    // Cut off after 4096 of 100000 bytes, so the first transfer throws.
    auto& service = startService({{"paths", {{"/blob/*", {{"truncateAfter", 4096}}}}}});
    const auto updater = makeUpdater();
    EXPECT_ANY_THROW(updater->downloadUpdate(service.url("/blob/100000"), tmpFolder() / "first"));
    service.setConfig(nlohmann::json::object());
    std::this_thread::sleep_for(300ms);  // the countdown between two attempts
    const std::size_t before = page_.calls().size();
    // 32 << 10 is 32,768 bytes.
    constexpr std::int64_t kSize = 32 << 10;
    updater->downloadUpdate(service.url("/blob/" + std::to_string(kSize)), tmpFolder() / "second");
    const auto calls = page_.calls();
    ASSERT_GT(calls.size(), before);
    const std::string prefix = "updateProgressStatus('" + kDownloading + "', ";
    // The first page call after the retry is already a progress report carrying the new total.
    EXPECT_EQ(calls[before].rfind(prefix, 0), 0U) << calls[before];
    EXPECT_NE(calls[before].find(", " + std::to_string(kSize) + ")"), std::string::npos)
        << calls[before];
}

TEST_F(UpdateFlowTest, PageTextsFollowTheSystemLanguage) {
    std::ifstream file{fs::path{LAUNCHER_SOURCE_DIR} / "resources" / "translations" / "de.json"};
    const auto german = nlohmann::json::parse(file);
    ::setenv("LANGUAGE", "de", 1);
    auto updater = makeUpdater();
    // The self-update check is reported as done, with no valid update found.
    EXPECT_TRUE(updater->isSelfUpdateChecked());
    EXPECT_FALSE(updater->isValidSelfUpdateFound());
    updater->showConnectionError();
    updater->showRetriesError();
    // A single quote in a message is escaped with a backslash in the page call.
    updater->sendMessageToUI("a'b");
    ::setenv("LANGUAGE", "xx", 1);  // no such translation: English stays
    // A new updater made under LANGUAGE=xx shows the English text.
    makeUpdater()->showConnectionError();
    const std::vector<std::string> expected{
        "notifyErrorWithRetry('" + german["launcher.process.error.connection"].get<std::string>() +
            "','restartApp')",
        "notifyErrorWithRetry('" + german["launcher.process.error.retries"].get<std::string>() +
            "','restartApp')",
        "updateProgressStatus('a\\'b');",
        "notifyErrorWithRetry('" + kConnectionError + "','restartApp')"};
    EXPECT_EQ(page_.calls(), expected);
}

TEST(UpdaterPathsTest, FoldersAndDownloadTarget) {
    const launcher_test::SavedEnvironment environment{"HOME", "XDG_DATA_HOME"};
    // getAppPath joins the base with ZentravoV3/app/<version>.
    EXPECT_EQ(zentravo::Updater::getAppPath("/data", "1.2.3"),
              fs::path{"/data/ZentravoV3/app/1.2.3"});
    // The launcher's own download folder, and a name that is a plain file name whatever the
    // address holds.
    ::setenv("XDG_DATA_HOME", "/data", 1);
    const fs::path staging{"/data/ZentravoV3/download"};
    // The name is the text after the last '/' of the whole address, query included, so
    // "app.tar?sig=1/2" ends in "2". Each byte outside the allowed set becomes one '_'. ".." or an
    // empty name gives an empty path, and long names are cut to 128 bytes. In the second-to-last
    // case, the two escaped bytes, the space, the newline, '$' and '(' give six '_', and ')', ';'
    // and the quote give three more.
    const std::vector<std::pair<std::string, fs::path>> cases{
        {"https://h/latest/app.tar", staging / "app.tar"},
        {"https://h/a/app.tar?sig=1/2", staging / "2"},
        {"https://h/a/app.tar?sig=x", staging / "app.tar_sig_x"},
        {"https://h/a/%2e%2e", staging / "_2e_2e"},
        {"https://h/a/..", {}},
        {"https://h/a/", {}},
        {"https://h/a/a\xc3\xa9 \n$(x);'", staging / "a______x___"},
        {"https://h/" + std::string(300, 'a'), staging / std::string(128, 'a')},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(zentravo::Updater::getDownloadPath(url), expected) << url;
    }
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
    EXPECT_EQ(zentravo::Updater::getDownloadPath("https://h/app.tar"),
              fs::path{"/home/u/.local/share/ZentravoV3/download/app.tar"});
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With neither variable set, the result is an empty path.
    EXPECT_EQ(zentravo::Updater::getDownloadPath("https://h/app.tar"), fs::path{});
}

}  // namespace
}  // namespace updater_test
