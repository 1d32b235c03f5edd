/*
 * Decides whether a folder holds an application bundle the launcher may start, and returns either
 * the bundle's version or the first reason it may not. The steps run in order and stop at the
 * first failure. They require a real bundle folder, then an Info.plist that reads and names a
 * version semver accepts, then a bundle program that is a non-empty regular file this process may
 * execute. Last, every path from the folder down to that program must belong to this user alone.
 */
#include "bundle_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "app_start.hpp"
#include "file_descriptor.hpp"
#include "file_helpers.hpp"
#include "paths.hpp"
#include "private_folder.hpp"

namespace zentravo::install {
namespace {

namespace fs = std::filesystem;

// A refusal never carries a version, whichever step failed.
BundleCheck refused(std::string problem) {
    return {.problem = std::move(problem), .version = {}};
}

// What is started must be this user's, and no other user may change it, link or target: a
// program another user placed or may change would run as this user. Names the first that is not.
std::string changeableByOthers(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        struct stat own {};
        struct stat target {};
        // lstat describes the name itself, a link if it is one. O_PATH follows a final link and
        // opens even without read permission, so fstat describes what the name leads to, and both
        // are checked.
        const FileDescriptor opened{::open(path.c_str(), O_PATH | O_CLOEXEC)};
        if (::lstat(path.c_str(), &own) != 0 || !opened || ::fstat(opened.get(), &target) != 0 ||
            own.st_uid != ::geteuid() || !folders::ownedAlone(target, opened.get())) {
            return fmt::format("{} is another user's or others may change it", pathToUtf8(path));
        }
    }
    // Empty when every path passed.
    return {};
}

}  // namespace

BundleCheck checkBundle(const fs::path& folder) {
    const fs::path bundle = folder / "Zentravo.app";
    std::error_code ec;
    // symlink_status does not follow links, so a link standing in the bundle's place is refused
    // rather than followed.
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) {
        return refused("it holds no Zentravo.app folder");
    }
    const BundleInfo info = readBundleInfo(bundle / "Contents" / "Info.plist");
    if (info.status != BundleInfo::Status::ok) {
        return refused(info.status == BundleInfo::Status::missing ? "Zentravo.app has no Info.plist"
                                                                  : info.problem);
    }
    if (!info.version) {
        return refused("its Info.plist names no version");
    }
    BundleCheck result;
    try {
        result.version = semver::version::from_string(*info.version);
    } catch (const std::invalid_argument&) {
        return refused(fmt::format("its version '{}' is not a version", *info.version));
    }
    fs::path program;
    try {
        program = system::bundleExecutable(bundle);
    } catch (const std::runtime_error& e) {
        return refused(e.what());
    }
    // Root may execute a file that has any execute bit; access() knows who may.
    const fs::file_status status = fs::symlink_status(program, ec);
    // On failure file_size returns the largest uintmax_t, not 0, so ec is tested on its own. A
    // link as the program fails is_regular_file. AT_EACCESS checks with the effective ids.
    if (!fs::is_regular_file(status) || fs::file_size(program, ec) == 0 || ec ||
        ::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
        return refused(
            fmt::format("its program {} is not an executable file", pathToUtf8(program)));
    }
    const fs::path contents = bundle / "Contents";
    // The list runs from the folder down to the program, so the path named in the refusal is the
    // outermost one that fails.
    if (std::string problem = changeableByOthers(
            {folder, bundle, contents, contents / "Info.plist", program.parent_path(), program});
        !problem.empty()) {
        return refused(std::move(problem));
    }
    return result;
}

}  // namespace zentravo::install
