#include "file_kind.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zip_repair::detail {

namespace {

// Enough for the tar header's magic at 257 and a page's first tags.
constexpr std::size_t HEAD = 512;

struct Magic {
    std::size_t at;
    std::string_view bytes;
    FileKind kind;
};

// Each format's own signature (as its file format documents it).
constexpr std::array<Magic, 7> MAGICS{{
    {0, {"7z\xBC\xAF\x27\x1C", 6}, FileKind::seven_zip},
    {0, {"Rar!\x1A\x07", 6}, FileKind::rar},
    {0, {"\x1F\x8B\x08", 3}, FileKind::gzip},  // and deflate, its one method
    {0,
     {"\xFD"
      "7zXZ\x00",
      6},
     FileKind::xz},
    {0, {"\x28\xB5\x2F\xFD", 4}, FileKind::zstd},
    {0, {"MSCF\0\0\0\0", 8}, FileKind::cab},
    {257, {"ustar", 5}, FileKind::tar},
}};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
           });
}

// The text after a UTF-8 byte order mark and leading white space.
std::string_view text_start(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF")) {
        head.remove_prefix(3);
    }
    const std::size_t first = head.find_first_not_of(" \t\r\n");
    return first == std::string_view::npos ? std::string_view{} : head.substr(first);
}

FileKind markup_kind(std::string_view head) {
    const std::string_view text = text_start(head);
    for (const std::string_view html : {"<!doctype html", "<html", "<head", "<body"}) {
        if (starts_with_nocase(text, html)) {
            return FileKind::html_page;
        }
    }
    if (starts_with_nocase(text, "<?xml")) {
        // An XHTML page is still a page.
        return text.find("<html") != std::string_view::npos ? FileKind::html_page
                                                            : FileKind::xml_document;
    }
    return FileKind::unknown;
}

// A pointer file stands where Git LFS never fetched the real one: its first
// line names the format's version at git-lfs, a later one the object's id.
bool is_lfs_pointer(std::string_view head) {
    return head.starts_with("version https://git-lfs.") &&
           head.find("\noid sha256:") != std::string_view::npos;
}

bool all_zeros(Window& data) {
    for (std::uint64_t at = 0; at < data.size();) {
        const std::string_view piece = data.view(at, Window::MAX_VIEW);
        if (piece.find_first_not_of('\0') != std::string_view::npos) {
            return false;
        }
        at += piece.size();
    }
    return true;
}

}  // namespace

FileKind file_kind(Window& data) {
    if (data.size() == 0) {
        return FileKind::empty;
    }
    const std::string head(data.view(0, HEAD));
    if (head.find_first_not_of('\0') == std::string::npos && all_zeros(data)) {
        return FileKind::zeros;
    }
    if (const FileKind page = markup_kind(head); page != FileKind::unknown) {
        return page;
    }
    if (is_lfs_pointer(head)) {
        return FileKind::git_lfs_pointer;
    }
    for (const Magic& magic : MAGICS) {
        if (head.size() >= magic.at + magic.bytes.size() &&
            std::string_view(head).substr(magic.at, magic.bytes.size()) == magic.bytes) {
            return magic.kind;
        }
    }
    // "BZh" and the block size, a digit from 1 to 9.
    if (head.size() >= 4 && head.starts_with("BZh") && head[3] >= '1' && head[3] <= '9') {
        return FileKind::bzip2;
    }
    return FileKind::unknown;
}

}  // namespace zip_repair::detail
