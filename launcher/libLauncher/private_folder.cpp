#include "private_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "file_descriptor.hpp"
#include "log_text.hpp"
#include "paths.hpp"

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

// Whether no other user can rename or remove what lies in `folder`: it is this user's or root's,
// and no one else may write in it, or it is sticky and they may touch only their own entries.
bool entriesStay(int folder) {
    struct stat status {};
    if (::fstat(folder, &status) != 0 || (status.st_uid != ::geteuid() && status.st_uid != 0)) {
        return false;
    }
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0;
}

void checkFolder(const struct stat& status, const fs::path& path, bool throughLink) {
    if (!S_ISDIR(status.st_mode)) {
        refuse(path, throughLink ? "is a link to no folder" : "is not a folder");
    }
    if (status.st_uid != ::geteuid()) {
        refuse(path, throughLink ? "is a link to another user's folder" : "is another user's");
    }
}

// Checks the entry `name` of `parent`, `path` in full: a folder of this user's, or a link that
// `links` lets through to one. Returns whether it is a link.
bool checkEntry(int parent, const fs::path& name, const fs::path& path, Links links) {
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("Cannot inspect the folder", path, errno);
    }
    const bool link = S_ISLNK(status.st_mode);
    if (link) {
        if (links == Links::refused) {
            refuse(path, "is a link");
        }
        // Another user could lead this user's files wherever they like through it.
        if (status.st_uid != ::geteuid()) {
            refuse(path, "is another user's link");
        }
        if (!entriesStay(parent)) {
            refuse(path, "is a link that other users can replace");
        }
        if (::fstatat(parent, name.c_str(), &status, 0) != 0) {
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
                fail("Cannot inspect the folder", path, errno);
            }
            refuse(path, "is a link to no folder");
        }
    }
    checkFolder(status, path, link);
    return link;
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
    const bool link = checkEntry(parent, name, path, links);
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
        const bool link = checkEntry(parent.get(), named.filename(), named, Links::ownFollowed);
        const FileDescriptor opened = openFolder(parent.get(), named.filename().c_str(), link);
        struct stat status {};
        return opened && ::fstat(opened.get(), &status) == 0 && S_ISDIR(status.st_mode) &&
               status.st_uid == ::geteuid() && (status.st_mode & 0077) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool ownedAlone(const struct stat& status) {
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace zentravo::folders
