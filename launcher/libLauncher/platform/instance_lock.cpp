#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "paths.hpp"
#include "private_folder.hpp"

namespace zentravo::system {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRuntimeLockName = "zentravo-launcher.lock";
constexpr const char* kDataLockName = "launcher.lock";

// The launcher's own folder in the data folder, which holds the install folder; empty where the
// data folder is unknown.
fs::path ownFolder() {
    const fs::path data = path::applicationSupport();
    return data.empty() ? fs::path{} : data / "ZentravoV3";
}

// The XDG rules ask for a folder owned by the user with access for the user only.
bool privateRuntimeFolder(const char* value) {
    return value != nullptr && value[0] == '/' && folders::isPrivate(value);
}

// The lock file at `file`, a regular file of this user's own that only this user may use; none
// where there is something else.
FileDescriptor openLockFile(const fs::path& file) {
    if (file.empty()) {
        return {};
    }
    // Never made through a link that leads others' way, as the launcher's other folders.
    try {
        const fs::path folder = file.parent_path();
        folders::makePrivate(folder.parent_path(), folder.filename());
    } catch (const std::exception&) {
        return {};
    }
    FileDescriptor fd;
    do {
        fd = FileDescriptor{
            ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600)};
    } while (!fd && errno == EINTR);
    if (!fd) {
        return {};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return {};
    }
    // Others could write a false holder into a file left open to them.
    if ((status.st_mode & 07077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
        return {};
    }
    return fd;
}

// Another launcher's repair is over in a moment; a folder lock held longer is not waited for.
bool lockFolder(int folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
    while (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

// In the launcher's own folder, where only this user makes entries, whatever stands at the lock's
// name and is no lock file of this user's (left by a start under another user, a link, a fifo, an
// empty folder) is removed; true when nothing of that kind is left there. Removals take turns
// under a lock on the folder: what is removed was seen there under that lock, so it is never the
// lock file another launcher has just made in its place and holds.
bool removeStrayEntry(const fs::path& file) {
    // Nothing is touched behind a link that is not followed to the launcher's own folder.
    if (!folders::isPrivate(file.parent_path())) {
        return false;
    }
    FileDescriptor folder;
    do {
        folder = FileDescriptor{
            ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY)};
    } while (!folder && errno == EINTR);
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 ||
        !folders::ownedAlone(status, folder.get()) || !lockFolder(folder.get())) {
        return false;
    }
    const std::string name = file.filename().string();
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
        return true;
    }
    // Only the entry itself: a folder that holds anything is kept, and the lock unavailable.
    return ::unlinkat(folder.get(), name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

}  // namespace

std::vector<fs::path> InstanceLock::defaultFiles() {
    std::vector<fs::path> files;
    if (const fs::path own = ownFolder(); !own.empty()) {
        files.push_back(own / kDataLockName);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); privateRuntimeFolder(runtime)) {
        files.push_back(fs::path{runtime} / kRuntimeLockName);
    }
    return files;
}

InstanceLock InstanceLock::tryAcquire(const std::vector<fs::path>& files) {
    const fs::path own = ownFolder();
    std::vector<Part> parts;
    for (const fs::path& file : files) {
        FileDescriptor fd = openLockFile(file);
        if (!fd && !own.empty() && file.parent_path() == own && removeStrayEntry(file)) {
            fd = openLockFile(file);
        }
        parts.push_back(Part{file, std::move(fd)});
    }
    InstanceLock lock{std::move(parts)};
    lock.tryLock();
    return lock;
}

InstanceLock InstanceLock::tryAcquire(const fs::path& file) {
    return tryAcquire(std::vector<fs::path>{file});
}

InstanceLock::State InstanceLock::state() const {
    if (waitingFor() != nullptr) {
        return State::busy;
    }
    const bool all = !parts_.empty() && std::all_of(parts_.begin(), parts_.end(),
                                                    [](const Part& part) { return part.held; });
    return all ? State::held : State::unavailable;
}

const InstanceLock::Part* InstanceLock::waitingFor() const {
    for (const Part& part : parts_) {
        if (part.fd && !part.held) {
            return &part;
        }
    }
    return nullptr;
}

void InstanceLock::tryLock() {
    // Always in the same order, so that two launchers never each hold what the other waits for.
    for (Part& part : parts_) {
        if (!part.fd || part.held) {
            continue;
        }
        int rc = 0;
        do {
            rc = ::flock(part.fd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno == EWOULDBLOCK) {
            return;
        }
        if (rc != 0) {
            // A file system that cannot lock (ENOLCK, ENOSYS) tells nothing of other launchers.
            part.error = errno;
            part.fd = {};
            continue;
        }
        part.held = true;
        // Who holds it, for a later launcher that wants to bring this one's window forward.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(part.fd.get(), 0) == 0) {
            [[maybe_unused]] const auto written =
                ::pwrite(part.fd.get(), pid.data(), pid.size(), 0);
        }
    }
}

std::optional<pid_t> InstanceLock::holder() const {
    const Part* part = waitingFor();
    if (part == nullptr) {
        const auto first = std::find_if(parts_.begin(), parts_.end(),
                                        [](const Part& one) { return bool{one.fd}; });
        part = first == parts_.end() ? nullptr : &*first;
    }
    if (part == nullptr) {
        return std::nullopt;
    }
    char buffer[32] = {};
    const ssize_t length = ::pread(part->fd.get(), buffer, sizeof buffer - 1, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(buffer, buffer + length, pid);
    if (error != std::errc{} || pid <= 0 || (end != buffer + length && *end != '\n')) {
        return std::nullopt;
    }
    return pid;
}

std::string InstanceLock::problem() const {
    if (parts_.empty()) {
        return "no folder for a lock file is known";
    }
    for (const Part& part : parts_) {
        if (part.error != 0) {
            return "cannot lock '" + part.file.string() +
                   "': " + std::generic_category().message(part.error);
        }
        if (!part.fd) {
            return "no lock file of this user's can be made at '" + part.file.string() + "'";
        }
    }
    return {};
}

bool InstanceLock::waitUntilHeld(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (tryLock(); state() == State::busy; tryLock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    return state() == State::held;
}

}  // namespace zentravo::system
