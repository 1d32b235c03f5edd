/*
 * Keeps downloads in a private folder of the launcher's. A download address's last element becomes
 * a file name made only of harmless bytes, the folder is made private and emptied before use, and
 * each download file is created anew without going through a link. Failures surface as
 * filesystem_error carrying the errno of the call that failed.
 */
#include "download_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "private_folder.hpp"
#include "tree_removal.hpp"

namespace zentravo::staging {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameLength = 128;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error{what, path, std::error_code{error, std::generic_category()}};
}

bool safeByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

// Example: an address ending in "/my file?.tar" gives "my_file_.tar". The cut to 128 bytes comes
// before the replacing, so each byte of a multibyte character becomes its own "_".
std::string safeFileName(std::string_view url) {
    const auto slash = url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        return {};
    }
    std::string name;
    for (const char c : last.substr(0, kMaxNameLength)) {
        name += safeByte(c) ? c : '_';
    }
    return name;
}

void preparePrivateFolder(const fs::path& base, const fs::path& own) {
    const fs::path folder = base / own;
    try {
        folders::makePrivate(base, own);
    } catch (const folders::Refused& refused) {
        // Only a refusal of the download folder itself is repaired; a refusal of a folder above it
        // is rethrown and nothing there is touched.
        if (refused.path() != folder) {
            throw;
        }
        // What stands in its place goes (a link itself, not what it leads to); the folders above
        // it passed.
        if (const std::error_code ec = removal::removeTree(folder)) {
            fail("Cannot remove what stands in the download folder's place", folder, ec.value());
        }
        // A second refusal here is not caught and reaches the caller.
        folders::makePrivate(base, own);
    }
    for (const auto& entry : fs::directory_iterator{folder}) {
        // Links are removed, not followed.
        if (const std::error_code ec = removal::removeTree(entry.path())) {
            fail("Cannot empty the download folder", entry.path(), ec.value());
        }
    }
}

void createExclusive(const fs::path& file) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // With O_CREAT|O_EXCL a link at the name counts as existing, so the link itself is unlinked
    // below rather than written through.
    int fd = ::open(file.c_str(), kFlags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(file.c_str()) != 0) {
            fail("Cannot replace the download file", file, errno);
        }
        // If something took the name again in between, this open fails and is thrown by the check
        // below.
        fd = ::open(file.c_str(), kFlags, 0600);
    }
    if (fd < 0) {
        fail("Cannot create the download file", file, errno);
    }
    ::close(fd);
}

}  // namespace zentravo::staging
