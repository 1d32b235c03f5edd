// Where the launcher looks for the user's folders: relative XDG and temporary-folder values count
// as unset, since the launcher works in its own folder and would resolve them there; folders of
// another user that only root's privilege could write to are found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foreign_process.hpp"
#include "in_child.hpp"
#include "paths.hpp"
#include "saved_environment.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>{value} : std::nullopt;
}

TEST(Locations, DataFolderIgnoresARelativeXdgDataHomeOrHome) {
    const launcher_test::SavedEnvironment environment{"XDG_DATA_HOME", "HOME"};
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"/x/data", "/home/u", "/x/data"},
        {"data", "/home/u", "/home/u/.local/share"},
        {"./data", "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {std::nullopt, "/home/u", "/home/u/.local/share"},
        {"data", std::nullopt, {}},
        {std::nullopt, "relhome", {}},
        {std::nullopt, "", {}},
        {"/x/data", "relhome", "/x/data"},
    };
    for (const Case& c : cases) {
        for (const auto& [name, value] : {std::pair{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}}) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        EXPECT_EQ(zentravo::path::applicationSupport(), c.expected) << c.xdg.value_or("unset");
    }
}

TEST(Locations, RelativeValuesLeaveTheEnvironment) {
    struct Case {
        const char* name;
        const char* value;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases{
        {"HOME", "relhome", std::nullopt},
        {"XDG_DATA_HOME", "/abs/data", "/abs/data"},
        {"XDG_CONFIG_HOME", "config", std::nullopt},
        {"XDG_CACHE_HOME", "../cache", std::nullopt},
        {"XDG_STATE_HOME", "", std::nullopt},
        {"XDG_RUNTIME_DIR", "run", std::nullopt},
        {"TMPDIR", "tmp", std::nullopt},
        {"TMP", "/", "/"},
        {"TEMP", "t", std::nullopt},
        {"TEMPDIR", "t", std::nullopt},
        {"XDG_DATA_DIRS", "/usr/share:share:/opt/share:", "/usr/share:/opt/share"},
        {"XDG_CONFIG_DIRS", "etc:xdg", std::nullopt},
        {"LANG", "C", "C"},  // nothing else is touched
    };
    const launcher_test::SavedEnvironment environment{"HOME",
                                                      "XDG_DATA_HOME",
                                                      "XDG_CONFIG_HOME",
                                                      "XDG_CACHE_HOME",
                                                      "XDG_STATE_HOME",
                                                      "XDG_RUNTIME_DIR",
                                                      "TMPDIR",
                                                      "TMP",
                                                      "TEMP",
                                                      "TEMPDIR",
                                                      "XDG_DATA_DIRS",
                                                      "XDG_CONFIG_DIRS",
                                                      "LANG"};
    for (const Case& c : cases) {
        ::setenv(c.name, c.value, 1);
    }
    zentravo::path::ignoreRelativeLocations();
    for (const Case& c : cases) {
        EXPECT_EQ(variable(c.name), c.kept) << c.name;
    }
    // The relative TMPDIR no longer hides the next absolute choice.
    EXPECT_EQ(fs::temp_directory_path(), fs::path{"/"});
}

// A folder made with `mode` for `owner` and `group`.
void makeFolder(const fs::path& folder, mode_t mode, uid_t owner, gid_t group) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, group), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
}

