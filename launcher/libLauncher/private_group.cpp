#include "private_group.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "file_descriptor.hpp"

namespace zentravo::accounts {
namespace {

namespace fs = std::filesystem;

// Account files hold a few kilobytes; the bound keeps a broken one from costing memory.
constexpr std::size_t kMaxAccountFile = std::size_t{16} << 20;

enum class Read { ok, missing, failed };

// The whole of a regular file of bounded size; a FIFO or device in its place is not waited on.
Read readAccountFile(const fs::path& path, std::string& text) {
    FileDescriptor fd;
    do {
        fd = FileDescriptor{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    } while (!fd && errno == EINTR);
    if (!fd) {
        return errno == ENOENT ? Read::missing : Read::failed;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > kMaxAccountFile) {
        return Read::failed;
    }
    text.clear();
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Read::failed;
        }
        if (got == 0) {
            return Read::ok;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
        if (text.size() > kMaxAccountFile) {
            return Read::failed;
        }
    }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) {
            return parts;
        }
        at = end + 1;
    }
}

// The words of `text`, between spaces and tabs.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t at = text.find_first_not_of(" \t"); at != std::string_view::npos;) {
        const std::size_t end = text.find_first_of(" \t", at);
        out.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? end : text.find_first_not_of(" \t", end);
    }
    return out;
}

std::optional<unsigned long> number(std::string_view text) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The entries of an account file, each split at ':'. False where one is an old-style "+" or "-"
// line, which brings in accounts of a directory service.
bool entries(std::string_view text, std::vector<std::vector<std::string_view>>& out) {
    for (std::string_view line : split(text, '\n')) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '+' || line.front() == '-') {
            return false;
        }
        out.push_back(split(line, ':'));
    }
    return true;
}

// Whether the name-service configuration takes users and groups only from the local files.
// "systemd" adds only the accounts systemd makes itself (for services and for homed users), each
// with a group of its own number. Without the file, the C library reads the files alone.
bool localAccountsOnly(const fs::path& nsswitch) {
    std::string text;
    const Read read = readAccountFile(nsswitch, text);
    if (read != Read::ok) {
        return read == Read::missing;
    }
    for (std::string_view line : split(text, '\n')) {
        line = line.substr(0, line.find('#'));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        if (const auto database = words(line.substr(0, colon));
            database != std::vector<std::string_view>{"passwd"} &&
            database != std::vector<std::string_view>{"group"}) {
            continue;
        }
        bool inAction = false;  // "[NOTFOUND=return]" and the like name no source
        for (const std::string_view word : words(line.substr(colon + 1))) {
            if (inAction || word.front() == '[') {
                inAction = word.back() != ']';
            } else if (word != "files" && word != "compat" && word != "systemd") {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<gid_t> privateGroup(uid_t user, const AccountFiles& files) {
    if (user == 0 || !localAccountsOnly(files.nsswitch)) {
        return std::nullopt;
    }
    std::string passwdText;
    std::string groupText;
    std::vector<std::vector<std::string_view>> users;
    std::vector<std::vector<std::string_view>> groups;
    if (readAccountFile(files.passwd, passwdText) != Read::ok ||
        readAccountFile(files.group, groupText) != Read::ok || !entries(passwdText, users) ||
        !entries(groupText, groups)) {
        return std::nullopt;
    }
    // The first entry of the user's number names the user, as for the C library.
    std::string_view name;
    std::optional<unsigned long> group;
    for (const auto& entry : users) {
        if (entry.size() >= 4 && number(entry[2]) == user) {
            name = entry[0];
            group = number(entry[3]);
            break;
        }
    }
    if (name.empty() || !group || *group == 0) {
        return std::nullopt;
    }
    for (const auto& entry : users) {
        if (entry.size() >= 4 && number(entry[3]) == group && number(entry[2]) != user) {
            return std::nullopt;  // another user's primary group too
        }
    }
    bool named = false;
    for (const auto& entry : groups) {
        if (entry.size() < 3 || number(entry[2]) != group) {
            continue;
        }
        // The first entry of the number names the group; every entry of it adds its members.
        named = named || entry[0] == name;
        if (!named) {
            return std::nullopt;
        }
        if (entry.size() >= 4) {
            for (std::string_view member : split(entry[3], ',')) {
                if (!member.empty() && member != name) {
                    return std::nullopt;
                }
            }
        }
    }
    if (!named) {
        return std::nullopt;
    }
    return static_cast<gid_t>(*group);
}

}  // namespace zentravo::accounts
