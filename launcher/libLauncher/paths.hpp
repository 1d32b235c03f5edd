#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentravo {

// The home path from the environment variable `name` (callers pass "HOME"); empty when unset.
[[nodiscard]] std::filesystem::path getHomePath(const std::string& name);
// Byte-for-byte conversions: the native encoding is UTF-8.
[[nodiscard]] std::filesystem::path pathFromUtf8(std::string_view text);
[[nodiscard]] std::string pathToUtf8(const std::filesystem::path& path);

// This process's executable; empty (and logged) on failure.
[[nodiscard]] std::filesystem::path getExecutablePath();
// Four levels up: for bundle/Contents/MacOS/file, the folder that holds the bundle. Empty for a
// path with fewer parts.
[[nodiscard]] std::filesystem::path getParentPath(const std::filesystem::path& path);

namespace path {

// The running executable; empty on failure (logged and reported).
[[nodiscard]] std::filesystem::path executable();
// The executable's folder, computed once.
[[nodiscard]] std::filesystem::path executableDirectory();
// The user's data folder, where the launcher keeps "ZentravoV3" (install folder, logs):
// XDG_DATA_HOME when set to an absolute path, else HOME/.local/share; empty when there is no
// home either. A relative XDG_DATA_HOME counts as unset, as the XDG base-directory rules say, and
// so does a relative HOME.
[[nodiscard]] std::filesystem::path applicationSupport();

// Removes from this process's environment HOME, the XDG base-directory variables and the
// temporary folder variables (TMPDIR, TMP, TEMP, TEMPDIR) whose value is a relative path, and the
// relative entries of XDG_DATA_DIRS and XDG_CONFIG_DIRS, so that neither this process (which
// works in its own folder) nor the toolkit nor a started program resolves them against some
// working folder. A relative HOME is then as good as none, for the toolkit too.
// Call before any other thread runs.
void ignoreRelativeLocations();

// A user folder the launcher and the toolkit write to that lies in another user's folder.
struct ForeignLocation {
    std::string name;              // the variable that names it: "HOME", "XDG_DATA_HOME", ...
    std::filesystem::path path;    // where it is, from that variable or else under HOME
    std::filesystem::path folder;  // the existing folder that decides: `path`, or the nearest above
    uid_t owner = 0;               // that folder's owner
};

// The first of HOME, the data, cache, config and state folders (the XDG variables, else their
// places under HOME) and the runtime folder (XDG_RUNTIME_DIR only: unset, there is none) whose
// folder, or nearest existing folder above it when it does not exist yet, belongs to another user
// and is writable for this process only by privilege: root started with a user's environment
// (sudo -E, or su without "-", which keeps the user's XDG_RUNTIME_DIR beside root's own HOME),
// whose folders there would shut that user out.
// Links are followed. A folder its owner opened to this process (writable for everyone, as a
// sticky shared folder, or for a group of this process) is shared, and one this process cannot
// write to gets nothing of it: neither counts. Reads HOME and the XDG variables: call after
// ignoreRelativeLocations, before the toolkit reads them.
[[nodiscard]] std::optional<ForeignLocation> foreignLocation();

}  // namespace path
}  // namespace zentravo
