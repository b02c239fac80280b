/*
 * Checks user-facing English word for word: the note on an input that is not a ZIP archive, and
 * the shortened lists of names. Both tests compare whole strings, so a changed comma or space in
 * the wording fails here. They share no state and read no file: the first hands over a kind and a
 * size, the second a count and a function that makes the names.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "wording.h"
#include "zip_repair.h"

namespace zip_repair {
namespace {

TEST(Wording, FileKindNotes) {
    // The shared endings start with a comma because they follow the kind's noun phrase directly.
    const std::string other =
        ", not a ZIP archive: it needs a tool for its own format, not a ZIP repair.";
    const std::string page =
        ", not an archive: most likely a failed download saved under the archive's name. "
        "Download the archive again.";
    const struct {
        FileKind kind;
        std::string note;
    } rows[] = {
        {FileKind::empty, "The file is empty: it holds no bytes at all."},
        {FileKind::zeros,
         "The file holds nothing but zero bytes, all 307,200 of them: what a crash or an "
         "unplugged drive often leaves where data was never written."},
        {FileKind::html_page, "The file is an HTML page" + page},
        {FileKind::xml_document, "The file is an XML document" + page},
        {FileKind::git_lfs_pointer,
         "The file is a Git LFS pointer, not the archive itself: the real file was never "
         "fetched. Run `git lfs pull` in its repository to get it."},
        {FileKind::seven_zip, "The file is a 7z archive" + other},
        {FileKind::rar, "The file is a RAR archive" + other},
        {FileKind::gzip, "The file is a gzip-compressed file" + other},
        {FileKind::bzip2, "The file is a bzip2-compressed file" + other},
        {FileKind::xz, "The file is an xz-compressed file" + other},
        {FileKind::zstd, "The file is a zstd-compressed file" + other},
        {FileKind::tar, "The file is a tar archive" + other},
        {FileKind::cab, "The file is a CAB archive" + other},
    };
    for (const auto& row : rows) {
        // Each kind gets the same size, but only the text for zeros shows it, with its thousands
        // grouped: 307200 becomes 307,200.
        const detail::Note note = detail::file_kind_note(row.kind, 307'200);
        EXPECT_EQ(note.kind, NoteKind::file_kind);
        EXPECT_EQ(note.text, row.note);
    }
}

TEST(Wording, ListsTheFirstTwentyNamesAndCountsTheRest) {
    const auto names = [](std::size_t count, const char* separator) {
        return listed_names(
            count, [](std::size_t k) { return "n" + std::to_string(k); }, separator);
    };
    std::string twenty = "n0";
    for (std::size_t k = 1; k < 20; ++k) {
        twenty += "; n" + std::to_string(k);
    }
    EXPECT_EQ(names(0, "; "), "");
    EXPECT_EQ(names(1, "; "), "n0");
    EXPECT_EQ(names(2, ", "), "n0, n1");
    EXPECT_EQ(names(20, "; "), twenty);
    // Twenty names, n0 to n19, fill the list without a tail. From 21 on, the tail follows one more
    // separator and counts what was left out: 1,020 - 20 gives 1,000.
    EXPECT_EQ(names(21, "; "), twenty + "; and 1 more");
    EXPECT_EQ(names(1'020, "; "), twenty + "; and 1,000 more");
}

}  // namespace
}  // namespace zip_repair
