// What the names in a folder say about sets: the part a name stands for,
// and which names a user adding the folder means. Internal to the engine;
// the tests include it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zip_repair::detail {

// What a file's name says about it as a part of a set.
struct PartName {
    enum class Kind {
        none,        // no part: not an archive of this program
        split_last,  // STEM.zip (any letter case): a plain archive, or a split set's last part
        split_part,  // STEM.zNN
        slice,       // STEM.zip.NNN
    };
    Kind kind = Kind::none;
    std::u8string stem;
    std::u8string spelling;  // the name's ".zip", ".z" or ".zip." as written
    std::size_t number = 0;  // NN or NNN; 0 for STEM.zip
    std::size_t digits = 0;  // how many digits NN or NNN has
};
PartName parse_part_name(std::u8string_view name);

// Which of a folder's names a user adding the folder means, in code point
// order: every plain archive, ZIP-based document (.docx, .odt, .epub, .jar,
// ...) and lone part, and each set once, by its STEM.zip where it has one,
// else by its first part present.
std::vector<std::size_t> archives_among(const std::vector<std::u8string>& names);

}  // namespace zip_repair::detail
