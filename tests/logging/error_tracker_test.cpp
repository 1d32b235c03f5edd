#include <arpa/inet.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crash_handler.hpp"
#include "error_sink.hpp"
#include "error_tracker.hpp"
#include "foreign_process.hpp"
#include "probe_process.hpp"
#include "scratch_folder.hpp"
#include "sentry_wrapper.hpp"
#include "system.hpp"

extern "C" const char __start_report_caller[];
extern "C" const char __stop_report_caller[];

namespace fs = std::filesystem;
using json = nlohmann::json;
using fixtures::ErrorSink;
using zentravo::tracker::Dsn;
using zentravo::utils::sentry::Wrapper;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;

std::vector<fs::path> filesWithExtension(const fs::path& folder, std::string_view extension) {
    std::vector<fs::path> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == extension) {
            out.push_back(entry.path());
        }
    }
    return out;
}

// Stored files are removed by the sending thread after the answer: give it a moment.
bool becomesEmpty(const fs::path& folder, std::string_view extension) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!filesWithExtension(folder, extension).empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::uintptr_t addressOf(const json& hex) {
    return static_cast<std::uintptr_t>(std::stoull(hex.get<std::string>(), nullptr, 16));
}

// The listed image that holds `address`; null when none does.
const json* imageHolding(const json& images, std::uintptr_t address) {
    for (const auto& image : images) {
        const std::uintptr_t start = addressOf(image["image_addr"]);
        if (address >= start && address - start < image["image_size"].get<std::uintptr_t>()) {
            return &image;
        }
    }
    return nullptr;
}

// The tracker's ELF convention: the build id's first 16 bytes as a little-endian GUID.
std::string guidOfBuildId(const std::string& hex) {
    std::string bytes = (hex + std::string(32, '0')).substr(0, 32);
    const auto pair = [&](int i) { return bytes.substr(2 * i, 2); };
    std::string out;
    for (int i : {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15}) {
        out += i < 0 ? "-" : pair(i);
    }
    return out;
}

std::vector<std::string> breadcrumbMessages(const json& event) {
    std::vector<std::string> messages;
    for (const auto& crumb : event.value("breadcrumbs", json::array())) {
        messages.push_back(crumb.value("message", ""));
    }
    return messages;
}

std::vector<std::string> expectedCrumbs(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
        out.push_back("crumb " + std::to_string(i));
    }
    return out;
}

void configure(Wrapper& wrapper, const std::string& dsn, const fs::path& database) {
    wrapper.setDsnOption(dsn);
    wrapper.setVersionOption("1.6.24");
    wrapper.setEnvironmentOption("production");
    wrapper.setPathToDatabaseOption(database);
    wrapper.initOptions();
}

