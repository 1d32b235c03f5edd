// The lock that keeps a user's launchers to one: where it lives, who holds it, and what a planted
// entry in its place does.
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foreign_process.hpp"
#include "saved_environment.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zentravo::system::InstanceLock;
using State = InstanceLock::State;

TEST(InstanceLock, OneHolderAtATimeAndALaterOneSeesWho) {
    const fixture::ScratchFolder scratch;
    const fs::path file = scratch / "launcher.lock";
    std::optional<InstanceLock> first{InstanceLock::tryAcquire(file)};
    ASSERT_EQ(first->state(), State::held);
    // The lock file is left readable and writable by its owner only (0600), whatever mode it was
    // created with.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A second acquire from the same process is still busy, so the lock keeps out every later
    // acquire, not just other processes.
    InstanceLock second = InstanceLock::tryAcquire(file);
    EXPECT_EQ(second.state(), State::busy);
    // holder() names the process that holds the lock; here that is this test process itself.
    EXPECT_EQ(second.holder(), ::getpid());
    const auto started = std::chrono::steady_clock::now();
    // The wait fails only after the whole timeout has run, as the elapsed-time check below shows,
    // never earlier.
    EXPECT_FALSE(second.waitUntilHeld(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // The first lock is released 100ms into a wait of up to 5s, so the waiting lock must take it
    // over well inside that bound.
    std::thread release{[&] {
        std::this_thread::sleep_for(100ms);
        first.reset();
    }};
    EXPECT_TRUE(second.waitUntilHeld(5s));
    release.join();
    EXPECT_EQ(second.state(), State::held);
    // The temporary lock is destroyed at the end of the statement; while `second` holds the lock,
    // a fresh attempt is busy.
    EXPECT_EQ(InstanceLock::tryAcquire(file).state(), State::busy);
}

TEST(InstanceLock, PlantedEntriesInPlaceOfTheFileAreNeverUsed) {
    const fixture::ScratchFolder scratch;
    const fs::path victim = scratch / "victim";
    std::ofstream{victim} << "theirs";
    const fs::path link = scratch / "link.lock";
    // A link, a directory and a FIFO each stand where a lock file would be; every one of them must
    // give unavailable rather than be opened or replaced.
    fs::create_symlink(victim, link);
    const fs::path folder = scratch / "folder.lock";
    fs::create_directory(folder);
    const fs::path fifo = scratch / "fifo.lock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& planted : {link, folder, fifo}) {
        EXPECT_EQ(InstanceLock::tryAcquire(planted).state(), State::unavailable) << planted;
    }
    // The file the link pointed to still reads "theirs", so acquiring never followed the link to
    // truncate or write it.
    std::ifstream in{victim};
    const std::string kept{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_EQ(kept, "theirs");
    // An empty path and an empty list of paths are both unavailable, not held.
    EXPECT_EQ(InstanceLock::tryAcquire(fs::path{}).state(), State::unavailable);
    EXPECT_EQ(InstanceLock::tryAcquire(std::vector<fs::path>{}).state(), State::unavailable);
}

TEST(InstanceLock, BesideTheInstallFolderAndInAPrivateRuntimeFolder) {
    const launcher_test::SavedEnvironment environment{"XDG_DATA_HOME", "XDG_RUNTIME_DIR"};
    const fixture::ScratchFolder scratch;
    fs::create_directory(scratch / "runtime");
    // The runtime folder is 0700. The "open" folder below is 0755, so its group and others can
    // read it.
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    fs::create_directory(scratch / "open");
    fs::permissions(scratch / "open", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    // The install lock sits under XDG_DATA_HOME/ZentravoV3 and is always listed first.
    const fs::path inData = scratch / "data" / "ZentravoV3" / "launcher.lock";
    struct Case {
        const char* runtime;
        std::vector<fs::path> expected;
    };
    const std::string runtime = (scratch / "runtime").string();
    const std::string open = (scratch / "open").string();
    const std::string missing = (scratch / "missing").string();
    // A runtime lock is added only for an existing, absolute, owner-only folder. An open, missing,
    // relative, empty or unset XDG_RUNTIME_DIR leaves just the install lock.
    for (const Case& c :
         {Case{runtime.c_str(), {inData, scratch / "runtime" / "zentravo-launcher.lock"}},
          Case{open.c_str(), {inData}}, Case{missing.c_str(), {inData}}, Case{"runtime", {inData}},
          Case{"", {inData}}, Case{nullptr, {inData}}}) {
        if (c.runtime != nullptr) {
            ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        EXPECT_EQ(InstanceLock::defaultFiles(), c.expected) << (c.runtime ? c.runtime : "unset");
    }
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // With XDG_DATA_HOME and HOME both unset, no install lock is listed, only the runtime one.
    EXPECT_EQ(InstanceLock::defaultFiles(),
              std::vector<fs::path>{scratch / "runtime" / "zentravo-launcher.lock"});
    ::unsetenv("XDG_RUNTIME_DIR");
    // With nothing set, the list is empty; acquiring that list is unavailable, as shown above.
    EXPECT_TRUE(InstanceLock::defaultFiles().empty());
}

// Both locks are taken, always in one order; whoever holds either keeps a later one out, and
// the later one is told who holds the lock it waits for.
TEST(InstanceLock, EveryLockIsNeededAndTheBusyOneTellsItsHolder) {
    const fixture::ScratchFolder scratch;
    const fs::path install = scratch / "data" / "launcher.lock";
    const fs::path session = scratch / "runtime" / "zentravo-launcher.lock";
    const fs::path other = scratch / "other" / "zentravo-launcher.lock";
    // Both locks are taken in list order, install folder first, then session.
    std::optional<InstanceLock> first{InstanceLock::tryAcquire({install, session})};
    ASSERT_EQ(first->state(), State::held);

    // Another session on the same install folder, and this session on another one.
    EXPECT_EQ(InstanceLock::tryAcquire({install, other}).state(), State::busy);
    EXPECT_EQ(InstanceLock::tryAcquire({install}).state(), State::busy);
    // `elsewhere.lock` is free but the session lock is busy, so the whole acquire is busy.
    // holder() reports the process holding the session lock.
    InstanceLock sameSession = InstanceLock::tryAcquire({scratch / "elsewhere.lock", session});
    EXPECT_EQ(sameSession.state(), State::busy);
    EXPECT_EQ(sameSession.holder(), ::getpid());
    // The busy acquire keeps `elsewhere.lock`, the lock it did get, while it waits for the other.
    EXPECT_EQ(InstanceLock::tryAcquire(scratch / "elsewhere.lock").state(), State::busy);

    first.reset();
    // Once the first holder is gone, the waiting lock takes the session lock too and is held.
    EXPECT_TRUE(sameSession.waitUntilHeld(5s));
    EXPECT_EQ(InstanceLock::tryAcquire({install, session}).state(), State::busy);
}

// A lock file that cannot be had leaves the others held, but the state says not all is known;
// a lock file others could write is closed to them, and one of another user is never used.
TEST(InstanceLock, AnUnusableLockFileIsToldAndAnOpenOneIsClosed) {
    const fixture::ScratchFolder scratch;
    const fs::path planted = scratch / "planted.lock";
    fs::create_directory(planted);
    const fs::path usable = scratch / "usable.lock";
    // The directory can never be a lock file, so the state is unavailable, yet `usable.lock` is
    // still taken, as the next line shows.
    InstanceLock partly = InstanceLock::tryAcquire({planted, usable});
    EXPECT_EQ(partly.state(), State::unavailable);
    EXPECT_EQ(InstanceLock::tryAcquire(usable).state(), State::busy);

    const fs::path open = scratch / "open.lock";
    std::ofstream{open} << "1\n";
    // A lock file open to everyone (0777) is still taken, and its mode is cut back to 0600.
    fs::permissions(open, fs::perms::all);
    EXPECT_EQ(InstanceLock::tryAcquire(open).state(), State::held);
    EXPECT_EQ(fs::status(open).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Only root can give a file to another user, so the foreign-owner case runs only as root.
    if (::geteuid() == 0) {
        const fs::path foreign = scratch / "foreign.lock";
        std::ofstream{foreign} << "1\n";
        ASSERT_EQ(::chown(foreign.c_str(), fixture::kNobody, fixture::kNobody), 0);
        EXPECT_EQ(InstanceLock::tryAcquire(foreign).state(), State::unavailable);
    }
}

// In the launcher's own folder, whatever stands in the lock file's place and is no lock file of
// this user's is removed, itself only, and a fresh lock file made and held; a folder with
// something in it is kept with all it holds.
TEST(InstanceLock, StrayEntriesInTheLaunchersOwnFolderAreReplaced) {
    const launcher_test::SavedEnvironment environment{"XDG_DATA_HOME"};
    const fixture::ScratchFolder scratch;
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    const fs::path file = scratch / "data" / "ZentravoV3" / "launcher.lock";
    fs::create_directories(file.parent_path());
    const fs::path victim = scratch / "victim";
    std::ofstream{victim} << "theirs";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at, const fs::path& victim);
    };
    const Case cases[] = {
        {"dangling link",
         [](const fs::path& at, const fs::path& victim) {
             // A dangling link whose target must never be created; the check after the loop
             // confirms `missing` still does not exist.
             fs::create_symlink(victim.parent_path() / "missing", at);
         }},
        {"link",
         [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
        {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        {"fifo", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }},
        {"another user's file",
         [](const fs::path& at, const fs::path&) {
             std::ofstream{at} << "1\n";
             // As root the file goes to another user. Otherwise it stays this user's own file with
             // mode 0644, and is still expected to end up held at 0600.
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(at.c_str(), fixture::kNobody, fixture::kNobody), 0);
             }
             fs::permissions(at, fs::perms(0644));
         }},
    };
    for (const Case& c : cases) {
        c.plant(file, victim);
        {
            // The first default file is the install-folder lock, the same path as `file`, so this
            // acquire goes through the launcher's own folder.
            const InstanceLock lock =
                InstanceLock::tryAcquire(InstanceLock::defaultFiles().front());
            EXPECT_EQ(lock.state(), State::held) << c.name;
            EXPECT_EQ(lock.problem(), "") << c.name;
            // symlink_status is used so that a link left in place would not pass as a regular
            // file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
            EXPECT_EQ(fs::status(file).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write)
                << c.name;
            EXPECT_EQ(InstanceLock::tryAcquire(file).state(), State::busy) << c.name;
        }
        // Each case plants into an empty slot, so the lock file made by the previous case is
        // removed.
        fs::remove(file);
    }
    std::ifstream in{victim};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), "theirs");
    EXPECT_FALSE(fs::exists(scratch / "missing"));

    // A directory that is not empty is not removed: the acquire is unavailable with this message,
    // and its contents stay.
    fs::create_directories(file / "kept");
    const InstanceLock lock = InstanceLock::tryAcquire(file);
    EXPECT_EQ(lock.state(), State::unavailable);
    EXPECT_EQ(lock.problem(), "no lock file of this user's can be made at '" + file.string() + "'");
    EXPECT_TRUE(fs::is_directory(file / "kept"));
}

// Launchers that meet a stray entry at once replace it one at a time: one of them holds the lock,
// none holds one on a file removed under it.
TEST(InstanceLock, LaunchersReplacingAStrayEntryTogetherLeaveOneHolder) {
    const launcher_test::SavedEnvironment environment{"XDG_DATA_HOME"};
    const fixture::ScratchFolder scratch;
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    const fs::path file = scratch / "data" / "ZentravoV3" / "launcher.lock";
    fs::create_directories(file.parent_path());
    for (int round = 0; round < 20; ++round) {
        // Every round starts with a FIFO in the lock file's place, so all launchers meet a stray
        // entry.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        constexpr int kLaunchers = 8;
        // The latch lets all eight threads go at once, so their replacements overlap as much as
        // possible.
        std::latch start{kLaunchers};
        std::vector<std::optional<InstanceLock>> locks(kLaunchers);
        {
            // The jthreads join when this block ends, so every optional in `locks` is filled
            // before the counts below read it.
            std::vector<std::jthread> launchers;
            for (auto& lock : locks) {
                launchers.emplace_back([&] {
                    start.arrive_and_wait();
                    lock.emplace(InstanceLock::tryAcquire(file));
                });
            }
        }
        // Exactly one launcher holds the lock and the other seven are busy; none is unavailable
        // after losing the race.
        EXPECT_EQ(std::count_if(locks.begin(), locks.end(),
                                [](const auto& lock) { return lock->state() == State::held; }),
                  1)
            << "round " << round;
        EXPECT_EQ(std::count_if(locks.begin(), locks.end(),
                                [](const auto& lock) { return lock->state() == State::busy; }),
                  kLaunchers - 1)
            << "round " << round;
        // The locks are released before the file is removed, so the next round plants into an
        // empty slot.
        locks.clear();
        fs::remove(file);
    }
}

// Where the folders are still missing (a first start), they are made for this user only, as the
// file is, whatever the umask lets through.
TEST(InstanceLock, MadeForThisUserOnlyWhateverTheUmask) {
    const fixture::ScratchFolder scratch;
    const fs::path file = scratch / "data" / "ZentravoV3" / "launcher.lock";
    // With a umask of 0, the 0600 and 0700 modes checked below come from the acquire itself, not
    // from the umask. The old umask is put back at once.
    const ::mode_t saved = ::umask(0);
    const InstanceLock lock = InstanceLock::tryAcquire(file);
    ::umask(saved);
    ASSERT_EQ(lock.state(), State::held);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Both folders created on the way to the file are owner-only (0700).
    for (const fs::path& folder : {scratch / "data", scratch / "data" / "ZentravoV3"}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
}

}  // namespace
