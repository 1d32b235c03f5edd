#include "install_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "log_text.hpp"
#include "paths.hpp"
#include "tree_removal.hpp"

namespace zentravo::install {
namespace {

namespace fs = std::filesystem;

int exchange(const fs::path& a, const fs::path& b) {
#ifdef SYS_renameat2
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
#else
    errno = ENOSYS;
    return -1;
#endif
}

[[noreturn]] void fail(const char* what, const fs::path& a, const fs::path& b, int error) {
    throw fs::filesystem_error{what, a, b, std::error_code{error, std::generic_category()}};
}

// Removes what a done swap left behind. The swap stands whatever becomes of this, so a folder
// that can neither be removed nor set aside is an error to return, not to throw.
std::error_code removeLeftover(const fs::path& folder) noexcept {
    try {
        return removal::removeOrDiscard(folder);
    } catch (const fs::filesystem_error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// Removes `target` (setting aside what cannot be removed, where it can) and moves the whole
// replacement waiting in nextFolder(target) into its place. Throws when the place cannot be freed
// or taken; the replacement then still waits.
std::error_code moveNextIn(const fs::path& target) {
    const std::error_code removed = removal::removeOrDiscard(target);
    fs::rename(nextFolder(target), target);
    return removed;
}

// replaceFolder where `target` can be moved; none, with `target` unchanged, where it cannot
// (EXDEV: an overlay moves no folder of its lower layer unless it records redirects).
std::optional<std::error_code> swapOrSetAside(const fs::path& replacement, const fs::path& target) {
    std::error_code removed;
    if (!fs::exists(fs::symlink_status(target))) {
        fs::rename(replacement, target);
        return removed;
    }
    if (exchange(replacement, target) == 0) {
        // `replacement` now names the previous contents.
        return removeLeftover(replacement);
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EXDEV) {
        fail("cannot exchange folders", replacement, target, error);
    }
    const fs::path aside = asideFolder(target);
    removed = removal::removeOrDiscard(aside);
    std::error_code ec;
    fs::rename(target, aside, ec);
    if (ec == std::errc::cross_device_link) {
        return std::nullopt;
    }
    if (ec) {
        throw fs::filesystem_error{"cannot rename folder", target, aside, ec};
    }
    fs::rename(replacement, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(aside, target, ignored);
        throw fs::filesystem_error{"cannot rename folder", replacement, target, ec};
    }
    if (const std::error_code ec = removeLeftover(aside)) {
        removed = ec;
    }
    return removed;
}

// Where `target` cannot be moved, it is removed instead. The replacement first waits whole beside
// it, so that a start that finds it there completes the replacement whatever state the removal
// left `target` in.
std::error_code replaceByRemoval(const fs::path& replacement, const fs::path& target) {
    const fs::path next = nextFolder(target);
    std::error_code removed = removal::removeOrDiscard(next);
    fs::rename(replacement, next);
    if (const std::error_code ec = moveNextIn(target)) {
        removed = ec;
    }
    return removed;
}

}  // namespace

void clearLeftovers(const fs::path& installFolder) {
    // A link in the folder's place is not followed; a missing folder holds nothing.
    struct stat status {};
    if (::lstat(installFolder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return;
    }
    const fs::path last = installFolder / "last";
    const fs::path parked = asideFolder(last);
    const fs::path next = nextFolder(last);
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it{installFolder, ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->path() != last && it->path() != parked && it->path() != next) {
            leftovers.push_back(it->path());
        }
    }
    if (ec) {
        spdlog::warn("Cannot look for leftovers of an interrupted installation in '{}': {}",
                     logtext::escape(pathToUtf8(installFolder)), ec.message());
    }
    for (const fs::path& leftover : leftovers) {
        const std::string shown = logtext::escape(pathToUtf8(leftover));
        if (const std::error_code removed = removal::removeTree(leftover)) {
            spdlog::warn("Cannot remove what an interrupted installation left: '{}': {}", shown,
                         removed.message());
        } else {
            spdlog::info("Removed what an interrupted installation left: '{}'", shown);
        }
    }
}

fs::path asideFolder(const fs::path& target) {
    fs::path aside = target;
    aside += ".previous";
    return aside;
}

std::error_code replaceFolder(const fs::path& replacement, const fs::path& target) {
    if (const auto done = swapOrSetAside(replacement, target)) {
        return *done;
    }
    fail("cannot exchange folders", replacement, target, EXDEV);
}

std::error_code replaceInstalledFolder(const fs::path& replacement, const fs::path& target) {
    if (const auto done = swapOrSetAside(replacement, target)) {
        return *done;
    }
    return replaceByRemoval(replacement, target);
}

fs::path nextFolder(const fs::path& target) {
    fs::path next = target;
    next += ".next";
    return next;
}

bool restoreInterrupted(const fs::path& target) {
    std::error_code ec;
    bool restored = false;
    if (fs::exists(fs::symlink_status(nextFolder(target), ec))) {
        // Whole before `target` began to go: what is left of `target` is only in the way.
        if (const std::error_code left = moveNextIn(target)) {
            spdlog::warn("Cannot remove what an interrupted installation replaced: '{}': {}",
                         logtext::escape(pathToUtf8(target)), left.message());
        }
        restored = true;
    }
    const fs::path aside = asideFolder(target);
    if (!fs::exists(fs::symlink_status(aside, ec))) {
        return restored;
    }
    if (fs::exists(fs::symlink_status(target, ec))) {
        (void)removeLeftover(aside);
        return restored;
    }
    fs::rename(aside, target, ec);
    return !ec;
}

}  // namespace zentravo::install
