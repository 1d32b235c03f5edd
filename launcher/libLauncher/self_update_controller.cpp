/*
 * Runs the launcher's self-update from the main thread. check() reads the feed on a worker thread,
 * onFeed() picks an item, ask() puts it to the user through the UserDriver, and answered() records
 * a skip or starts the download. A second worker job then downloads, verifies and installs from a
 * staging folder, and onInstalled() starts the new launcher and ends this process. Worker jobs
 * touch no Core state directly: they copy what they need and post their outcome through a weak
 * reference, so outcomes that arrive after the Core is gone are dropped. The user driver is one
 * process-wide value behind a mutex, copied into each updater's settings.
 */
#include "self_update_controller.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "file_descriptor.hpp"
#include "file_helpers.hpp"
#include "http_session.hpp"
#include "log_text.hpp"
#include "messageloop.hpp"
#include "paths.hpp"
#include "private_folder.hpp"
#include "rest.hpp"
#include "self_installer.hpp"
#include "sentry_wrapper.hpp"

namespace zentravo::selfupdate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Progress reaches the main thread at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds{50};
// Bounds the whole feed request, on top of the 30-second connect limit set in fetchFeed, so a
// stalled server ends the check instead of leaving it busy.
constexpr auto kFeedTimeout = std::chrono::seconds{60};
// A feed lists a few releases; far more is no feed.
constexpr std::int64_t kMaxFeedBytes = 4 << 20;

// A function-local static exists from its first use, whatever the order in which other statics are
// initialised.
std::mutex& driverMutex() {
    static std::mutex mutex;
    return mutex;
}

// The GTK driver is built on first access, even when setUserDriver replaces it at once; callers
// hold driverMutex.
UserDriver& installedDriver() {
    static UserDriver driver = gtkUserDriver();
    return driver;
}

struct FeedResult {
    std::string body;
    std::string error;  // empty on success
};

// Returns either the body or a message, never both; the progress callback answers false once
// `cancel` is set, which the Core's destructor and cancelDownload both do.
FeedResult fetchFeed(const std::string& url, const std::atomic<bool>& cancel) {
    http::Session session;
    session.setUrl(url);
    session.setExtraCaPem(rest::getSslOptions().extraCaPem);
    session.setHeaders({{"User-Agent", rest::userAgent()}});
    // The service's proxy settings apply; only "https" is ever configured.
    rest::applyProxy(session, rest::getProxy(), url);
    session.setConnectTimeout(std::chrono::seconds{30});
    session.setTimeout(kFeedTimeout);
    session.setMaxBodySize(kMaxFeedBytes);
    session.setProgressCallback(
        [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return !cancel.load(); });
    http::Response response = session.get();
    // The transport error is tested before the status, so an unreachable host reports the
    // library's message rather than a meaningless status code.
    if (response.error.code != CURLE_OK) {
        return {{}, fmt::format("Update feed {} unreachable: {}", url, response.error.message)};
    }
    if (response.status_code != 200) {
        return {{}, fmt::format("Update feed {} answered {}", url, response.status_code)};
    }
    return {std::move(response.text), {}};
}

}  // namespace

// Updaters already built keep the driver they copied; only later defaultSettings calls see this
// one.
void setUserDriver(UserDriver driver) {
    const std::lock_guard lock{driverMutex()};
    installedDriver() = std::move(driver);
}

// Returns a copy taken under the lock, so the caller never shares the stored driver with a
// concurrent setUserDriver.
UserDriver userDriver() {
    const std::lock_guard lock{driverMutex()};
    return installedDriver();
}

void endProcess() {
    // Other threads still run (the checker thread goes on once the delegate's flag is set), so
    // static destructors must not: they would pull the logger and the HTTP and error-report
    // state from under those threads. What matters is already written: every log record is
    // flushed as it is made, and standard streams are flushed here. The error tracker only
    // writes its queue to disk on closing, so events sent just before are kept for the next start.
    utils::sentry::sharedWrapper.close();
    if (const auto logger = spdlog::default_logger()) {
        logger->flush();
    }
    std::fflush(nullptr);
    // std::_Exit runs no atexit handlers and flushes no C streams, which is why fflush(nullptr)
    // comes first.
    std::_Exit(0);
}

// The version comes from the folder holding the executable; without an application-support folder
// skipFile stays empty, so reading finds no skipped version and writing throws.
Settings defaultSettings() {
    Settings settings;
    settings.driver = userDriver();
    settings.publicKey = signature::launcherUpdateKey();
    settings.executable = getExecutablePath();
    settings.currentVersion = getCurrentVersion(getParentPath(settings.executable));
    if (const fs::path data = path::applicationSupport(); !data.empty()) {
        settings.skipFile = data / "ZentravoV3" / "skipped-launcher-version";
    }
    settings.arch = appcast::machineArch();
    settings.relaunchArguments = selfinstall::processArguments();
    return settings;
}

