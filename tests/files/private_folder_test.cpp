// The launcher's own folders and the links a user may leave in their place: a link of the user's
// own that no other user can replace, to a folder of the user's own, is followed (the folder was
// moved to another disk); any other link is refused and nothing behind it is touched. Run as a
// user other than root where the test runs as root, for whom every permission check passes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "access_acl.hpp"
#include "foreign_process.hpp"
#include "in_child.hpp"
#include "local_accounts.hpp"
#include "private_folder.hpp"
#include "private_mount.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using zentravo::folders::Links;

using fixture::kOtherUser;

// Kinds, modes, owners and link targets of everything under `root`.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator{root}) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::string description =
            std::to_string(status.st_mode) + " " + std::to_string(status.st_uid);
        if (S_ISLNK(status.st_mode)) {
            description += " " + fs::read_symlink(entry.path()).string();
        }
        out[entry.path().lexically_relative(root).string()] = std::move(description);
    }
    return out;
}

// One test's folders: the data folder that holds "ZentravoV3", and "disk", where the user moved
// folders to. Everything is the user's that the code under test runs as, unless given away.
class Scene {
  public:
    Scene() {
        give(scratch_.path(), me());
        folder(base(), 0755);
        folder(disk(), 0755);
    }
    [[nodiscard]] static uid_t me() { return ::geteuid() == 0 ? fixture::kNobody : ::geteuid(); }
    [[nodiscard]] fs::path base() const { return scratch_ / "data"; }
    [[nodiscard]] fs::path disk() const { return scratch_ / "disk"; }

    static void give(const fs::path& path, uid_t uid) {
        if (::lchown(path.c_str(), uid, uid) != 0) {
            throw std::runtime_error{"cannot give " + path.string() + " away"};
        }
    }
    static void folder(const fs::path& path, mode_t mode, uid_t uid = me()) {
        fs::create_directory(path);
        give(path, uid);
        fs::permissions(path, fs::perms(mode));
    }
    static void link(const fs::path& target, const fs::path& at, uid_t uid = me()) {
        fs::create_symlink(target, at);
        give(at, uid);
    }

  private:
    fixture::ScratchFolder scratch_;
};