// A peer that takes connections into its backlog and never answers.
class SilentServer {
  public:
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    [[nodiscard]] int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// A port nothing listens on: bound and closed again.
int closedPort() {
    const SilentServer server;
    return server.port();
}

ErrorSink::Options answering(int status) {
    ErrorSink::Options options;
    options.status = status;
    return options;
}

// In a section of its own, so that the linker marks where its code starts and ends.
[[gnu::noinline, gnu::section("report_caller")]] void reportFromWorkerThread(Wrapper& wrapper) {
    wrapper.sendException("getRequest failed", "Timeout was reached after 10000 ms");
    asm volatile("" ::: "memory");  // no tail call: this frame must stay on the stack
}

// ---------------------------------------------------------------------------------------------

TEST(DsnTest, ParsesTheFormsInUse) {
    struct Case {
        std::string text;
        std::string url;
    };
    const std::vector<Case> cases{
        {"https://abc123@127.0.0.1:39443/7", "https://127.0.0.1:39443/api/7/envelope/"},
        {"https://abc@o1.ingest.example.com/4505",
         "https://o1.ingest.example.com/api/4505/envelope/"},
        {"http://abc:secret@host:8080/base/path/12/",
         "http://host:8080/base/path/api/12/envelope/"},
        {"http://abc@[::1]:9000/3", "http://[::1]:9000/api/3/envelope/"},
    };
    for (const auto& c : cases) {
        const auto dsn = Dsn::parse(c.text);
        ASSERT_TRUE(dsn) << c.text;
        EXPECT_EQ(dsn->envelopeUrl(), c.url) << c.text;
    }
    const auto dsn = Dsn::parse("https://abc123@127.0.0.1:39443/7");
    EXPECT_THAT(dsn->authHeader(), ::testing::StartsWith("Sentry sentry_version=7, "
                                                         "sentry_key=abc123, "));
}

TEST(DsnTest, RefusesMalformedTexts) {
    for (const std::string text :
         {"", "not a dsn", "ftp://abc@host/1", "https://host/1", "https://@host/1",
          "https://abc@host", "https://abc@host/", "https://abc@host:0/1",
          "https://abc@host:99999/1", "https://abc@host:12ab/1", "https://abc@/1",
          "https://a/b@host/1", "https://abc@ho st/1", "https://abc@host/1?x=1",
          "https://abc@[::1/1"}) {
        EXPECT_FALSE(Dsn::parse(text)) << text;
    }
}

// ---------------------------------------------------------------------------------------------

class ErrorTrackerTest : public ::testing::Test {
  protected:
    fixture::ScratchFolder temp;
    fs::path database = temp.path() / "reports";
};

TEST_F(ErrorTrackerTest, ExceptionEventCarriesScopeAndTheCallingThreadsStack) {
    const ErrorSink sink;
    {
        Wrapper wrapper;
        configure(wrapper, sink.dsn("0a1b2c3d", "42"), database);
        wrapper.setUser("machine-1234");
        for (int i = 0; i < 30; ++i) {
            wrapper.setBreadcrumb("crumb " + std::to_string(i));
        }
        std::thread worker([&wrapper] { reportFromWorkerThread(wrapper); });
        worker.join();
        ASSERT_EQ(sink.waitFor(1, kWait).size(), 1u);
    }
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records.front();
    EXPECT_EQ(record.path, "/api/42/envelope/");
    EXPECT_EQ(record.contentType, "application/x-sentry-envelope");
    EXPECT_THAT(record.auth, ::testing::HasSubstr("sentry_version=7"));
    EXPECT_THAT(record.auth, ::testing::HasSubstr("sentry_key=0a1b2c3d"));

    const json event = record.event();
    ASSERT_TRUE(event.is_object()) << record.toJson().dump(2);
    EXPECT_THAT(event.value("event_id", ""), ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(record.envelopeHeader.value("event_id", ""), event.value("event_id", ""));
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["release"], "1.6.24");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["user"]["id"], "machine-1234");
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "getRequest failed");
    EXPECT_EQ(exception["value"], "Timeout was reached after 10000 ms");
    EXPECT_EQ(breadcrumbMessages(event), expectedCrumbs(5, 30));
    EXPECT_EQ(event["breadcrumbs"][0]["type"], "default");

    // The worker's own stack as raw return addresses, innermost last, each within one of the
    // listed images; the service symbolicates them from the images' build ids.
    const json& frames = exception["stacktrace"]["frames"];
    const json images = event.value("debug_meta", json::object()).value("images", json::array());
    ASSERT_FALSE(frames.empty()) << exception.dump(2);
    ASSERT_FALSE(images.empty()) << event.dump(2);
    EXPECT_EQ(exception["stacktrace"]["instruction_addr_adjustment"], "all");
    for (const auto& frame : frames) {
        ASSERT_THAT(frame.value("instruction_addr", ""), ::testing::MatchesRegex("0x[0-9a-f]+"));
        const json* image = imageHolding(images, addressOf(frame["instruction_addr"]));
        ASSERT_NE(image, nullptr) << frame.dump();
        EXPECT_EQ(frame.value("package", ""), (*image)["code_file"]) << frame.dump();
    }
    // The innermost frame is the caller of sendException: the reporting code's own are left out.
    const std::uintptr_t innermost = addressOf(frames.back()["instruction_addr"]);
    EXPECT_GE(innermost, reinterpret_cast<std::uintptr_t>(__start_report_caller));
    EXPECT_LT(innermost, reinterpret_cast<std::uintptr_t>(__stop_report_caller));
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(frames.back().value("package", ""), self.string());
    // Not a return address of the main thread, where the test body runs.
    void* mainStack[64];
    const int depth = ::backtrace(mainStack, 64);
    for (int i = 0; i < depth; ++i) {
        for (const auto& frame : frames) {
            EXPECT_NE(addressOf(frame["instruction_addr"]),
                      reinterpret_cast<std::uintptr_t>(mainStack[i]));
        }
    }
    // The images are the loaded objects, the test program with its build id among them.
    bool sawSelf = false;
    for (const auto& image : images) {
        EXPECT_EQ(image["type"], "elf");
        EXPECT_THAT(image.value("image_addr", ""), ::testing::MatchesRegex("0x[0-9a-f]+"));
        EXPECT_GT(image.value("image_size", 0u), 0u);
        if (image.contains("code_id")) {
            EXPECT_THAT(image.value("code_id", ""), ::testing::MatchesRegex("([0-9a-f]{2})+"));
            EXPECT_EQ(image.value("debug_id", ""), guidOfBuildId(image["code_id"]));
        }
        if (image["code_file"] == self.string()) {
            sawSelf = true;
            EXPECT_THAT(image.value("code_id", ""), ::testing::MatchesRegex("[0-9a-f]{40}"));
            const void* known = reinterpret_cast<const void*>(&reportFromWorkerThread);
            Dl_info info{};
            ASSERT_NE(::dladdr(known, &info), 0);
            EXPECT_EQ(addressOf(image["image_addr"]),
                      reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        }
    }
    EXPECT_TRUE(sawSelf) << images.dump(2);
}

