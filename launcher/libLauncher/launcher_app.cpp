/*
 * Builds a fixed-size window holding a web view whose one page comes from a resource, binds the
 * functions the page may call, and runs the message loop while a checker thread drives the
 * Updater's launcher update check and then its update sequence. Texts for the page go through
 * sendJavascriptToPage, which posts them to the message loop; until the page calls checkForUpdates
 * they are held in the page channel, then run in order. The loopEnding flag, set on close, restart
 * or the end of the loop, makes the checker thread return at its next check, and run() joins that
 * thread before returning. The channel is closed once the loop ends, so that queued texts never
 * reach the web view. run() returns kRestartCode when the page asked for a restart.
 */
#include "launcher_app.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <glib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "log_text.hpp"
#include "messageloop.hpp"
#include "metrics.hpp"
#include "paths.hpp"
#include "private_folder.hpp"
#include "resources.hpp"
#include "sentry_wrapper.hpp"
#include "updater.hpp"
#include "utils.hpp"
#include "web_view.hpp"
#include "window_cosmetics.hpp"

namespace zentravo {
namespace {

using utils::sentry::sharedWrapper;
using vela::value::Value;
using vela::value::ValueView;

// The resource that serveResource answers with as the page's HTML.
constexpr int kPageResourceId = 103;
constexpr int kWindowWidth = 390;
constexpr int kWindowHeight = 120;
// The folders of the page's web data and cache, under the user's data and cache folders.
constexpr std::string_view kWebStorageName = "zentravo-launcher";
// How often the checker thread looks whether the update check is done and whether the launcher
// ends, so a stop is noticed within about 50 ms.
constexpr auto kSelfUpdatePoll = std::chrono::milliseconds{50};

void infoThenCrumb(const std::string& text) {
    spdlog::info(text);
    sharedWrapper.setBreadcrumb(text);
}

void crumbThenInfo(const std::string& text) {
    sharedWrapper.setBreadcrumb(text);
    spdlog::info(text);
}

const char* trueFalse(bool flag) {
    return flag ? "true" : "false";
}

// Only the root path "/" is answered, with the page itself; every other path gets no resource from
// here.
std::optional<vela::ui::WebView::Options::Resource> serveResource(const std::string& path) {
    if (path != "/") {
        return std::nullopt;
    }
    return vela::ui::WebView::Options::Resource{system::getResource(kPageResourceId), "text/html"};
}

// The page's cookies and cache, in folders of this user's alone; what cannot be kept from others
// is not kept at all, and lasts as long as the window then.
vela::ui::WebView::Options::Storage webStorage() {
    vela::ui::WebView::Options::Storage storage;
    const std::filesystem::path name = pathFromUtf8(kWebStorageName);
    const std::filesystem::path data = g_get_user_data_dir();
    const std::filesystem::path cache = g_get_user_cache_dir();
    try {
        folders::makePrivate(data, name);
        folders::makePrivate(cache, name);
        storage.dataFolder = (data / name).native();
        storage.cacheFolder = (cache / name).native();
    } catch (const std::exception& e) {
        spdlog::warn("The page's data is not kept beyond this run: {}", logtext::escape(e.what()));
    }
    return storage;
}

// The web's tag of a translation's language code.
std::string languageTag(const std::string& code) {
    // "zhTW" becomes "zh-TW"; every other code passes unchanged, so "de" stays "de".
    return code == "zhTW" ? "zh-TW" : code;
}

void runOnPage(const LauncherApp::PageChannel& channel, const std::string& script) {
    // The destructor clears webView and run() clears open, so a text that arrives late is dropped.
    // A throw from the evaluation is logged, not passed on, so one failing script neither stops
    // the held texts after it nor leaves its caller.
    if (!channel.open || channel.webView == nullptr) {
        return;
    }
    try {
        (void)channel.webView->evaluateJavascript(script);
    } catch (const std::exception& e) {
        spdlog::error("Cannot run a page call: {}", e.what());
    }
}

}  // namespace

// The window starts with empty bounds; centerWithSize gives it 390 by 120 once the content is set.
LauncherApp::LauncherApp(std::string deeplinkText, std::string bootArgumentText)
    : window{vela::ui::Bounds{0, 0, 0, 0}},
      deeplink{std::move(deeplinkText)},
      bootArgument{std::move(bootArgumentText)} {
    // The Updater comes first: its language is the page's too, so that the page's own labels
    // speak the language of the texts the launcher sends.
    updater = std::make_unique<Updater>(
        [this](std::string script) { sendJavascriptToPage(std::move(script)); });

    vela::ui::WebView::Options options;
    options.enableDebugMode = false;
    options.acceptsFirstMouseClick = false;
    options.fetchResource = serveResource;
    options.preferredLanguages = {languageTag(updater->language())};
    // Not WebKit's default, the executable's generic name "launcher", which other programs use.
    options.storage = webStorage();
    webView = std::make_unique<vela::ui::WebView>(std::move(options));
    // Posted texts reach the web view only through this pointer, which the destructor clears.
    pageChannel->webView = webView.get();
    infoThenCrumb(fmt::format("Webview loaded?: {}", trueFalse(webView != nullptr)));
    infoThenCrumb(fmt::format("Updater loaded?: {}", trueFalse(updater != nullptr)));

    // One failed bind leaves only that function missing from the page.
    const auto bindReported = [this](const std::string& name, const std::string& label,
                                     vela::ui::WebView::CallbackFn fn) {
        try {
            (void)webView->bind(name, std::move(fn));
        } catch (const std::exception& e) {
            spdlog::error("Error binding {}: {}", label, e.what());
            sharedWrapper.sendException(fmt::format("Error binding {}", label), e.what());
        }
    };
    bindReported("getCurrentOS", "GetCurrentOS", onGetCurrentOS);
    bindReported("closeLauncher", "CloseLauncher",
                 [this](const ValueView& arguments) { return onCloseLauncher(arguments); });
    bindReported("checkForUpdates", "CheckForUpdates",
                 [this](const ValueView& arguments) { return onCheckForUpdates(arguments); });
    bindReported("restartApp", "RestartApp",
                 [this](const ValueView& arguments) { return onRestartApp(arguments); });
    bindReported(kOpenLink, "kOpenLink", onOpenLink);
    infoThenCrumb("Webview callbacks loaded");

    // The window shows the web view's own view, which the calls below then restyle and size.
    window.setContent(webView->getViewHandle());
    window.setResizable(false);
    window.windowClosed = [this] { onWindowClosed(); };
    ui::hideWindowTitleBar(window);
    ui::hideWebViewBackground(*webView);
    ui::centerWithSize(window, kWindowWidth, kWindowHeight);
    infoThenCrumb("Main window loaded");
}

LauncherApp::~LauncherApp() {
    // run() has joined the thread; a posted page text must never reach a destroyed web view.
    pageChannel->open = false;
    pageChannel->webView = nullptr;
}

int LauncherApp::run() {
    sharedWrapper.setBreadcrumb("Initializing");
    window.setVisible(true);
    ui::unifyAppIcons();
    window.toFront();
    sharedWrapper.setBreadcrumb("UI shown");
    spdlog::info("Starting thread");
    // Cleared again by the page's checkForUpdates; the checker thread only reads it, to leave a
    // breadcrumb.
    lockChecker = true;
    // The members are passed by reference, not copied: the atomics cannot be copied, and the
    // thread must see later stores to loopEnding. They stay valid because run() joins the thread
    // before it returns.
    checkerThread = std::thread{checkerThreadMain,       updater.get(), std::cref(deeplink),
                                std::cref(bootArgument), &window,       std::ref(lockChecker),
                                std::cref(loopEnding)};
    crumbThenInfo("Checker thread started");
    try {
        const std::string webViewNull =
            fmt::format("Is webview null?: {}", trueFalse(webView == nullptr));
        sharedWrapper.setBreadcrumb(webViewNull);
        spdlog::info(webViewNull);
        crumbThenInfo("Message loop started");
        vela::messageloop::run();
    } catch (const std::invalid_argument& e) {
        spdlog::error("Error running launcher with invalid argument: {}", e.what());
        sharedWrapper.sendException("Startup Failed with invalid argument", e.what());
    } catch (const std::exception& e) {
        spdlog::error("Error running launcher: {}", e.what());
        sharedWrapper.sendException("Startup Failed", e.what());
    }
    // Nothing queued from now on may touch the page.
    pageChannel->open = false;
    // Makes the checker thread return at its next poll; join() still waits for a step it is in the
    // middle of, such as the update sequence.
    loopEnding = true;
    checkerThread.join();
    crumbThenInfo("Message loop finished");
    metrics::sendPendingEvents();
    // restartRequested is set only by the page's restartApp.
    return restartRequested ? kRestartCode : 0;
}

void LauncherApp::checkerThreadMain(Updater* updater, const std::string& deeplink,
                                    const std::string& bootArgument,
                                    vela::ui::DesktopWindow* window, std::atomic<bool>& lockChecker,
                                    const std::atomic<bool>& loopEnding) {
    try {
        sharedWrapper.setBreadcrumb("Starting thread");
        if (lockChecker.load()) {
            sharedWrapper.setBreadcrumb("lockChecker wasn't changed");
        }
        if (updater->startSelfUpdateProcess() == 2) {
            return;
        }
        // After a stop no request is made: the event's address lookup alone would wait out
        // another time-out on a network that has just made the check time out.
        if (loopEnding.load()) {
            infoThenCrumb("Stopped after the launcher update check: the launcher ends");
            return;
        }
        // Sent only after the launcher update check has begun and no stop has come.
        metrics::sendMetricsEvents({metrics::amplitude::buildAmplitudeEvent("Launcher Opened")});
        // Waits in steps of kSelfUpdatePoll, checking for a stop before each sleep, so closing the
        // window never waits for the check to finish.
        while (!updater->isSelfUpdateChecked()) {
            if (loopEnding.load()) {
                infoThenCrumb("Stopped waiting for the launcher update check: the launcher ends");
                return;
            }
            std::this_thread::sleep_for(kSelfUpdatePoll);
        }
        // A stop that came while the check ran (the check may well have ended because of it)
        // leaves the update sequence unstarted: nothing logged, no folder touched, no status.
        if (loopEnding.load()) {
            infoThenCrumb("Stopped before the update sequence: the launcher ends");
            return;
        }
        if (updater->isValidSelfUpdateFound()) {
            // Posted so that the window is changed by the message loop, not by this thread, which
            // then ends without starting the update sequence.
            vela::messageloop::postMessage([window] { hideWindowOnMainQueue(window); });
            return;
        }
        if (updater->startUpdateProcess(deeplink, bootArgument) == 0) {
            // A result of 0 ends the message loop, and run() then returns 0 unless a restart was
            // requested.
            vela::messageloop::stop();
        }
    } catch (const std::exception& e) {
        // Caught here because an exception leaving a std::thread's function would call
        // std::terminate.
        spdlog::error("Checker thread failed: {}", e.what());
        sharedWrapper.sendException("Checker thread failed", e.what());
    }
}

void LauncherApp::hideWindowOnMainQueue(vela::ui::DesktopWindow* window) {
    window->setVisible(false);
}

Value LauncherApp::onGetCurrentOS(const ValueView&) {
    crumbThenInfo("Get Current OS");
    return vela::value::createString("other");
}

Value LauncherApp::onCloseLauncher(const ValueView&) {
    // Hides the window first, then stops the update process and sets loopEnding, so the checker
    // thread starts no further step.
    sharedWrapper.setBreadcrumb("Stopping Launcher");
    window.setVisible(false);
    updater->stopUpdateProcess();
    loopEnding = true;
    vela::messageloop::stop();
    return {};
}

Value LauncherApp::onCheckForUpdates(const ValueView&) {
    crumbThenInfo("Unlocking checker thread");
    lockChecker = false;
    // Only the first call flushes: std::exchange leaves held empty and pageReady stays true, so
    // later calls only clear lockChecker. The held texts run in the order they were sent.
    if (!pageChannel->pageReady) {
        pageChannel->pageReady = true;
        for (const auto& script : std::exchange(pageChannel->held, {})) {
            runOnPage(*pageChannel, script);
        }
    }
    return {};
}

Value LauncherApp::onRestartApp(const ValueView&) {
    sharedWrapper.setBreadcrumb("Restart App");
    restartRequested = true;
    loopEnding = true;
    vela::messageloop::stop();
    return {};
}

Value LauncherApp::onOpenLink(const ValueView& arguments) {
    sharedWrapper.setBreadcrumb("Open link");
    // Anything but an array whose first element is a string is ignored: openLink() or openLink(5)
    // does nothing.
    if (!arguments.isArray() || arguments.size() == 0 || !arguments[0].isString()) {
        return {};
    }
    const std::string link{arguments[0].getString()};
    spdlog::info("Open link {}", logtext::escape(link));
    openUrl(link);
    return {};
}

void LauncherApp::onWindowClosed() {
    // The same stop as closeLauncher, without hiding a window that is already closed.
    updater->stopUpdateProcess();
    loopEnding = true;
    vela::messageloop::stop();
}

void LauncherApp::sendJavascriptToPage(std::string script) const {
    // Posting moves all work to the message loop, so the caller's thread, the Updater's included,
    // never touches the channel or the web view itself.
    vela::messageloop::postMessage([channel = pageChannel, script = std::move(script)]() mutable {
        if (!channel->open) {
            return;
        }
        // Before the page has called checkForUpdates its functions may not exist yet, so the text
        // waits in held instead.
        if (!channel->pageReady) {
            try {
                channel->held.push_back(std::move(script));
            } catch (const std::exception&) {
                // Out of memory: the page misses this one text.
            }
            return;
        }
        runOnPage(*channel, script);
    });
}

}  // namespace zentravo
