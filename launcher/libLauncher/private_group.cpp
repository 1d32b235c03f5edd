#include "private_group.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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

// Why users and groups may come from elsewhere than the local files, in words after a group's
// name; none where they come from the files alone. The "initgroups" line counts too: a directory
// service there may add the user's group to other users.
// "systemd" adds only the accounts systemd makes itself (for services and for homed users), each
// with a group of its own number. Without the file, the C library reads the files alone.
std::optional<std::string> otherAccountSource(const fs::path& nsswitch) {
    std::string text;
    if (const Read read = readAccountFile(nsswitch, text); read != Read::ok) {
        return read == Read::missing ? std::nullopt
                                     : std::optional<std::string>{fmt::format(
                                           "cannot be told to be this user's own, as {} cannot "
                                           "be read",
                                           nsswitch.string())};
    }
    for (std::string_view line : split(text, '\n')) {
        line = line.substr(0, line.find('#'));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        if (const auto database = words(line.substr(0, colon));
            database != std::vector<std::string_view>{"passwd"} &&
            database != std::vector<std::string_view>{"group"} &&
            database != std::vector<std::string_view>{"initgroups"}) {
            continue;
        }
        bool inAction = false;  // "[NOTFOUND=return]" and the like name no source
        for (const std::string_view word : words(line.substr(colon + 1))) {
            if (inAction || word.front() == '[') {
                inAction = word.back() != ']';
            } else if (word != "files" && word != "compat" && word != "systemd") {
                return fmt::format("may have members from '{}', which {} names", word,
                                   nsswitch.string());
            }
        }
    }
    return std::nullopt;
}

// What the account files show of a user's groups.
struct Finding {
    std::optional<gid_t> own;      // the user's own group, where the files show it for sure
    std::optional<gid_t> primary;  // the user's primary group, where the files give it
    std::string why;               // where there is no own group: why, after a group's name
};

Finding examine(uid_t user, const AccountFiles& files) {
    if (user == 0) {
        return {.own = {}, .primary = 0, .why = "is not this user's own group"};
    }
    if (auto why = otherAccountSource(files.nsswitch)) {
        return {.own = {}, .primary = {}, .why = std::move(*why)};
    }
    const std::string unknown = "cannot be told to be this user's own from the account files";
    std::string passwdText;
    std::string groupText;
    std::vector<std::vector<std::string_view>> users;
    std::vector<std::vector<std::string_view>> groups;
    if (readAccountFile(files.passwd, passwdText) != Read::ok ||
        readAccountFile(files.group, groupText) != Read::ok) {
        return {.own = {}, .primary = {}, .why = unknown};
    }
    if (!entries(passwdText, users) || !entries(groupText, groups)) {
        return {.own = {},
                .primary = {},
                .why =
                    "may have members from a directory service, which old-style '+' or '-' "
                    "entries bring in"};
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
    if (name.empty() || !group) {
        return {.own = {}, .primary = {}, .why = unknown};
    }
    Finding finding{.own = {}, .primary = static_cast<gid_t>(*group), .why = {}};
    if (*group == 0) {
        finding.why = "is not this user's own group";
        return finding;
    }
    for (const auto& entry : users) {
        if (entry.size() >= 4 && number(entry[3]) == group && number(entry[2]) != user) {
            finding.why = fmt::format("is also the primary group of '{}'", entry[0]);
            return finding;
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
            break;
        }
        if (entry.size() >= 4) {
            for (std::string_view member : split(entry[3], ',')) {
                if (!member.empty() && member != name) {
                    finding.why = fmt::format("has another member, '{}'", member);
                    return finding;
                }
            }
        }
    }
    if (!named) {
        finding.why = "is not this user's own group";
        return finding;
    }
    finding.own = finding.primary;
    return finding;
}

// The name the group file gives `group` first; none where it cannot be read or gives none.
std::optional<std::string> nameInFiles(gid_t group, const fs::path& file) {
    std::string text;
    if (readAccountFile(file, text) != Read::ok) {
        return std::nullopt;
    }
    for (std::string_view line : split(text, '\n')) {
        const auto entry = split(line, ':');
        if (entry.size() >= 3 && !entry[0].empty() && entry[0].front() != '+' &&
            entry[0].front() != '-' && entry[0].front() != '#' && number(entry[2]) == group) {
            return std::string{entry[0]};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<gid_t> privateGroup(uid_t user, const AccountFiles& files) {
    return examine(user, files).own;
}

GroupVerdict judgeGroup(uid_t user, gid_t group, const AccountFiles& files) {
    const Finding finding = examine(user, files);
    GroupVerdict verdict{.name = nameInFiles(group, files.group).value_or(std::to_string(group)),
                         .shared = {}};
    if (finding.own == group) {
        return verdict;
    }
    // Why the user has no group of their own speaks of the user's primary group only.
    verdict.shared = finding.own || (finding.primary && *finding.primary != group)
                         ? "is not this user's own group"
                         : finding.why;
    return verdict;
}

bool unmappedOwner(uid_t uid) {
    std::string text;
    if (readAccountFile("/proc/sys/fs/overflowuid", text) != Read::ok) {
        return false;
    }
    const auto overflow = words(std::string_view{text}.substr(0, text.find('\n')));
    if (overflow.size() != 1 || number(overflow.front()) != uid) {
        return false;
    }
    // In the first user namespace every uid maps to itself, and this one is user nobody.
    return readAccountFile("/proc/self/uid_map", text) != Read::ok ||
           words(std::string_view{text}.substr(0, text.find('\n'))) !=
               std::vector<std::string_view>{"0", "0", "4294967295"};
}

}  // namespace zentravo::accounts
