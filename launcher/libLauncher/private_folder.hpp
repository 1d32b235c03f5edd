#pragma once
// The launcher's own folders (its data folder, the install folder, the log folder, ...) are this
// user's alone whatever the umask it was started with: what lies in a folder that no other user
// may enter is out of their reach too.

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace zentravo::folders {

// A folder that is not used: another user's, no folder, or a link that is not followed.
class Refused : public std::runtime_error {
  public:
    Refused(std::filesystem::path path, const std::string& what)
        : std::runtime_error{what}, path_{std::move(path)} {}
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

// Whether a link in the place of one of the launcher's folders is followed.
enum class Links {
    // When the link is this user's, no other user can replace it (they may not change the folder
    // that holds it, or it is sticky), no other user can swap anything on the way to where it
    // leads (every folder on the way, from the root down, is likewise closed to them) and it leads
    // to a folder of this user's: a folder the user moved elsewhere, to a bigger disk say. Every
    // later use of the path meets the same folder. A folder writable by the user's own group
    // (accounts::privateGroup) counts as closed to others where it has no access ACL.
    ownFollowed,
    // Never: for a folder in a place all users share, where no link is the user's moved folder.
    refused,
};

// Makes `path` and every missing folder on the way to it, each created with mode 0700 whatever the
// umask; folders that exist are left as they are. Throws std::filesystem::filesystem_error.
void createMissing(const std::filesystem::path& path);

// Makes `base` as createMissing does (it may be a link: the user's choice), then each folder of
// `own` (a relative path) below it: each is made mode 0700 when missing, and one that exists must
// be a folder of this user or a link that `links` lets through to one, and that folder is closed
// to others (0700) when an earlier start left it open. Throws Refused naming the folder when one is
// not used, and std::filesystem::filesystem_error when a step fails; nothing behind a refused
// folder is touched.
void makePrivate(const std::filesystem::path& base, const std::filesystem::path& own,
                 Links links = Links::ownFollowed);

// Whether `folder` is a folder of this user's that no other user may enter, reached from the
// folder above it as makePrivate reaches one of its own. Nothing is made or changed.
[[nodiscard]] bool isPrivate(const std::filesystem::path& folder);

// Whether the file or folder `fd` (opened with O_PATH or not), with this status, is this user's
// and no other user may change it. The user's own group may, where no access ACL may widen it.
[[nodiscard]] bool ownedAlone(const struct stat& status, int fd);

}  // namespace zentravo::folders
