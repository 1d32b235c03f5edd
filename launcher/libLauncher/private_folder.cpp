#include "private_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "file_descriptor.hpp"
#include "log_text.hpp"
#include "paths.hpp"
#include "private_group.hpp"

namespace zentravo::folders {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateFolder = S_IRWXU;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error{what, path, std::error_code{error, std::generic_category()}};
}

[[noreturn]] void refuse(const fs::path& path, std::string_view why) {
    throw Refused{path, fmt::format("The folder '{}' {}: it is not used",
                                    logtext::escape(pathToUtf8(path)), why)};
}

FileDescriptor openFolder(int at, const char* name, bool throughLink) {
    const int flags =
        O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (throughLink ? 0 : O_NOFOLLOW);
    FileDescriptor fd;
    do {
        fd = FileDescriptor{::openat(at, name, flags)};
    } while (!fd && errno == EINTR);
    return fd;
}

// Whether the object `fd` refers to (opened with O_PATH or not) carries an access ACL. Its group
// bits are then the ACL's mask, which bounds what named users and groups may do, not what the
// owning group alone may. An answer that cannot be had counts as an ACL.
bool hasAccessAcl(int fd) {
    constexpr const char* kAccessAcl = "system.posix_acl_access";
    ssize_t size = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
    if (size < 0 && errno == EBADF) {  // O_PATH: through the descriptor's name in /proc
        size = ::getxattr(procPath(fd).c_str(), kAccessAcl, nullptr, 0);
    }
    return size >= 0 || (errno != ENODATA && errno != EOPNOTSUPP);
}

// Whether another user may write in what has this status (`fd`): everyone may, or a group that is
// not the user's own (whose only member is the user), or one that an ACL may widen.
bool writableByOthers(const struct stat& status, int fd) {
    if ((status.st_mode & S_IWOTH) != 0) {
        return true;
    }
    if ((status.st_mode & S_IWGRP) == 0) {
        return false;  // the mask then lets no named user or group write either
    }
    const auto own = accounts::privateGroup(::geteuid());
    return !own || status.st_gid != *own || hasAccessAcl(fd);
}

bool ownOrRoot(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// Whether no other user can rename or remove `entry` in `folder` (`fd`): the folder is this user's
// or root's, and no one else may write in it, or it is sticky and the entry is this user's or
// root's.
bool stays(const struct stat& folder, int fd, const struct stat& entry) {
    return ownOrRoot(folder.st_uid) &&
           (!writableByOthers(folder, fd) ||
            ((folder.st_mode & S_ISVTX) != 0 && ownOrRoot(entry.st_uid)));
}

// Why others may change what `folder` (`fd`, `named` in a message) holds where the words of a
// refusal do not say it all: its owner is a user this system cannot name, or it is open only
// through its group. Empty where everyone may write in it or it is a known user's.
std::string whyOthersMay(const struct stat& folder, int fd, const std::string& named) {
    if (!ownOrRoot(folder.st_uid)) {
        return accounts::unmappedOwner(folder.st_uid)
                   ? fmt::format(
                         "{} belongs to the kernel's overflow uid {}: a user this system "
                         "cannot name, as the host's users inside a rootless container",
                         named, folder.st_uid)
                   : std::string{};
    }
    if ((folder.st_mode & S_IWOTH) != 0 || (folder.st_mode & S_IWGRP) == 0) {
        return {};
    }
    const accounts::GroupVerdict group = accounts::judgeGroup(::geteuid(), folder.st_gid);
    const std::string name = logtext::escape(group.name);
    if (group.shared) {
        return fmt::format("the group '{}' may write in {} and {}", name, named, *group.shared);
    }
    return hasAccessAcl(fd) ? fmt::format(
                                  "the group '{}' is this user's own, but an access ACL on "
                                  "{} may let other users write in it",
                                  name, named)
                            : std::string{};
}

// `words` with why others may change what `folder` holds, where that tells more.
std::string withWhy(std::string words, const struct stat& folder, int fd,
                    const std::string& named) {
    if (const std::string why = whyOthersMay(folder, fd, named); !why.empty()) {
        words += fmt::format(" ({})", why);
    }
    return words;
}

void checkFolder(const struct stat& status, const fs::path& path, bool throughLink) {
    if (!S_ISDIR(status.st_mode)) {
        refuse(path, throughLink ? "is a link to no folder" : "is not a folder");
    }
    if (status.st_uid != ::geteuid()) {
        refuse(path, throughLink ? "is a link to another user's folder" : "is another user's");
    }
}

// The folder a followed link leads to, as it was when checked.
struct Target {
    dev_t device = 0;
    ino_t inode = 0;
    [[nodiscard]] bool is(const struct stat& status) const {
        return status.st_dev == device && status.st_ino == inode;
    }
};

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// A folder on the way a path leads, held open.
struct Step {
    FileDescriptor folder;
    struct stat status {};
    fs::path path;
};

Step openStep(int at, const fs::path& name, const fs::path& path, const fs::path& shown) {
    Step step{
        FileDescriptor{::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)},
        {},
        path};
    if (!step.folder) {
        if (errno == ENOENT || errno == ENOTDIR) {
            refuse(shown, "is a link to no folder");
        }
        fail("Cannot open the folder", shown, errno);
    }
    if (::fstat(step.folder.get(), &step.status) != 0) {
        fail("Cannot inspect the folder", shown, errno);
    }
    return step;
}

