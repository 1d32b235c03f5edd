#include "private_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// Whether another user may write in what has this status: everyone may, or a group that is not the
// user's own (whose only member is the user).
bool writableByOthers(const struct stat& status) {
    if ((status.st_mode & S_IWOTH) != 0) {
        return true;
    }
    if ((status.st_mode & S_IWGRP) == 0) {
        return false;
    }
    const auto own = accounts::privateGroup(::geteuid());
    return !own || status.st_gid != *own;
}

// Whether no other user can rename or remove `entry` in `folder`: the folder is this user's or
// root's, and no one else may write in it, or it is sticky and the entry is this user's or root's.
bool stays(const struct stat& folder, const struct stat& entry) {
    const auto ownOrRoot = [](uid_t owner) { return owner == ::geteuid() || owner == 0; };
    if (!ownOrRoot(folder.st_uid)) {
        return false;
    }
    return !writableByOthers(folder) ||
           ((folder.st_mode & S_ISVTX) != 0 && ownOrRoot(entry.st_uid));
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
        if (::fstatat(folder.folder.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                refuse(shown, "is a link to no folder");
            }
            fail("Cannot inspect the folder", shown, errno);
        }
        if (!stays(folder.status, entry)) {
            refuse(shown, fmt::format("is a link that leads through '{}', where other users can "
                                      "rename what it holds",
                                      logtext::escape(pathToUtf8(folder.path))));
        }
        if (S_ISLNK(entry.st_mode)) {
            std::string text(PATH_MAX, '\0');
            const ssize_t length =
                ::readlinkat(folder.folder.get(), part.c_str(), text.data(), text.size());
            if (++links > kMaxLinks || length <= 0 ||
                static_cast<std::size_t>(length) >= text.size()) {
                refuse(shown, "is a link to no folder");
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
    if (!stays(folder, status)) {
        refuse(path, "is a link that other users can replace");
    }
    return followLink(path);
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
        // A folder that shuts its owner out is opened once its owner has it back (through a link,
        // the folder checked above); what is opened then is checked again below.
        if (::fchmodat(parent, name.c_str(), kPrivateFolder, 0) != 0) {
            fail("Cannot make the folder private", path, errno);
        }
        fd = openFolder(parent, name.c_str(), link);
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

bool ownedAlone(const struct stat& status) {
    return status.st_uid == ::geteuid() && !writableByOthers(status);
}

}  // namespace zentravo::folders
