#include "wording.h"

#include <algorithm>
#include <cmath>

#include "zip_records.h"

namespace zip_repair::detail {

namespace {

// What the note calls a file of another format.
const char* format_name(FileKind kind) {
    switch (kind) {
        case FileKind::seven_zip:
            return "a 7z archive";
        case FileKind::rar:
            return "a RAR archive";
        case FileKind::gzip:
            return "a gzip-compressed file";
        case FileKind::bzip2:
            return "a bzip2-compressed file";
        case FileKind::xz:
            return "an xz-compressed file";
        case FileKind::zstd:
            return "a zstd-compressed file";
        case FileKind::tar:
            return "a tar archive";
        case FileKind::cab:
            return "a CAB archive";
        default:
            return "";
    }
}

}  // namespace

std::string file_kind_note(FileKind kind, std::uint64_t size) {
    switch (kind) {
        case FileKind::unknown:
            return "";
        case FileKind::empty:
            return "The file is empty: it holds no bytes at all.";
        case FileKind::zeros:
            return "The file holds nothing but zero bytes, all " + group_thousands(size) +
                   " of them: what a crash or an unplugged drive often leaves where data was "
                   "never written.";
        case FileKind::html_page:
        case FileKind::xml_document:
            return std::string("The file is ") +
                   (kind == FileKind::html_page ? "an HTML page" : "an XML document") +
                   ", not an archive: most likely a failed download saved under the archive's "
                   "name. Download the archive again.";
        case FileKind::git_lfs_pointer:
            return "The file is a Git LFS pointer, not the archive itself: the real file was "
                   "never fetched. Run `git lfs pull` in its repository to get it.";
        default:
            return std::string("The file is ") + format_name(kind) +
                   ", not a ZIP archive: it needs a tool for its own format, not a ZIP repair.";
    }
}

std::string salvage_share(bool corrected, std::uint64_t recorded_size,
                          std::uint64_t bytes_recovered) {
    if (corrected) {
        return "corrected exactly";
    }
    if (recorded_size == 0 || bytes_recovered > recorded_size) {
        return group_thousands(bytes_recovered) + " byte(s) recovered";
    }
    // Rounded down, so that only a file recovered whole says 100%.
    auto tenths = static_cast<std::uint64_t>(std::floor(
        1000.0 * static_cast<double>(bytes_recovered) / static_cast<double>(recorded_size)));
    if (bytes_recovered < recorded_size) {
        tenths = std::min<std::uint64_t>(tenths, 999);
    }
    if (tenths == 1000) {
        return "100% recovered";
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "% recovered";
}

}  // namespace zip_repair::detail

namespace zip_repair {

std::string salvage_share(const EntryReport& entry) {
    return detail::salvage_share(entry.state == EntryState::corrected, entry.uncompressed_size,
                                 entry.bytes_recovered);
}

std::string listed_names(std::size_t count, const std::function<std::string(std::size_t)>& item,
                         std::string_view separator) {
    std::string listed;
    for (std::size_t k = 0; k < count && k < LISTED_NAMES; ++k) {
        if (k > 0) {
            listed += separator;
        }
        listed += item(k);
    }
    if (count > LISTED_NAMES) {
        listed += separator;
        listed += "and " + detail::group_thousands(count - LISTED_NAMES) + " more";
    }
    return listed;
}

}  // namespace zip_repair