// The folder `shown` (a path through a link) leads to, walked from the root down as the kernel
// walks it, each link on the way followed. Every folder on the way must keep what the way goes
// through where it is (stays): else another user could swap a folder or link of it for their own
// after this check, and every later use of the path would meet theirs.
Target followLink(const fs::path& shown) {
    std::vector<fs::path> rest;  // what is left to walk, the next part last
    const fs::path absolute = fs::absolute(shown);
    for (const fs::path& part : absolute.relative_path()) {
        rest.insert(rest.begin(), part);
    }
    std::vector<Step> way;
    way.push_back(openStep(AT_FDCWD, "/", "/", shown));
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = std::move(rest.back());
        rest.pop_back();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (way.size() > 1) {
                way.pop_back();  // the way holds folders only: this is the physical parent
            }
            continue;
        }
        const Step& folder = way.back();
        struct stat entry {};
        const std::string through = logtext::escape(pathToUtf8(folder.path));
        if (::fstatat(folder.folder.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                refuse(shown, "is a link to no folder");
            }
            if (errno == EACCES) {
                refuse(shown, fmt::format("is a link that leads through '{}', which this user may "
                                          "not search",
                                          through));
            }
            fail("Cannot inspect the folder", shown, errno);
        }
        if (!stays(folder.status, folder.folder.get(), entry)) {
            refuse(shown, withWhy(fmt::format("is a link that leads through '{}', where other "
                                              "users can rename what it holds",
                                              through),
                                  folder.status, folder.folder.get(), "it"));
        }
        if (S_ISLNK(entry.st_mode)) {
            if (++links > kMaxLinks) {
                refuse(shown, fmt::format("is a link that leads through more than {} links, or "
                                          "round in a loop",
                                          kMaxLinks));
            }
            std::string text(PATH_MAX, '\0');
            const ssize_t length =
                ::readlinkat(folder.folder.get(), part.c_str(), text.data(), text.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) {
                const int error = length < 0 ? errno : ENAMETOOLONG;
                refuse(shown, fmt::format("is a link that leads through the link '{}', which "
                                          "cannot be read: {}",
                                          logtext::escape(pathToUtf8(folder.path / part)),
                                          std::strerror(error)));
            }
            text.resize(static_cast<std::size_t>(length));
            const fs::path target = text;
            if (target.is_absolute()) {
                way.resize(1);
            }
            const fs::path relative = target.relative_path();
            const std::vector<fs::path> parts{relative.begin(), relative.end()};
            rest.insert(rest.end(), parts.rbegin(), parts.rend());
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            refuse(shown, "is a link to no folder");
        }
        way.push_back(openStep(folder.folder.get(), part, folder.path / part, shown));
    }
    checkFolder(way.back().status, shown, true);
    return {way.back().status.st_dev, way.back().status.st_ino};
}

// Checks the entry `name` of `parent`, `path` in full: a folder of this user's, or a link that
// `links` lets through to one. Returns the folder a link leads to; none for a folder.
std::optional<Target> checkEntry(int parent, const fs::path& name, const fs::path& path,
                                 Links links) {
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("Cannot inspect the folder", path, errno);
    }
    if (!S_ISLNK(status.st_mode)) {
        checkFolder(status, path, false);
        return std::nullopt;
    }
    if (links == Links::refused) {
        refuse(path, "is a link");
    }
    // Another user could lead this user's files wherever they like through it.
    if (status.st_uid != ::geteuid()) {
        refuse(path, "is another user's link");
    }
    struct stat folder {};
    if (::fstat(parent, &folder) != 0) {
        fail("Cannot inspect the folder", path.parent_path(), errno);
    }
    if (!stays(folder, parent, status)) {
        refuse(path, withWhy("is a link that other users can replace", folder, parent,
                             fmt::format("'{}'", logtext::escape(pathToUtf8(path.parent_path())))));
    }
    return followLink(path);
}