// Only the first whitespace-separated word counts: "1.4.2\n" gives 1.4.2. A missing, empty or
// unparseable file all give no version, so a damaged file just means nothing is skipped.
std::optional<semver::version> readSkippedVersion(const fs::path& skipFile) {
    if (skipFile.empty()) {
        return std::nullopt;
    }
    std::ifstream in{skipFile};
    std::string text;
    if (!(in >> text)) {
        return std::nullopt;
    }
    try {
        return semver::version::from_string(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The version goes to a ".partial" file first and is then renamed over the skip file, so a reader
// sees either the old content or the whole new line.
void writeSkippedVersion(const fs::path& skipFile, const semver::version& version) {
    if (skipFile.empty()) {
        throw std::runtime_error{"No data folder to remember the skipped version in"};
    }
    const fs::path folder = skipFile.parent_path();
    folders::makePrivate(folder.parent_path(), folder.filename());
    const fs::path partial = fs::path{skipFile} += ".partial";
    {
        // This user's alone whatever the umask; a file left by an earlier try is taken over.
        const FileDescriptor out{
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
        const std::string text = version.to_string() + '\n';
        // A short write counts as a failure; nothing retries the rest.
        if (!out || ::fchmod(out.get(), 0600) != 0 ||
            ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error{"Cannot write " + pathToUtf8(partial)};
        }
    }
    fs::rename(partial, skipFile);
}

// Lives on the main thread; the worker thread reaches it only through posted work, which holds
// a weak reference, so a report that arrives after the controller is gone is dropped.
struct Controller::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<UpdaterDelegate> delegate;
    Settings settings;
    std::string feedUrl;
    // Set by startUpdater; check() does nothing until then.
    bool started = false;
    // True from the start of a check; abort, finding no update and a cancelled download clear it.
    bool busy = false;
    // Shared so that worker jobs, which capture the pointer by value, can still read it after the
    // Core is destroyed.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread worker;

    // Setting cancel first lets a job in flight stop early instead of holding up the join. Joining
    // from the worker thread itself would throw std::system_error, so that thread is detached
    // instead.
    ~Core() {
        cancel->store(true);
        if (worker.joinable()) {
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }

    // Runs `work` on the worker thread; it hands its outcome back through `post`.
    void runInBackground(std::function<void()> work) {
        if (worker.joinable()) {
            worker.join();  // the previous job has already posted its outcome
        }
        worker = std::thread{std::move(work)};
    }

    template <typename F>
    void postToSelf(F&& work) {
        // Like the worker's posts, the work runs on the main thread only while the Core still
        // exists.
        vela::messageloop::postMessage(
            [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
                if (const auto self = weak.lock()) {
                    work(*self);
                }
            });
    }

    // Clearing busy lets a later checkForUpdates run again.
    void abort(const std::string& error) {
        spdlog::error("Launcher self-update aborted: {}", error);
        utils::sentry::sharedWrapper.sendException("Launcher self-update aborted", error);
        delegate->didAbortWithError(error);
        busy = false;
    }

    // The driver hears of the failure before the delegate.
    void failInstall(const std::string& error) {
        if (settings.driver.installFailed) {
            settings.driver.installFailed(error);
        }
        abort(error);
    }

    void check() {
        if (!started || busy) {
            return;
        }
        // An update this launcher cannot install is not looked for: the feed is not even read,
        // so that neither an offer that can only fail nor a broken feed ends every start.
        if (const std::string problem = selfinstall::cannotReplace(settings.executable);
            !problem.empty()) {
            spdlog::info(
                "Not looking for a launcher update, as this launcher cannot replace "
                "itself: {}",
                logtext::escape(problem));
            delegate->updaterDidNotFindUpdate();
            return;
        }
        // Set before the worker starts, so a second checkForUpdates made before onFeed runs is
        // ignored.
        busy = true;
        // The job captures the URL and the cancel flag by value, so it reads nothing of the Core
        // while running.
        runInBackground([weak = weak_from_this(), url = feedUrl, cancel = cancel] {
            FeedResult result = fetchFeed(url, *cancel);
            vela::messageloop::postMessage([weak, result = std::move(result)] {
                if (const auto self = weak.lock()) {
                    self->onFeed(result);
                }
            });
        });
    }

    void onFeed(const FeedResult& result) {
        if (!result.error.empty()) {
            abort(result.error);
            return;
        }
        std::optional<appcast::Item> item;
        try {
            // Both parsing and choosing may throw; either error ends the check through abort. A
            // version the user skipped is left out of the choice.
            item = appcast::choose(appcast::parse(result.body), settings.currentVersion,
                                   readSkippedVersion(settings.skipFile), settings.arch);
        } catch (const std::exception& e) {
            abort(e.what());
            return;
        }
        if (!item) {
            // busy is cleared before the report, so the delegate may start another check from
            // within it.
            busy = false;
            delegate->updaterDidNotFindUpdate();
            return;
        }
        spdlog::info("Launcher update {} offered at {}", logtext::escape(item->displayVersion()),
                     logtext::escape(item->url));
        delegate->didFindValidUpdate(*item);
        // The question waits for the next turn of the loop, after what the report set off.
        postToSelf([item = *item](Core& self) { self.ask(item); });
    }

    void ask(const appcast::Item& item) {
        // With no prompt the offer is treated as dismissed, as if the user chose to be reminded
        // later.
        if (!settings.driver.prompt) {
            answered(item, Choice::dismiss);
            return;
        }
        settings.driver.prompt(item, settings.currentVersion,
                               [weak = weak_from_this(), item](Choice choice) {
                                   if (const auto self = weak.lock()) {
                                       self->answered(item, choice);
                                   }
                               });
    }

    void answered(const appcast::Item& item, Choice choice) {
        if (choice == Choice::skip) {
            try {
                // A failure to remember the skip is only logged; the delegate still hears the
                // choice.
                writeSkippedVersion(settings.skipFile, *item.semanticVersion);
            } catch (const std::exception& e) {
                spdlog::error("Cannot remember the skipped launcher version: {}", e.what());
            }
        }
        delegate->userDidMakeChoice(choice, item);
        if (choice == Choice::install) {
            startDownload(item);
        }
    }

    void startDownload(const appcast::Item& item) {
        // A cancel from an earlier download would otherwise stop this one at once.
        cancel->store(false);
        if (settings.driver.downloadStarted) {
            settings.driver.downloadStarted(item, [weak = weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->cancel->store(true);
                }
            });
        }
        // The job takes its own copy of the settings, so the main thread may read the Core's copy
        // meanwhile.
        runInBackground([weak = weak_from_this(), item, settings = settings, cancel = cancel] {
            std::string error;
            bool cancelled = false;
            try {
                const selfinstall::Installation installation =
                    selfinstall::locate(settings.executable);
                // Destroyed when the try block ends, removing the archive and the unpacked files
                // on every outcome.
                const selfinstall::StagingFolder staging{installation};
                const fs::path archive = staging.path() / "update.archive";
                // Starting one interval back lets the first report through at once.
                auto last = Clock::now() - kProgressInterval;
                const auto transfer = selfinstall::download(
                    item, archive, *cancel, [&](std::int64_t received, std::int64_t total) {
                        const auto now = Clock::now();
                        // Reports at 0, 20 and 60 ms: the first passes, the second is 20 ms after
                        // it and is dropped, the third passes. The report with received equal to
                        // total always passes.
                        if (now - last < kProgressInterval && received != total) {
                            return;
                        }
                        last = now;
                        vela::messageloop::postMessage([weak, received, total] {
                            const auto self = weak.lock();
                            if (self && self->settings.driver.downloadProgress) {
                                self->settings.driver.downloadProgress(received, total);
                            }
                        });
                    });
                // A cancelled transfer has already removed its file, so nothing is verified or
                // installed.
                if (transfer == selfinstall::Transfer::cancelled) {
                    cancelled = true;
                } else {
                    // Verification comes first, so an archive that is unsigned or of the wrong
                    // length is never unpacked.
                    selfinstall::verify(archive, item, settings.publicKey);
                    selfinstall::install(archive, installation, settings.currentVersion,
                                         staging.path());
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
            vela::messageloop::postMessage([weak, cancelled, error, item] {
                if (const auto self = weak.lock()) {
                    self->onInstalled(item, cancelled, error);
                }
            });
        });
    }

    // The driver hears that the download ended on every outcome, before success or failure is
    // handled.
    void onInstalled(const appcast::Item& item, bool cancelled, const std::string& error) {
        if (settings.driver.downloadEnded) {
            settings.driver.downloadEnded();
        }
        if (cancelled) {
            busy = false;
            delegate->userDidCancelDownload();
            return;
        }
        if (!error.empty()) {
            failInstall(error);
            return;
        }
        try {
            const pid_t child =
                selfinstall::relaunch(settings.executable, settings.relaunchArguments);
            spdlog::info("Launcher updated to {}; started the new launcher (process {})",
                         item.displayVersion(), child);
            utils::sentry::sharedWrapper.setBreadcrumb(
                fmt::format("Launcher updated to {}", item.displayVersion()));
        } catch (const std::exception& e) {
            failInstall(fmt::format("The updated launcher did not start: {}", e.what()));
            return;
        }
        // Reached only after the new launcher has started; this process ends without returning.
        endProcess();
    }
};

Controller::Controller(std::shared_ptr<UpdaterDelegate> delegate, Settings settings)
    : core_{std::make_shared<Core>()} {
    core_->delegate = std::move(delegate);
    core_->settings = std::move(settings);
}

// Dropping core_ runs ~Core, which cancels and joins the worker; posted work holds only weak
// references and does not keep the Core alive.
Controller::~Controller() = default;

void Controller::setFeedUrl(std::string url) {
    core_->feedUrl = std::move(url);
}

void Controller::startUpdater() {
    // Only allows checks to run; checkForUpdates starts the first one.
    core_->started = true;
}

void Controller::checkForUpdates() {
    core_->check();
}

void Controller::cancelDownload() {
    // The same flag is read by a feed fetch in flight.
    core_->cancel->store(true);
}

}  // namespace zentravo::selfupdate