TEST_F(ErrorTrackerTest, MessageEventsAndTags) {
    const ErrorSink sink;
    Wrapper wrapper;
    configure(wrapper, sink.dsn(), database);
    wrapper.setTag("channel", "beta");
    wrapper.setUser("someone");
    wrapper.removeUser();
    wrapper.sendMessage("Checked for updates");
    const auto records = sink.waitFor(1, kWait);
    ASSERT_EQ(records.size(), 1u);
    const json event = records.front().event();
    EXPECT_EQ(event["level"], "info");
    EXPECT_EQ(event["logger"], "custom");
    EXPECT_EQ(event["message"]["formatted"], "Checked for updates");
    EXPECT_EQ(event["tags"]["channel"], "beta");
    EXPECT_FALSE(event.contains("user"));
}

// Reports carry the machine's id and stack traces: they travel over TLS or not at all.
TEST_F(ErrorTrackerTest, PlainHttpTrackerGetsNothing) {
    ErrorSink::Options plain;
    plain.tls = false;
    const ErrorSink sink(plain);
    {
        Wrapper wrapper;
        configure(wrapper, sink.dsn(), database);
        wrapper.sendException("Install failed", "over plain http");
        EXPECT_TRUE(sink.waitFor(1, 2s).empty());
    }
    EXPECT_TRUE(sink.waitFor(1, 100ms).empty());
}

