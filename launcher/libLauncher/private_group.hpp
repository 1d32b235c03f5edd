#pragma once
// Debian, Ubuntu and Fedora give every user a group of their own, and with umask 002 the user's
// folders are writable by that group. Such a group is as good as the user where the launcher asks
// whether others may change a folder, but only where the account files show it for sure.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zentravo::accounts {

// Where the accounts are read from; the system's own files unless a test says otherwise.
struct AccountFiles {
    std::filesystem::path passwd = "/etc/passwd";
    std::filesystem::path group = "/etc/group";
    std::filesystem::path nsswitch = "/etc/nsswitch.conf";
};

// The group of `user`'s own: `user`'s primary group, named as the user, with no other member and
// the primary group of no other user. None for root, and none where that is not known for sure:
// accounts that may also come from a directory service (LDAP, SSSD, NIS), whose other users and
// groups cannot all be seen, or account files that cannot be read or say it ambiguously.
[[nodiscard]] std::optional<gid_t> privateGroup(uid_t user, const AccountFiles& files = {});

// What the account files say of `group` where it may write in something of `user`'s.
struct GroupVerdict {
    std::string name;  // as the group file names it, else its number
    // Where it is not the user's own group (privateGroup): why others may use its rights, in words
    // that follow its name ("has another member, 'bob'").
    std::optional<std::string> shared;
};
[[nodiscard]] GroupVerdict judgeGroup(uid_t user, gid_t group, const AccountFiles& files = {});

// Whether `uid` is the kernel's overflow uid standing for a user this user namespace does not
// map, as the host's users are inside a rootless container: a user this system cannot name.
[[nodiscard]] bool unmappedOwner(uid_t uid);

}  // namespace zentravo::accounts
