#include "paths.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentravo {

std::filesystem::path getHomePath(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? pathFromUtf8(value) : std::filesystem::path{};
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path{std::string{text}};
}

std::string pathToUtf8(const std::filesystem::path& path) {
    return path.native();
}

std::filesystem::path getExecutablePath() {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 1) {
        spdlog::error("PID: {} path: {}", ::getpid(), std::strerror(errno));
        return {};
    }
    return pathFromUtf8(std::string_view{buffer.data(), static_cast<std::size_t>(length)});
}

std::filesystem::path getParentPath(const std::filesystem::path& path) {
    // parent_path() of "/" is "/" again; a path too short to hold a bundle has no such folder.
    if (std::distance(path.begin(), path.end()) < 4) {
        return {};
    }
    return path.parent_path().parent_path().parent_path().parent_path();
}

namespace path {

std::filesystem::path executableDirectory() {
    static const std::filesystem::path directory = executable().parent_path();
    return directory;
}

std::filesystem::path applicationSupport() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return pathFromUtf8(xdg);
    }
    // A relative home would be resolved against the launcher's own folder.
    const std::filesystem::path home = getHomePath("HOME");
    if (home.empty() || home.is_relative()) {
        return {};
    }
    return home / ".local" / "share";
}

void ignoreRelativeLocations() {
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
          "XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '/') {
            ::unsetenv(name);
        }
    }
    for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            continue;
        }
        const std::string_view all{value};
        std::string kept;
        bool dropped = false;
        for (std::size_t start = 0; start <= all.size();) {
            const std::size_t end = std::min(all.find(':', start), all.size());
            const std::string_view entry = all.substr(start, end - start);
            if (entry.starts_with('/')) {
                kept += kept.empty() ? "" : ":";
                kept += entry;
            } else {
                dropped = true;
            }
            start = end + 1;
        }
        if (!dropped) {
            continue;
        }
        if (kept.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, kept.c_str(), 1);
        }
    }
}

namespace {

bool inOwnGroups(gid_t group) {
    if (group == ::getegid()) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.end();
}

// Whether this process could make entries in `folder` only by overriding its modes: it is not
// ours, its owner opened it neither to everyone nor to a group of ours, and yet we may write.
bool writableOnlyByPrivilege(const std::filesystem::path& folder, const struct stat& status) {
    if (!S_ISDIR(status.st_mode) || status.st_uid == ::geteuid()) {
        return false;
    }
    if ((status.st_mode & S_IWOTH) != 0 ||
        ((status.st_mode & S_IWGRP) != 0 && inOwnGroups(status.st_gid))) {
        return false;
    }
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// `location` when it lies in another user's folder: the folder itself, or when it does not exist
// yet the nearest existing one above, where it would be made. A location under an existing HOME
// is decided at HOME at the latest, never by the system's folders above it. One that cannot be
// looked at cannot be written either.
std::optional<ForeignLocation> foreign(std::string name, const std::filesystem::path& location) {
    if (location.empty() || location.is_relative()) {
        return std::nullopt;
    }
    std::filesystem::path folder = location;
    struct stat status {};
    while (::stat(folder.c_str(), &status) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || folder.parent_path() == folder) {
            return std::nullopt;
        }
        folder = folder.parent_path();
    }
    if (!writableOnlyByPrivilege(folder, status)) {
        return std::nullopt;
    }
    return ForeignLocation{std::move(name), location, folder, status.st_uid};
}

// The location the XDG variable `name` gives, or else `fallback` under HOME.
std::filesystem::path userFolder(const char* name, const std::filesystem::path& home,
                                 const std::filesystem::path& fallback) {
    if (const char* value = std::getenv(name); value != nullptr && *value == '/') {
        return pathFromUtf8(value);
    }
    return home.empty() ? std::filesystem::path{} : home / fallback;
}

}  // namespace

std::optional<ForeignLocation> foreignLocation() {
    std::filesystem::path home = getHomePath("HOME");
    if (home.is_relative()) {
        home.clear();
    }
    const std::pair<const char*, std::filesystem::path> locations[] = {
        {"HOME", home},
        {"XDG_DATA_HOME", applicationSupport()},
        {"XDG_CACHE_HOME", userFolder("XDG_CACHE_HOME", home, ".cache")},
        {"XDG_CONFIG_HOME", userFolder("XDG_CONFIG_HOME", home, ".config")},
        {"XDG_STATE_HOME",
         userFolder("XDG_STATE_HOME", home, std::filesystem::path{".local"} / "state")},
        // No place under HOME: unset, GLib uses the cache folder, checked above.
        {"XDG_RUNTIME_DIR", userFolder("XDG_RUNTIME_DIR", {}, {})},
    };
    for (const auto& [name, location] : locations) {
        if (auto found = foreign(name, location)) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace path
}  // namespace zentravo
