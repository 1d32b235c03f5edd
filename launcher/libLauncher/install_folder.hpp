#pragma once

#include <filesystem>

namespace zentravo::install {

// Puts the folder `replacement` in the place of `target` so that, whatever moment the process is
// stopped at, `target` holds either its previous contents or the replacement: the two are
// exchanged atomically where the file system allows it, otherwise `target` is first renamed aside
// (to asideFolder(target)), from where restoreInterrupted brings it back. The previous contents
// are removed afterwards; a failure to remove them, or to set them aside where they cannot be
// removed (see removal::removeOrDiscard), is returned, not thrown, since the swap is done. Throws
// std::filesystem::filesystem_error when the swap itself fails; `target` is then unchanged.
[[nodiscard]] std::error_code replaceFolder(const std::filesystem::path& replacement,
                                            const std::filesystem::path& target);

// replaceFolder for a folder that is read only after restoreInterrupted: where `target` cannot be
// moved at all (EXDEV: a folder of an overlay's lower layer), `replacement` is renamed to
// nextFolder(target) and `target` removed then, which restoreInterrupted completes when it was cut
// short. `target` is then found half-removed only while the whole replacement waits beside it, and
// a failure after the replacement began to wait leaves that state, not `target` unchanged.
[[nodiscard]] std::error_code replaceInstalledFolder(const std::filesystem::path& replacement,
                                                     const std::filesystem::path& target);

// Where replaceFolder parks `target` when it cannot exchange the two at once.
[[nodiscard]] std::filesystem::path asideFolder(const std::filesystem::path& target);

// Where replaceInstalledFolder keeps the replacement whole while it removes a `target` it cannot
// move.
[[nodiscard]] std::filesystem::path nextFolder(const std::filesystem::path& target);

// After a replaceFolder or replaceInstalledFolder that was cut short: a replacement waiting in
// nextFolder(target) takes the place of whatever is left of `target` (throws
// std::filesystem::filesystem_error when that place cannot be freed or taken); a parked folder is
// put back when `target` is missing, and dropped when `target` exists (as far as it can: what
// cannot be dropped stays). Returns whether it restored one.
bool restoreInterrupted(const std::filesystem::path& target);

// Removes everything in `installFolder` beside "last" and the folders a cut-short replaceFolder
// (or replaceInstalledFolder) parked it or its replacement in (restoreInterrupted decides on
// those): what an interrupted installation left, such as the previous contents of "last" under the
// new version's name. Only for the one running launcher of this user, before it installs anything:
// no other installation may be under way. Each removal is logged; one that fails is logged and the
// rest go on.
void clearLeftovers(const std::filesystem::path& installFolder);

}  // namespace zentravo::install