TEST_F(ErrorTrackerTest, TextsAreSentWhole) {
    // Views that are not NUL-terminated, and bytes that are not UTF-8.
    const ErrorSink sink;
    Wrapper wrapper;
    configure(wrapper, sink.dsn(), database);
    const std::string text = "Metric Failed and more";
    wrapper.sendException(std::string_view(text).substr(0, 13), "bad \xff byte");
    const auto records = sink.waitFor(1, kWait);
    ASSERT_EQ(records.size(), 1u);
    const json exception = records.front().event()["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "Metric Failed");
    EXPECT_EQ(exception["value"], "bad \xEF\xBF\xBD byte");
}

TEST_F(ErrorTrackerTest, CertificateIsVerifiedAgainstTheDemoCaAndSystemStore) {
    const ErrorSink sink;
    zentravo::tracker::Options options;
    options.dsn = sink.dsn();
    options.databasePath = database;
    {
        // Without the demo CA the sink's certificate is not trusted: nothing reaches it, and the
        // event is kept for later.
        zentravo::tracker::Client client;
        ASSERT_TRUE(client.start(options));
        client.captureException("Startup Failed", "kept");
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (filesWithExtension(database, ".envelope").empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(sink.records().empty());
    ASSERT_EQ(filesWithExtension(database, ".envelope").size(), 1u);

    options.caFile = fs::path(LAUNCHER_CERT_DIR) / "ca.pem";
    zentravo::tracker::Client client;
    ASSERT_TRUE(client.start(options));
    const auto records = sink.waitFor(1, kWait);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().event()["exception"]["values"][0]["value"], "kept");
    EXPECT_TRUE(becomesEmpty(database, ".envelope"));
}

TEST_F(ErrorTrackerTest, CloseDoesNotWaitAndKeepsQueuedEventsForTheNextStart) {
    std::vector<std::string> ids;
    {
        const SilentServer silent;
        std::optional<Wrapper> wrapper;
        wrapper.emplace();
        configure(*wrapper, "https://0a1b2c3d@127.0.0.1:" + std::to_string(silent.port()) + "/5",
                  database);
        for (int i = 0; i < 3; ++i) {
            wrapper->sendException("Install failed", "event " + std::to_string(i));
        }
        std::this_thread::sleep_for(200ms);  // the first one is now waiting for an answer
        const auto before = std::chrono::steady_clock::now();
        wrapper.reset();
        // libcurl looks at the stop request at least once a second while a transfer waits; the
        // transfer itself would wait 30 s. The margin is for a loaded machine.
        const auto closing = std::chrono::steady_clock::now() - before;
        EXPECT_LT(closing, 5s);
        RecordProperty("close_ms",
                       static_cast<int>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(closing).count()));
    }
    ASSERT_EQ(filesWithExtension(database, ".envelope").size(), 3u);

    const ErrorSink sink;
    Wrapper wrapper;
    configure(wrapper, sink.dsn(), database);
    const auto records = sink.waitFor(3, kWait);
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::string> values;
    for (const auto& record : records) {
        values.push_back(record.event()["exception"]["values"][0]["value"]);
    }
    EXPECT_THAT(values, ::testing::UnorderedElementsAre("event 0", "event 1", "event 2"));
    EXPECT_TRUE(becomesEmpty(database, ".envelope"));
}

TEST_F(ErrorTrackerTest, AnswersDecideWhetherAnEventIsKept) {
    struct Case {
        int status;
        bool kept;
    };
    for (const Case c : {Case{503, true}, Case{429, true}, Case{400, false}, Case{200, false}}) {
        SCOPED_TRACE(c.status);
        const fs::path folder = temp.path() / std::to_string(c.status);
        const ErrorSink sink(answering(c.status));
        {
            Wrapper wrapper;
            configure(wrapper, sink.dsn(), folder);
            wrapper.sendException("Metric Failed", "status test");
            ASSERT_EQ(sink.waitFor(1, kWait).size(), 1u);
            std::this_thread::sleep_for(100ms);  // the answer is handled after the sink replied
        }
        EXPECT_EQ(filesWithExtension(folder, ".envelope").size(), c.kept ? 1u : 0u);
    }
}

TEST_F(ErrorTrackerTest, FailedStartsChangeNothingForTheCaller) {
    const ErrorSink sink;
    const fs::path blocker = temp.path() / "plain-file";
    std::ofstream(blocker) << "x";
    struct Case {
        std::string name;
        std::string dsn;
        fs::path database;
        bool delivered;  // to the sink above
        bool kept;       // in the database folder
    };
    const std::string downDsn = "https://k@127.0.0.1:" + std::to_string(closedPort()) + "/1";
    const std::vector<Case> cases{
        {"empty DSN", "", database / "a", false, false},
        {"invalid DSN", "https://nothing", database / "b", false, false},
        {"tracker down", downDsn, database / "c", false, true},
        // The reports still go out; only crash capture and keeping unsent events are lost.
        {"database folder unusable", sink.dsn(), blocker / "reports", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = sink.records().size();
        {
            Wrapper wrapper;
            configure(wrapper, c.dsn, c.database);
            wrapper.setUser("u");
            wrapper.setTag("k", "v");
            wrapper.setBreadcrumb("b");
            const auto start = std::chrono::steady_clock::now();
            wrapper.sendException("Startup Failed", c.name);
            wrapper.sendMessage(c.name);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
            if (c.delivered) {
                EXPECT_EQ(sink.waitFor(before + 2, kWait).size(), before + 2);
            }
            if (c.kept) {
                const auto deadline = std::chrono::steady_clock::now() + kWait;
                while (filesWithExtension(c.database, ".envelope").size() < 2 &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(20ms);
                }
            }
        }
        EXPECT_EQ(filesWithExtension(c.database, ".envelope").size(), c.kept ? 2u : 0u);
        EXPECT_FALSE(zentravo::tracker::crash::installed());
    }
}

TEST_F(ErrorTrackerTest, EventsBeforeTheStartGoOutOnceStarted) {
    const ErrorSink sink;
    Wrapper wrapper;
    wrapper.setBreadcrumb("before start");
    wrapper.sendException("Error initializing", "early");
    configure(wrapper, sink.dsn(), database);
    const auto records = sink.waitFor(1, kWait);
    ASSERT_EQ(records.size(), 1u);
    const json event = records.front().event();
    EXPECT_EQ(event["exception"]["values"][0]["value"], "early");
    EXPECT_EQ(event["release"], "1.6.24");
    EXPECT_EQ(breadcrumbMessages(event), std::vector<std::string>{"before start"});
}

TEST_F(ErrorTrackerTest, StoredReportsAreCapped) {
    fs::create_directories(database);
    for (int i = 0; i < 150; ++i) {
        std::ofstream(database / ("old-" + std::to_string(i) + ".envelope")) << "{}\n";
    }
    const ErrorSink sink;
    Wrapper wrapper;
    configure(wrapper, sink.dsn(), database);
    EXPECT_EQ(sink.waitFor(100, kWait).size(), 100u);
    EXPECT_TRUE(becomesEmpty(database, ".envelope"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.records().size(), 100u);
}

TEST_F(ErrorTrackerTest, DatabaseFolderMustBeThisUsersOwn) {
    const ErrorSink sink;
    const fs::path real = temp.path() / "real";
    fs::create_directories(real);
    fs::permissions(real, fs::perms::all);
    const fs::path link = temp.path() / "link";
    fs::create_directory_symlink(real, link);
    const fs::path foreign = temp.path() / "foreign";
    fs::create_directories(foreign);
    const bool canChown =
        ::geteuid() == 0 && ::chown(foreign.c_str(), fixture::kNobody, fixture::kNobody) == 0;

    const auto usable = [&](const fs::path& folder) {
        Wrapper wrapper;
        configure(wrapper, sink.dsn(), folder);
        return zentravo::tracker::crash::installed();
    };
    EXPECT_FALSE(usable(link));
    if (canChown) {
        EXPECT_FALSE(usable(foreign));
    }
    // A folder of ours left open to others is closed again.
    EXPECT_TRUE(usable(real));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ErrorTrackerTest, OptionsAfterStartAndSecondStartChangeNothing) {
    const ErrorSink sink;
    Wrapper wrapper;
    configure(wrapper, sink.dsn(), database);
    wrapper.setVersionOption("9.9.9");
    wrapper.setDsnOption("https://other@127.0.0.1:1/1");
    wrapper.initOptions();
    wrapper.sendException("t", "v");
    const auto records = sink.waitFor(1, kWait);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().event()["release"], "1.6.24");
}

// ---------------------------------------------------------------------------------------------

struct CrashCase {
    std::string how;
    int signal;
    friend void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.how; }
};

class CrashTest : public ErrorTrackerTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTest, CrashLeavesAReportThatTheNextStartSends) {
    const CrashCase c = GetParam();
    // Nothing answers: the crash report must not depend on the network.
    const std::string downDsn = "https://k@127.0.0.1:" + std::to_string(closedPort()) + "/1";
    const auto result = probe::run({LOGGING_PROBE, "crash", downDsn, database.string(), c.how});
    ASSERT_EQ(result.signal, c.signal) << "exit " << result.exitCode << ": " << result.output;
    const auto reports = filesWithExtension(database, ".crash");
    ASSERT_EQ(reports.size(), 1u);
    const auto report = zentravo::tracker::crash::readReport(reports.front());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signal, c.signal);
    EXPECT_FALSE(report->frames.empty());

    const ErrorSink sink;
    Wrapper wrapper;
    configure(wrapper, sink.dsn(), database);
    const auto records = sink.waitFor(1, kWait);
    ASSERT_EQ(records.size(), 1u);
    const json event = records.front().event();
    EXPECT_EQ(event["fingerprint"], json::array({"crash-error"}));
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "1.6.24");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["user"]["id"], "probe-user");
    EXPECT_EQ(breadcrumbMessages(event), expectedCrumbs(5, 30));
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], c.signal);
    // The crashing thread's frames, with the probe's own code among them.
    bool inProbe = false;
    for (const auto& frame : exception["stacktrace"]["frames"]) {
        inProbe = inProbe || frame.value("package", "").ends_with("logging_probe");
    }
    EXPECT_TRUE(inProbe) << exception.dump(2);
    EXPECT_FALSE(event["debug_meta"]["images"].empty());
    EXPECT_TRUE(becomesEmpty(database, ".crash"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashTest,
                         ::testing::Values(CrashCase{"segv", SIGSEGV}, CrashCase{"abort", SIGABRT},
                                           CrashCase{"ill", SIGILL}, CrashCase{"fpe", SIGFPE},
                                           CrashCase{"thread", SIGSEGV}),
                         [](const auto& info) { return info.param.how; });

TEST_F(ErrorTrackerTest, SetSentryStartsCrashReportingWithTheLaunchersValues) {
    const auto result =
        probe::run({LOGGING_PROBE, "setsentry", "segv"}, {{"TMPDIR", temp.path().string()}});
    ASSERT_EQ(result.signal, SIGSEGV) << result.output;
    const auto reports = filesWithExtension(temp.path() / "zentravo-reports-3", ".crash");
    ASSERT_EQ(reports.size(), 1u);
    const auto report = zentravo::tracker::crash::readReport(reports.front());
    ASSERT_TRUE(report);
    const json scope = json::parse(report->scope);
    EXPECT_EQ(scope["fingerprint"], json::array({"crash-error"}));
    EXPECT_EQ(scope["release"], "1.6.24");
    EXPECT_EQ(scope["environment"], "production");
    EXPECT_EQ(breadcrumbMessages(scope), std::vector<std::string>{"Launcher initialized"});
    const std::string machine{zentravo::system::getMachineUUID()};
    if (!machine.empty()) {
        EXPECT_EQ(scope["user"]["id"], machine);
    }
}

// A TMPDIR left naming a closed session's folder, or naming a file, has no room for the
// crash-report folder: crashes are captured all the same, in the private folder of the user's own.
TEST_F(ErrorTrackerTest, SetSentryWithoutAUsableTemporaryFolderKeepsCrashReportsPrivate) {
    struct Case {
        const char* name;
        bool file;
        std::string reason;
    };
    for (const Case& c : {Case{"gone", false, "No such file or directory"},
                          Case{"a file", true, "Not a directory"}}) {
        SCOPED_TRACE(c.name);
        const fixture::ScratchFolder scratch;
        const fs::path tmp = scratch.path() / "tmp";
        const fs::path home = scratch.path() / "home";
        if (c.file) {
            std::ofstream{tmp} << "not a folder";
        }
        const auto result = probe::run(
            {LOGGING_PROBE, "setsentry", "segv"},
            {{"TMPDIR", tmp.string()}, {"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}});
        ASSERT_EQ(result.signal, SIGSEGV) << result.output;
        EXPECT_THAT(result.output,
                    ::testing::Not(::testing::HasSubstr("Error initializing Sentry")));
        const fs::path own = home / ".local/share/ZentravoV3/crash-reports";
        EXPECT_THAT(result.output,
                    ::testing::HasSubstr("[warning] The temporary folder cannot be "
                                         "used (" +
                                         c.reason + "): keeping crash reports in " + own.string()));
        const auto reports = filesWithExtension(own, ".crash");
        ASSERT_EQ(reports.size(), 1u) << result.output;
        const auto report = zentravo::tracker::crash::readReport(reports.front());
        ASSERT_TRUE(report);
        EXPECT_EQ(breadcrumbMessages(json::parse(report->scope)),
                  std::vector<std::string>{"Launcher initialized"});
        struct stat status {};
        ASSERT_EQ(::lstat(own.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(fs::exists(fs::symlink_status(tmp)), c.file);
    }
}

// Another local user can make the crash-report folder in the shared temporary folder first (or
// put a link there): it stays refused, the launcher says so, and its reports go to a private
// folder of the user's own instead.
TEST_F(ErrorTrackerTest, SetSentryKeepsReportsPrivateWhenTheSharedFolderIsNotTheUsers) {
    struct Case {
        const char* name;
        bool (*plant)(const fs::path& at, const fs::path& elsewhere);
    };
    const std::vector<Case> cases{
        {"folder of another user",
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::all);
             return ::chown(at.c_str(), fixture::kNobody, fixture::kNobody) == 0;
         }},
        {"link to a folder",
         [](const fs::path& at, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, at);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::ScratchFolder scratch;
        const fs::path tmp = scratch.path() / "tmp";
        const fs::path elsewhere = scratch.path() / "elsewhere";
        const fs::path home = scratch.path() / "home";
        fs::create_directories(tmp);
        fs::create_directories(elsewhere);
        const fs::path shared = tmp / "zentravo-reports-3";
        if (!c.plant(shared, elsewhere)) {
            std::cout << "skipped: making a folder of another user needs root\n";
            continue;
        }
        const auto result = probe::run(
            {LOGGING_PROBE, "setsentry", "segv"},
            {{"TMPDIR", tmp.string()}, {"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}});
        ASSERT_EQ(result.signal, SIGSEGV) << result.output;
        const fs::path own = home / ".local/share/ZentravoV3/crash-reports";
        EXPECT_THAT(result.output,
                    ::testing::HasSubstr("[warning] The crash-report folder " + shared.string() +
                                         " cannot be this user's own: keeping crash reports in " +
                                         own.string()));
        EXPECT_EQ(filesWithExtension(own, ".crash").size(), 1u);
        struct stat status {};
        ASSERT_EQ(::lstat(own.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (fs::is_directory(fs::symlink_status(shared))) {
            EXPECT_TRUE(fs::is_empty(shared));
        }
    }
}

TEST(EventTest, TimestampsAreUtcWithMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point time = sys_days{2026y / 12 / 9} + 23h + 5min + 7s + 42ms;
    EXPECT_EQ(zentravo::tracker::detail::isoTimestamp(time), "2026-12-09T23:05:07.042Z");
}

TEST(CrashReportTest, RefusesFilesThatAreNotCompleteReports) {
    const fixture::ScratchFolder temp;
    const std::vector<std::string> contents{
        "",
        "something else\n",
        "zentravo-crash 1\nsignal 11\naddress 0x0\ntime 1 2\nscope 100\n{}",
        "zentravo-crash 1\nsignal 11\naddress zz\ntime 1 2\nscope 2\n{}\nframes 1\n0x1\nmaps\n",
        "zentravo-crash 1\nsignal 11\naddress 0x0\ntime 1 2\nscope 2\n{}\nframes 3\n0x1\n",
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const fs::path file = temp.path() / (std::to_string(i) + ".crash");
        std::ofstream(file) << contents[i];
        EXPECT_FALSE(zentravo::tracker::crash::readReport(file)) << contents[i];
        EXPECT_FALSE(zentravo::tracker::detail::crashReportToEvent(file));
    }
}

}  // namespace