// The folder `name` in `parent` (`path` in full) that shuts its owner out, opened once its owner
// has it back. Only the folder checked is changed: the one at the name now must be the user's
// folder, and through a link the one the link led to when checked.
FileDescriptor openShutOut(int parent, const fs::path& name, const fs::path& path,
                           const std::optional<Target>& target) {
    const FileDescriptor held{::openat(
        parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (target ? 0 : O_NOFOLLOW))};
    struct stat status {};
    if (!held || ::fstat(held.get(), &status) != 0) {
        fail("Cannot open the folder", path, errno);
    }
    checkFolder(status, path, target.has_value());
    if (target && !target->is(status)) {
        refuse(path, "is a link that was changed while it was checked");
    }
    if (::chmod(procPath(held.get()).c_str(), kPrivateFolder) != 0) {
        fail("Cannot make the folder private", path, errno);
    }
    return FileDescriptor{::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY)};
}

// Opens the folder `name` in `parent`, `path` in full, as this user's private folder.
FileDescriptor privateChild(int parent, const fs::path& name, const fs::path& path, Links links) {
    if (::mkdirat(parent, name.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
        // A folder one may not write in can still hold this one already.
        const int error = errno;
        struct stat status {};
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("Cannot make the folder", path, error);
        }
    }
    const std::optional<Target> target = checkEntry(parent, name, path, links);
    const bool link = target.has_value();
    FileDescriptor fd = openFolder(parent, name.c_str(), link);
    if (!fd && errno == EACCES) {
        fd = openShutOut(parent, name, path, target);
    }
    if (!fd) {
        fail("Cannot open the folder", path, errno);
    }
    // Checked again on what was opened: the name may have changed hands in between.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        fail("Cannot inspect the folder", path, errno);
    }
    checkFolder(status, path, link);
    if (target && !target->is(status)) {
        refuse(path, "is a link that was changed while it was checked");
    }
    if ((status.st_mode & 07777) != kPrivateFolder && ::fchmod(fd.get(), kPrivateFolder) != 0) {
        fail("Cannot make the folder private", path, errno);
    }
    return fd;
}

}  // namespace

void createMissing(const fs::path& path) {
    fs::path walked;
    for (const fs::path& part : path) {
        walked /= part;
        if (part == walked.root_path() || part.empty() || part == ".") {
            continue;
        }
        if (::mkdir(walked.c_str(), kPrivateFolder) == 0 || errno == EEXIST) {
            continue;
        }
        // A folder one may not write in can still hold the next level already.
        if (const int error = errno; error != EACCES && error != EPERM && error != EROFS) {
            fail("Cannot make the folder", walked, error);
        }
        struct stat status {};
        if (::stat(walked.c_str(), &status) != 0) {
            fail("Cannot make the folder", walked, errno);
        }
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        fail("Cannot make the folder", path, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        fail("Cannot make the folder", path, ENOTDIR);
    }
}

void makePrivate(const fs::path& base, const fs::path& own, Links links) {
    createMissing(base);
    // The base is the user's choice and may be a link (a data folder on another disk).
    FileDescriptor folder{::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!folder) {
        fail("Cannot open the folder", base, errno);
    }
    fs::path path = base;
    for (const fs::path& part : own) {
        if (part.empty() || part == ".") {
            continue;
        }
        path /= part;
        folder = privateChild(folder.get(), part, path, links);
    }
}

bool isPrivate(const fs::path& folder) {
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    if (!named.has_filename()) {
        return false;
    }
    const FileDescriptor parent{
        ::open(named.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!parent) {
        return false;
    }
    try {
        const std::optional<Target> target =
            checkEntry(parent.get(), named.filename(), named, Links::ownFollowed);
        const FileDescriptor opened =
            openFolder(parent.get(), named.filename().c_str(), target.has_value());
        struct stat status {};
        return opened && ::fstat(opened.get(), &status) == 0 && S_ISDIR(status.st_mode) &&
               status.st_uid == ::geteuid() && (status.st_mode & 0077) == 0 &&
               (!target || target->is(status));
    } catch (const std::exception&) {
        return false;
    }
}

bool ownedAlone(const struct stat& status, int fd) {
    return status.st_uid == ::geteuid() && !writableByOthers(status, fd);
}

}  // namespace zentravo::folders