TEST(Locations, FoldersOfAnotherUserOnlyPrivilegeCouldWriteAreFound) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make folders of another user";
    }
    using fixture::kNobody;
    const fixture::ScratchFolder scratch;
    const fs::path s = scratch.path();
    fs::permissions(s, fs::perms(0755));
    makeFolder(s / "mine", 0755, 0, 0);
    makeFolder(s / "user", 0700, kNobody, kNobody);               // another user's home
    makeFolder(s / "user" / ".cache", 0700, kNobody, kNobody);    // and its cache
    makeFolder(s / "mixed", 0755, 0, 0);                          // root's home with
    makeFolder(s / "mixed" / ".config", 0700, kNobody, kNobody);  // another user's config
    makeFolder(s / "stately", 0755, 0, 0);                        // root's home with
    makeFolder(s / "stately" / ".local" / "state", 0700, kNobody, kNobody);  // a user's state
    makeFolder(s / "run", 0700, kNobody, kNobody);  // a user's runtime folder, as /run/user/N
    makeFolder(s / "sticky", 01777, kNobody, kNobody);
    makeFolder(s / "everyone", 0777, kNobody, kNobody);
    makeFolder(s / "theirgroup", 0770, kNobody, kNobody);
    makeFolder(s / "ourgroup", 0770, kNobody, 0);
    makeFolder(s / "rootgroup", 0775, 0, kNobody);
    fs::create_directory_symlink(s / "mine", s / "mylink");
    ASSERT_EQ(::lchown((s / "mylink").c_str(), kNobody, kNobody), 0);
    fs::create_directory_symlink(s / "user", s / "userlink");

    struct Case {
        std::optional<fs::path> home;
        std::optional<fs::path> data;
        std::optional<fs::path> cache;
        std::optional<fs::path> config;
        std::optional<fs::path> state;
        std::optional<fs::path> runtime;
        // What root finds: "" for nothing, else the name and the deciding folder.
        std::string found;
    };
    const fs::path missing = "/nonexistent-" + std::to_string(::getpid());
    const std::vector<Case> cases{
        {s / "mine", {}, {}, {}, {}, {}, ""},
        {s / "user", {}, {}, {}, {}, {}, "HOME " + (s / "user").string()},
        // A link counts as what it leads to.
        {s / "userlink", {}, {}, {}, {}, {}, "HOME " + (s / "userlink").string()},
        {s / "mylink", {}, {}, {}, {}, {}, ""},
        // Missing folders: the nearest existing one above decides, root's "/" included.
        {s / "user" / "sub", {}, {}, {}, {}, {}, "HOME " + (s / "user").string()},
        {s / "mine", s / "user" / "data", {}, {}, {}, {}, "XDG_DATA_HOME " + (s / "user").string()},
        {s / "mine", missing / "data", missing / "cache", missing / "config", missing / "state",
         missing / "run", ""},
        {{}, {}, {}, {}, {}, {}, ""},
        // Under HOME when the variable is unset, only there when it is set.
        {s / "mixed", {}, {}, {}, {}, {}, "XDG_CONFIG_HOME " + (s / "mixed" / ".config").string()},
        {s / "mixed", {}, {}, s / "mine" / "config", {}, {}, ""},
        {s / "stately",
         {},
         {},
         {},
         {},
         {},
         "XDG_STATE_HOME " + (s / "stately" / ".local" / "state").string()},
        {s / "stately", {}, {}, {}, s / "mine" / "state", {}, ""},
        {s / "mine",
         {},
         {},
         {},
         s / "user" / "state",
         {},
         "XDG_STATE_HOME " + (s / "user").string()},
        // The runtime folder has no place under HOME: only the variable names one.
        {s / "mine", {}, {}, {}, {}, s / "run", "XDG_RUNTIME_DIR " + (s / "run").string()},
        {s / "mine", {}, {}, {}, {}, s / "run" / "sub", "XDG_RUNTIME_DIR " + (s / "run").string()},
        {s / "mine",
         {},
         s / "user" / ".cache",
         {},
         {},
         {},
         "XDG_CACHE_HOME " + (s / "user" / ".cache").string()},
        // Folders their owner opened to everyone, or to a group of the process, are shared.
        {s / "mine", s / "sticky" / "me", s / "everyone" / "me", s / "ourgroup" / "me",
         s / "everyone" / "state", s / "sticky" / "run", ""},
        {s / "mine",
         {},
         {},
         s / "theirgroup" / "me",
         {},
         {},
         "XDG_CONFIG_HOME " + (s / "theirgroup").string()},
        {s / "mine", s / "rootgroup" / "me", {}, {}, {}, s / "rootgroup" / "run", ""},
    };
    const launcher_test::SavedEnvironment environment{"HOME",           "XDG_DATA_HOME",
                                                      "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                                      "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
    const auto found = [] {
        const auto location = zentravo::path::foreignLocation();
        return location ? location->name + " " + location->folder.string() : std::string{};
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (const auto& [name, value] : {std::pair{"HOME", c.home},
                                          {"XDG_DATA_HOME", c.data},
                                          {"XDG_CACHE_HOME", c.cache},
                                          {"XDG_CONFIG_HOME", c.config},
                                          {"XDG_STATE_HOME", c.state},
                                          {"XDG_RUNTIME_DIR", c.runtime}}) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        const std::string label = "case " + std::to_string(i);
        EXPECT_EQ(found(), c.found) << label;
        // User kNobody writes only where the modes let it: its own folders and those opened to
        // it ("rootgroup"), never root's "mine" or "mixed". So it finds nothing anywhere.
        const int asUser = fixture::inChild([&] {
            if (!fixture::dropRootToNobody()) {
                return 2;
            }
            return found().empty() ? 0 : 1;
        });
        EXPECT_EQ(asUser, 0) << label << " as user " << kNobody;
    }
}

}  // namespace
