// Archives that travel in several files, recognised from any one of them.
//
// Two kinds: a split archive (name.z01, name.z02, ..., name.zip, the last
// part holding the directory, the first starting with the split marker,
// APPNOTE 8.5), and byte slices of one plain archive (name.zip.001,
// name.zip.002, ...). repair_zip and batch_repair find a set themselves;
// this is for callers that show or list what they were given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zip_repair {

struct ArchiveSet {
    enum class Kind {
        split,   // STEM.zNN ... and STEM.zip last
        sliced,  // STEM.zip.NNN
    };
    Kind kind = Kind::split;
    // The parts present, in the set's order: a path beside the one the set
    // was found from, each.
    std::vector<std::filesystem::path> parts;
    // Each part's place in the set, from 1 (a split set's STEM.zip is the
    // last, count).
    std::vector<std::size_t> numbers;
    // The parts the set has, present or not, as the names tell and, for a
    // split set, its STEM.zip's end record where that can be read. A sliced
    // set's missing last parts cannot be told.
    std::size_t count = 0;
    // The names of the parts expected but not found, UTF-8, spelled in the
    // letter case of the parts present.
    std::vector<std::string> missing_parts;
    // STEM.zip: the name of the one archive the set is repaired into.
    std::filesystem::path output_name;
};

// The set that any_part belongs to: a file named STEM.zip or STEM.zNN (two
// or more digits; any letter case of the extension) with at least one
// sibling STEM.zNN in its folder, or STEM.zip.NNN (three or more digits)
// with at least one sibling STEM.zip.NNN. Nothing for every other file, a
// lone part included, and for a name its folder does not hold. The folder
// is listed once, for a plain STEM.zip too: one look at its names, where
// asking for each possible part by name would cost a hundred failed look-ups.
// Throws ZipRepairError when the folder cannot be listed.
std::optional<ArchiveSet> find_archive_set(const std::filesystem::path& any_part);

// find_archive_set of each path, in order, each folder listed once: for many
// paths at a time, such as a folder's archives.
std::vector<std::optional<ArchiveSet>> find_archive_sets(
    const std::vector<std::filesystem::path>& paths);

}  // namespace zip_repair
