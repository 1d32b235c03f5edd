// Which group counts as the user's own: only one the account files show for sure is the user's
// alone; anything they cannot show (accounts from a directory service, files that cannot be read)
// counts as shared, and the words say why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "private_group.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using zentravo::accounts::AccountFiles;
using zentravo::accounts::judgeGroup;
using zentravo::accounts::privateGroup;

constexpr uid_t kAlice = 1000;

const std::string kUsers =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000:Alice,,,:/home/alice:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n";
const std::string kGroups = "root:x:0:\nalice:x:1000:\nbob:x:1001:\nusers:x:100:alice,bob\n";
const std::string kLocal = "passwd:         files systemd\ngroup:          files systemd\n";

struct GroupCase {
    std::string name;
    std::string passwd = kUsers;
    std::string group = kGroups;
    std::optional<std::string> nsswitch = kLocal;  // none: no such file
    uid_t user = kAlice;
    std::optional<gid_t> expected = std::nullopt;
    // Why group 1000 is not the user's own ("{nsswitch}" for the configuration's path), and
    // its name.
    std::optional<std::string> why = std::nullopt;
    std::string groupName = "alice";
};

void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.name;
}

class PrivateGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PrivateGroup, IsFoundOnlyWhereTheAccountFilesShowIt) {
    const GroupCase& c = GetParam();
    const fixture::ScratchFolder scratch;
    const AccountFiles files{scratch / "passwd", scratch / "group", scratch / "nsswitch.conf"};
    std::ofstream{files.passwd} << c.passwd;
    std::ofstream{files.group} << c.group;
    if (c.nsswitch) {
        std::ofstream{files.nsswitch} << *c.nsswitch;
    }
    EXPECT_EQ(privateGroup(c.user, files), c.expected);
    std::optional<std::string> why = c.why;
    if (const auto at = why ? why->find("{nsswitch}") : std::string::npos;
        at != std::string::npos) {
        why->replace(at, 10, files.nsswitch.string());
    }
    const auto verdict = judgeGroup(c.user, 1000, files);
    EXPECT_EQ(verdict.shared, why);
    EXPECT_EQ(verdict.name, c.groupName);
}

const std::string kNotOwn = "is not this user's own group";
const std::string kUnknown = "cannot be told to be this user's own from the account files";

const std::vector<GroupCase> kCases{
    {.name = "OwnGroup", .expected = 1000},
    {.name = "OwnGroupListingTheUser",
     .group = "alice:x:1000:alice\nbob:x:1001:\n",
     .expected = 1000},
    {.name = "NoNameServiceConfiguration", .nsswitch = std::nullopt, .expected = 1000},
    {.name = "ActionsAndCommentsInTheConfiguration",
     .nsswitch = "# local only\npasswd: files [NOTFOUND=return] systemd\ngroup:\tfiles  "
                 "[ UNAVAIL = return ]\ninitgroups: files\nhosts: files dns ldap\n",
     .expected = 1000},
    {.name = "Root", .user = 0, .why = kNotOwn},
    {.name = "GroupWithAnotherMember",
     .group = "alice:x:1000:bob\nbob:x:1001:\n",
     .why = "has another member, 'bob'"},
    {.name = "AnotherEntryOfTheNumberWithAMember",
     .group = "alice:x:1000:\nbob:x:1001:\nteam:x:1000:bob\n",
     .why = "has another member, 'bob'"},
    {.name = "AnotherUsersPrimaryGroup",
     .passwd = kUsers + "carol:x:1002:1000::/home/carol:/bin/sh\n",
     .why = "is also the primary group of 'carol'"},
    {.name = "GroupNamedOtherwise",
     .group = "staff:x:1000:\nalice:x:1005:\n",
     .why = kNotOwn,
     .groupName = "staff"},
    {.name = "NoGroupOfTheNumber", .group = "bob:x:1001:\n", .why = kNotOwn, .groupName = "1000"},
    {.name = "UserNotInTheFiles", .user = 1003, .why = kUnknown},
    {.name = "DirectoryServiceForUsers",
     .nsswitch = "passwd: files sss\ngroup: files\n",
     .why = "may have members from 'sss', which {nsswitch} names"},
    {.name = "DirectoryServiceForGroups",
     .nsswitch = "passwd: files\ngroup: files ldap\n",
     .why = "may have members from 'ldap', which {nsswitch} names"},
    // A directory service there may add the user's group to other users' groups.
    {.name = "DirectoryServiceForGroupMemberships",
     .nsswitch = "passwd: files\ngroup: files\ninitgroups: files sss\n",
     .why = "may have members from 'sss', which {nsswitch} names"},
    {.name = "OldStyleDirectoryEntries",
     .passwd = kUsers + "+::::::\n",
     .nsswitch = "passwd: compat\ngroup: compat\n",
     .why = "may have members from a directory service, which old-style '+' or '-' entries "
            "bring in"},
    {.name = "MalformedNumber",
     .passwd = "alice:x:1000:10x0::/home/alice:/bin/sh\n",
     .group = "alice:x:1000:\n",
     .why = kUnknown},
};

INSTANTIATE_TEST_SUITE_P(Accounts, PrivateGroup, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GroupCase>& info) {
                             return info.param.name;
                         });

// Account files that are no regular file (a FIFO no one writes to) are not waited on.
TEST(PrivateGroupFiles, ThatAreNoRegularFileCountAsUnknown) {
    const fixture::ScratchFolder scratch;
    const AccountFiles files{scratch / "passwd", scratch / "group", scratch / "nsswitch.conf"};
    ASSERT_EQ(::mkfifo(files.passwd.c_str(), 0600), 0);
    std::ofstream{files.group} << kGroups;
    std::ofstream{files.nsswitch} << kLocal;
    EXPECT_EQ(privateGroup(kAlice, files), std::nullopt);
    fs::remove(files.passwd);
    std::ofstream{files.passwd} << kUsers;
    EXPECT_EQ(privateGroup(kAlice, files), 1000u);
    fs::remove(files.nsswitch);
    ASSERT_EQ(::mkfifo(files.nsswitch.c_str(), 0600), 0);
    EXPECT_EQ(privateGroup(kAlice, files), std::nullopt);
    EXPECT_EQ(
        judgeGroup(kAlice, 1000, files).shared,
        "cannot be told to be this user's own, as " + files.nsswitch.string() + " cannot be read");
}

// A group other than the user's own, by the name the group file gives it or by its number.
TEST(JudgedGroup, IsNamedAndNotTheUsersOwn) {
    const fixture::ScratchFolder scratch;
    const AccountFiles files{scratch / "passwd", scratch / "group", scratch / "nsswitch.conf"};
    std::ofstream{files.passwd} << kUsers;
    std::ofstream{files.group} << kGroups;
    std::ofstream{files.nsswitch} << kLocal;
    for (const auto& [group, name] : std::vector<std::pair<gid_t, std::string>>{
             {100, "users"}, {1001, "bob"}, {4242, "4242"}}) {
        const auto verdict = judgeGroup(kAlice, group, files);
        EXPECT_EQ(verdict.name, name);
        EXPECT_EQ(verdict.shared, "is not this user's own group") << name;
    }
}

}  // namespace