struct LinkCase {
    std::string name;
    std::function<void(const Scene&)> plant;
    // The folder refused, relative to the data folder, and why; empty when all is followed.
    std::string refused{};
    std::string why{};
    Links links = Links::ownFollowed;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderLinks : public ::testing::TestWithParam<LinkCase> {};

// Makes "ZentravoV3/app" in the data folder as the user the launcher runs as.
TEST_P(FolderLinks, AreFollowedOnlyWhereTheyAreTheUsersAlone) {
    const LinkCase& c = GetParam();
    const Scene scene;
    try {
        c.plant(scene);
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "needs root to give files to other users: " << e.what();
    }
    const auto before = snapshot(scene.disk());
    const fs::path expected = scene.base() / c.refused;
    std::string why = c.why;
    if (const auto at = why.find("{disk}"); at != std::string::npos) {
        why.replace(at, 6, scene.disk().string());
    }
    const int outcome = fixture::inChild([&] {
        if (!fixture::dropRootToNobody()) {
            return 3;
        }
        try {
            zentravo::folders::makePrivate(scene.base(), "ZentravoV3/app", c.links);
            return 0;
        } catch (const zentravo::folders::Refused& e) {
            std::fprintf(stderr, "%s\n", e.what());
            const std::string text = e.what();
            return e.path() == expected && text.find(why) != std::string::npos ? 1 : 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 4;
        }
    });
    if (c.refused.empty()) {
        ASSERT_EQ(outcome, 0);
        const fs::path app = scene.base() / "ZentravoV3" / "app";
        ASSERT_TRUE(fs::is_directory(app));
        EXPECT_EQ(fs::canonical(app).string().rfind(fs::canonical(scene.disk()).string() + "/", 0),
                  0u);
        for (const fs::path& folder : {scene.base() / "ZentravoV3", app}) {
            struct stat status {};
            ASSERT_EQ(::stat(folder.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
            EXPECT_EQ(status.st_uid, Scene::me()) << folder;
        }
    } else {
        EXPECT_EQ(outcome, 1);
        EXPECT_EQ(snapshot(scene.disk()), before);
    }
}

const std::vector<LinkCase> kLinkCases{
    {"DataFolderMovedAway",
     [](const Scene& s) {
         Scene::folder(s.disk() / "ZentravoV3", 0777);
         Scene::link(s.disk() / "ZentravoV3", s.base() / "ZentravoV3");
     }},
    {"DataFolderAndItsAppFolderMovedAway",
     [](const Scene& s) {
         Scene::folder(s.disk() / "ZentravoV3", 0755);
         Scene::folder(s.disk() / "apps", 0755);
         Scene::folder(s.disk() / "apps" / "app", 0750);
         Scene::link("../disk/ZentravoV3", s.base() / "ZentravoV3");
         Scene::link(s.disk() / "apps" / "app", s.disk() / "ZentravoV3" / "app");
     }},
    // Others may add their own entries to a sticky folder, but not replace this user's link.
    {"LinkInASharedStickyFolder",
     [](const Scene& s) {
         Scene::folder(s.base(), 01777, ::geteuid() == 0 ? 0 : Scene::me());
         Scene::folder(s.disk() / "ZentravoV3", 0700);
         Scene::link(s.disk() / "ZentravoV3", s.base() / "ZentravoV3");
     }},
    {"AnotherUsersLinkToTheUsersFolder",
     [](const Scene& s) {
         Scene::folder(s.base(), 01777, 0);
         Scene::folder(s.disk() / "ZentravoV3", 0755);
         Scene::link(s.disk() / "ZentravoV3", s.base() / "ZentravoV3", kOtherUser);
     },
     "ZentravoV3", "is another user's link"},
    {"LinkToAnotherUsersFolder",
     [](const Scene& s) {
         Scene::folder(s.disk() / "ZentravoV3", 0777, kOtherUser);
         Scene::link(s.disk() / "ZentravoV3", s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link to another user's folder"},
    {"AppLinkToAnotherUsersFolder",
     [](const Scene& s) {
         Scene::folder(s.base() / "ZentravoV3", 0700);
         Scene::folder(s.disk() / "app", 0777, kOtherUser);
         Scene::link(s.disk() / "app", s.base() / "ZentravoV3" / "app");
     },
     "ZentravoV3/app", "is a link to another user's folder"},
    {"LinkInAFolderOthersMayWrite",
     [](const Scene& s) {
         Scene::folder(s.base(), 0777);
         Scene::folder(s.disk() / "ZentravoV3", 0755);
         Scene::link(s.disk() / "ZentravoV3", s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link that other users can replace"},
    // The owner of a sticky folder may still remove what others keep in it.
    {"LinkInAnotherUsersStickyFolder",
     [](const Scene& s) {
         Scene::folder(s.base(), 01777, kOtherUser);
         Scene::folder(s.disk() / "ZentravoV3", 0755);
         Scene::link(s.disk() / "ZentravoV3", s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link that other users can replace"},
    {"LinkToNothing",
     [](const Scene& s) { Scene::link(s.disk() / "gone", s.base() / "ZentravoV3"); }, "ZentravoV3",
     "is a link to no folder"},
    {"LinkToAFile",
     [](const Scene& s) {
         Scene::folder(s.disk() / "ZentravoV3", 0755);
         Scene::link(s.disk() / "ZentravoV3" / "file", s.base() / "ZentravoV3");
         std::ofstream{s.disk() / "ZentravoV3" / "file"} << "x";
         Scene::give(s.disk() / "ZentravoV3" / "file", Scene::me());
     },
     "ZentravoV3", "is a link to no folder"},
    {"NoLinkWhereLinksAreRefused",
     [](const Scene& s) {
         Scene::folder(s.disk() / "ZentravoV3", 0755);
         Scene::link(s.disk() / "ZentravoV3", s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link", Links::refused},
    // Every folder on the way to where a link leads must keep what the way goes through, or
    // another user could rename it away and put their own in its place.
    {"LinkIntoAFolderOthersMayWrite",
     [](const Scene& s) {
         Scene::folder(s.disk() / "open", 0777);
         Scene::folder(s.disk() / "open" / "ZentravoV3", 0700);
         Scene::link(s.disk() / "open" / "ZentravoV3", s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link that leads through '{disk}/open', where other users can rename"},
    {"LinkTwoLevelsBelowAFolderOthersMayWrite",
     [](const Scene& s) {
         Scene::folder(s.disk() / "open", 0777);
         Scene::folder(s.disk() / "open" / "closed", 0755, 0);
         Scene::folder(s.disk() / "open" / "closed" / "deeper", 0755);
         Scene::folder(s.disk() / "open" / "closed" / "deeper" / "ZentravoV3", 0700);
         Scene::link(s.disk() / "open" / "closed" / "deeper" / "ZentravoV3",
                     s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link that leads through '{disk}/open', where other users can rename"},
    {"LinkThroughALinkInAFolderOthersMayWrite",
     [](const Scene& s) {
         Scene::folder(s.disk() / "open", 0777);
         Scene::folder(s.disk() / "moved", 0755);
         Scene::folder(s.disk() / "moved" / "ZentravoV3", 0700);
         Scene::link(s.disk() / "moved", s.disk() / "open" / "hop");
         Scene::link("../disk/open/hop/ZentravoV3", s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link that leads through '{disk}/open', where other users can rename"},
    {"LinkIntoAnotherUsersFolderInASharedStickyOne",
     [](const Scene& s) {
         Scene::folder(s.disk() / "sticky", 01777, ::geteuid() == 0 ? 0 : Scene::me());
         Scene::folder(s.disk() / "sticky" / "theirs", 0755, kOtherUser);
         Scene::folder(s.disk() / "sticky" / "theirs" / "ZentravoV3", 0700);
         Scene::link(s.disk() / "sticky" / "theirs" / "ZentravoV3", s.base() / "ZentravoV3");
     },
     "ZentravoV3", "is a link that leads through '{disk}/sticky', where other users can rename"},
    {"LinkIntoASharedStickyFolder",
     [](const Scene& s) {
         Scene::folder(s.disk() / "sticky", 01777, ::geteuid() == 0 ? 0 : Scene::me());
         Scene::folder(s.disk() / "sticky" / "ZentravoV3", 0755);
         Scene::link(s.disk() / "sticky" / "ZentravoV3", s.base() / "ZentravoV3");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, FolderLinks, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             return info.param.name;
                         });

// A folder that is only checked (the session's runtime folder) follows the same rule, and is
// private only when no other user may enter it.
TEST(PrivateFolder, CheckedFoldersFollowTheSameRule) {
    const Scene scene;
    struct Case {
        std::string name;
        std::function<void(const Scene&)> plant;
        bool expected;
        bool needsRoot = false;  // to give files to another user
    };
    const std::vector<Case> cases{
        {"closed folder", [](const Scene& s) { Scene::folder(s.base() / "run", 0700); }, true},
        {"open folder", [](const Scene& s) { Scene::folder(s.base() / "run", 0755); }, false},
        {"link to a closed folder",
         [](const Scene& s) {
             Scene::folder(s.disk() / "run", 0700);
             Scene::link(s.disk() / "run", s.base() / "run");
         },
         true},
        {"link to an open folder",
         [](const Scene& s) {
             Scene::folder(s.disk() / "run", 0711);
             Scene::link(s.disk() / "run", s.base() / "run");
         },
         false},
        {"another user's link",
         [](const Scene& s) {
             Scene::folder(s.disk() / "run", 0700);
             Scene::link(s.disk() / "run", s.base() / "run", kOtherUser);
         },
         false, true},
        {"missing", [](const Scene&) {}, false},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            skipped += (skipped.empty() ? "" : ", ") + c.name;
            continue;
        }
        fs::remove_all(scene.base() / "run");
        fs::remove_all(scene.disk() / "run");
        c.plant(scene);
        const auto before = snapshot(scene.disk());
        const int answer = fixture::inChild([&] {
            return !fixture::dropRootToNobody()                         ? 3
                   : zentravo::folders::isPrivate(scene.base() / "run") ? 1
                                                                        : 0;
        });
        EXPECT_EQ(answer, c.expected ? 1 : 0);
        EXPECT_EQ(snapshot(scene.disk()), before);
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "needs root to give files to other users; not checked: " << skipped;
    }
}

// --- What a refused link says ------------------------------------------------------------------

// A user with a group of their own, 64101, in account files of the test's own; the data folder
// is 0775 in that group, as umask 002 leaves it. A refusal names what blocked the link, so that
// the user sees what to change.
constexpr uid_t kOwnUser = 64101;
using fixture::AclEntry;

struct WordsCase {
    std::string name;
    // Plants, as root, the user's link "ZentravoV3" in `data` and what it leads to in `disk`.
    std::function<void(const fs::path& data, const fs::path& disk)> plant;
    // The refusal after "The folder '<data>/ZentravoV3' ", "{data}" and "{disk}" standing for the
    // folders; empty where the link is followed.
    std::string words{};
    std::vector<std::string> groups{"zentravo-own:x:64101:"};
    std::string nameService = fixture::LocalAccounts::kFilesAlone;
    // Run in a user namespace that maps the user alone, as a rootless container does: everything
    // of other users, root's included, then belongs to the kernel's overflow uid.
    bool rootless = false;
};

void PrintTo(const WordsCase& c, std::ostream* os) {
    *os << c.name;
}

// A folder and a link of the user's, as Scene makes them for the user the test runs as.
void ownFolder(const fs::path& path, mode_t mode = 0755) {
    Scene::folder(path, mode, kOwnUser);
}

void ownLink(const fs::path& target, const fs::path& at) {
    Scene::link(target, at, kOwnUser);
}

// "ZentravoV3" in `data` a link to the user's folder "ZentravoV3" in `through` (made 0775 in the
// user's own group, with `acl` where it has entries) in `disk`.
std::function<void(const fs::path&, const fs::path&)> linkThrough(std::vector<AclEntry> acl) {
    return [acl](const fs::path& data, const fs::path& disk) {
        ownFolder(disk / "through", 0775);
        ownFolder(disk / "through" / "ZentravoV3");
        ownLink(disk / "through" / "ZentravoV3", data / "ZentravoV3");
        if (!acl.empty() && !fixture::setAccessAcl(disk / "through", acl)) {
            throw std::runtime_error{"no access ACLs here"};
        }
    };
}

// The user's link to their folder "ZentravoV3" in `disk`; `acl` entries on the data folder.
std::function<void(const fs::path&, const fs::path&)> linkWithDataAcl(std::vector<AclEntry> acl) {
    return [acl](const fs::path& data, const fs::path& disk) {
        ownFolder(disk / "ZentravoV3");
        ownLink(disk / "ZentravoV3", data / "ZentravoV3");
        if (!acl.empty() && !fixture::setAccessAcl(data, acl)) {
            throw std::runtime_error{"no access ACLs here"};
        }
    };
}

const std::string kOwnGroupAcl =
    "the group 'zentravo-own' is this user's own, but an access ACL on {} may let other users "
    "write in it";

std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, name.size(), value);
    }
    return text;
}

// Makes the calling process (a child of the test, root) user kOwnUser; with `rootless`, in a user
// namespace that maps that user alone. 0, or an exit code saying what failed.
int becomeOwnUser(bool rootless) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOwnUser, kOwnUser, kOwnUser) != 0 ||
        ::setresuid(kOwnUser, kOwnUser, kOwnUser) != 0) {
        return 3;
    }
    if (!rootless) {
        return 0;
    }
    // Dropping root made /proc/self root's; the maps are written there.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0 || ::unshare(CLONE_NEWUSER) != 0) {
        return 6;
    }
    const std::string map = std::to_string(kOwnUser) + " " + std::to_string(kOwnUser) + " 1";
    for (const auto& [file, text] :
         {std::pair{"/proc/self/setgroups", std::string{"deny"}},
          std::pair{"/proc/self/uid_map", map}, std::pair{"/proc/self/gid_map", map}}) {
        std::ofstream out{file};
        if (!(out << text << std::flush)) {
            return 6;
        }
    }
    return 0;
}

class RefusedLink : public ::testing::TestWithParam<WordsCase> {};

TEST_P(RefusedLink, SaysWhatBlockedIt) {
    const WordsCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for accounts of the test's own";
    }
    const fixture::ScratchFolder scratch;
    fs::permissions(scratch.path(), fs::perms(0755));
    const fs::path data = scratch / "data";
    const fs::path disk = scratch / "disk";
    try {
        ownFolder(data, 0775);
        ownFolder(disk);
        c.plant(data, disk);
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    const auto before = snapshot(disk);
    const std::string expected =
        c.words.empty()
            ? std::string{}
            : "The folder '" + (data / "ZentravoV3").string() + "' " +
                  replaced(replaced(c.words, "{data}", data.string()), "{disk}", disk.string()) +
                  ": it is not used";
    const int outcome = fixture::inChild([&] {
        if (!fixture::enterPrivateMounts()) {
            return 5;
        }
        const fixture::LocalAccounts accounts{
            {"zentravo-own:x:64101:64101::/nonexistent:/usr/sbin/nologin"},
            c.groups,
            c.nameService};
        if (!accounts.bound()) {
            return 5;
        }
        return fixture::inChild([&] {  // the accounts go as root once this ends
            if (const int failed = becomeOwnUser(c.rootless); failed != 0) {
                return failed;
            }
            try {
                zentravo::folders::makePrivate(data, "ZentravoV3/app", Links::ownFollowed);
                return 0;
            } catch (const zentravo::folders::Refused& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return e.what() == expected ? 1 : 2;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 4;
            }
        });
    });
    if (outcome == 5 || (outcome == 6 && c.rootless)) {
        GTEST_SKIP() << "no " << (outcome == 5 ? "mount" : "user") << " namespace here";
    }
    if (c.words.empty()) {
        EXPECT_EQ(outcome, 0);
        EXPECT_TRUE(fs::is_directory(data / "ZentravoV3" / "app"));
    } else {
        EXPECT_EQ(outcome, 1) << "expected: " << expected;
        EXPECT_EQ(snapshot(disk), before);
    }
}

const std::vector<WordsCase> kWordsCases{
    // A group of the user's own counts as the user's where no ACL names anyone else: in the
    // link's folder, and on the way to what it leads to.
    {"OwnGroupWithoutAnAcl", linkWithDataAcl({})},
    {"OwnGroupOnTheWayWithoutAnAcl", linkThrough({})},
    // An ACL makes the group bits its mask: they bound the named entries, not the group's rights.
    {"OwnGroupWithAnAclForAnotherUser", linkWithDataAcl({{AclEntry::Kind::user, kOtherUser, 7}}),
     "is a link that other users can replace (" + replaced(kOwnGroupAcl, "{}", "'{data}'") + ")"},
    {"OwnGroupWithAnAclForAnotherGroup", linkWithDataAcl({{AclEntry::Kind::group, kOtherUser, 7}}),
     "is a link that other users can replace (" + replaced(kOwnGroupAcl, "{}", "'{data}'") + ")"},
    {"OwnGroupWithAnAclThatLetsAnotherUserRead",
     linkWithDataAcl({{AclEntry::Kind::user, kOtherUser, 5}}),
     "is a link that other users can replace (" + replaced(kOwnGroupAcl, "{}", "'{data}'") + ")"},
    {"OwnGroupOnTheWayWithAnAcl", linkThrough({{AclEntry::Kind::user, kOtherUser, 7}}),
     "is a link that leads through '{disk}/through', where other users can rename what it holds (" +
         replaced(kOwnGroupAcl, "{}", "it") + ")"},
    {"OwnGroupWithAnotherMember",
     linkWithDataAcl({}),
     "is a link that other users can replace (the group 'zentravo-own' may write in '{data}' and "
     "has another member, 'nobody')",
     {"zentravo-own:x:64101:nobody"}},
    {"OwnGroupWithMembersFromADirectoryService",
     linkWithDataAcl({}),
     "is a link that other users can replace (the group 'zentravo-own' may write in '{data}' and "
     "may have members from 'sss', which /etc/nsswitch.conf names)",
     {"zentravo-own:x:64101:"},
     "passwd: files\ngroup: files\ninitgroups: files sss\n"},
    {"GroupWithoutAName",
     [](const fs::path& data, const fs::path& disk) {
         ownFolder(disk / "team", 0775);
         if (::lchown((disk / "team").c_str(), kOwnUser, 64199) != 0) {
             throw std::runtime_error{"cannot give the folder to group 64199"};
         }
         ownFolder(disk / "team" / "ZentravoV3");
         ownLink(disk / "team" / "ZentravoV3", data / "ZentravoV3");
     },
     "is a link that leads through '{disk}/team', where other users can rename what it holds (the "
     "group '64199' may write in it and is not this user's own group)"},
    {"Loop",
     [](const fs::path& data, const fs::path& disk) {
         ownLink(disk / "b", disk / "a");
         ownLink(disk / "a", disk / "b");
         ownLink(disk / "a", data / "ZentravoV3");
     },
     "is a link that leads through more than 40 links, or round in a loop"},
    // With "ZentravoV3" itself, 41 links: one more than the kernel follows.
    {"MoreThan40Links",
     [](const fs::path& data, const fs::path& disk) {
         ownFolder(disk / "ZentravoV3");
         ownLink(disk / "ZentravoV3", disk / "hop40");
         for (int hop = 39; hop >= 1; --hop) {
             ownLink(disk / ("hop" + std::to_string(hop + 1)),
                     disk / ("hop" + std::to_string(hop)));
         }
         ownLink(disk / "hop1", data / "ZentravoV3");
     },
     "is a link that leads through more than 40 links, or round in a loop"},
    // The folder that stops the way is named, not the link.
    {"FolderOnTheWayTheUserMayNotSearch",
     [](const fs::path& data, const fs::path& disk) {
         fs::create_directories(disk / "closed" / "ZentravoV3");
         fs::permissions(disk / "closed", fs::perms(0700));
         ownLink(disk / "closed" / "ZentravoV3", data / "ZentravoV3");
     },
     "is a link that leads through '{disk}/closed', which this user may not search"},
    // Inside a rootless container the host's root owns '/', and shows as the overflow uid.
    {"FolderOnTheWayOfAUserTheSystemCannotName",
     linkWithDataAcl({}),
     "is a link that leads through '/', where other users can rename what it holds (it belongs "
     "to the kernel's overflow uid 65534: a user this system cannot name, as the host's users "
     "inside a rootless container)",
     {"zentravo-own:x:64101:"},
     fixture::LocalAccounts::kFilesAlone,
     true},
};

INSTANTIATE_TEST_SUITE_P(Words, RefusedLink, ::testing::ValuesIn(kWordsCases),
                         [](const ::testing::TestParamInfo<WordsCase>& info) {
                             return info.param.name;
                         });

}  // namespace
