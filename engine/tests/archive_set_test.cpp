#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive_input.h"
#include "copy_layout.h"
#include "zip_scan.h"
#include "archive_set.h"
#include "zip_builder.h"
#include "zip_repair.h"

namespace zip_repair {
namespace {

namespace fs = std::filesystem;
using zip_test::get_u16;
using zip_test::get_u32;
using zip_test::LocalFile;
using zip_test::read_bytes;
using zip_test::write_bytes;

// Five stored entries "a" to "e" of 331 bytes each, 1,655 in all. In parts
// of 500 bytes, "b" runs from the first part into the second, "d" from the
// second into the third and "e" from the third into the last.
std::string five_entries() {
    std::vector<LocalFile> files;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        files.emplace_back(name, std::string(300, name[0]));
    }
    return zip_test::local_entries(files);
}

constexpr std::size_t PART_SIZE = 500;

// The parts of bytes as zip -s writes them (t.z01 ... t.zip, the split
// marker first) or as a splitter does (t.zip.001 ...). Returns their names.
std::vector<std::string> write_parts(const fs::path& folder, const std::string& bytes,
                                     ArchiveSet::Kind kind) {
    const bool split = kind == ArchiveSet::Kind::split;
    const std::string stream = (split ? std::string("PK\x07\x08", 4) : "") + bytes;
    std::vector<std::string> names;
    const std::size_t count = (stream.size() + PART_SIZE - 1) / PART_SIZE;
    for (std::size_t k = 0; k < count; ++k) {
        std::string name = split ? (k + 1 == count ? "t.zip" : "t.z0" + std::to_string(k + 1))
                                 : "t.zip.00" + std::to_string(k + 1);
        write_bytes(folder / name, std::string_view(stream).substr(k * PART_SIZE, PART_SIZE));
        names.push_back(std::move(name));
    }
    return names;
}

// The names the copy's directory lists, each checked against the local
// header its offset points to.
std::vector<std::string> listed_names(const std::string& copy) {
    const std::size_t end = copy.size() - 22;
    EXPECT_EQ(copy.substr(end, 4), std::string("PK\x05\x06", 4));
    std::vector<std::string> names;
    std::size_t at = get_u32(copy, end + 16);
    for (std::size_t k = 0; k < get_u16(copy, end + 10); ++k) {
        const std::size_t length = get_u16(copy, at + 28);
        const std::string name = copy.substr(at + 46, length);
        const std::size_t local = get_u32(copy, at + 42);
        EXPECT_EQ(copy.substr(local, 4), std::string("PK\x03\x04", 4)) << name;
        EXPECT_EQ(copy.substr(local + 30, length), name);
        names.push_back(name);
        at += 46 + length + get_u16(copy, at + 30) + get_u16(copy, at + 32);
    }
    return names;
}

struct SetCase {
    const char* label;
    ArchiveSet::Kind kind;
    const char* removed;     // a part deleted, or ""
    const char* cut;         // a part cut to 200 bytes, or ""
    const char* given;       // the part the repair is given
    std::vector<std::string> listed;
    std::vector<std::string> missing;
    std::vector<std::string> part_notes;  // after the summary, in order
};

std::ostream& operator<<(std::ostream& out, const SetCase& row) { return out << row.label; }

class SetRepairTest : public ::testing::TestWithParam<SetCase> {};

const std::string JOINED = "Joined 4 parts into one archive.";
const std::string LEFT_OUT_B =
    "Left out 1 file(s) whose data runs into a missing or cut-off part: b.";

TEST_P(SetRepairTest, RepairsThePartsPresentIntoOneArchive) {
    const SetCase& row = GetParam();
    zip_test::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directory(in);
    const std::vector<std::string> names = write_parts(in, five_entries(), row.kind);
    if (*row.removed) {
        fs::remove(in / row.removed);
    }
    if (*row.cut) {
        fs::resize_file(in / row.cut, 200);
    }
    std::string joined;
    std::vector<fs::path> present;
    for (const std::string& name : names) {
        if (fs::exists(in / name)) {
            present.push_back(in / name);
            joined += read_bytes(in / name);
        }
    }
    // Without the split marker, the first local header gets an empty 4-byte
    // extra block instead, so that every byte after it keeps its offset in
    // its part.
    if (row.kind == ArchiveSet::Kind::split && present.front().filename() == "t.z01") {
        const std::size_t extra_length = get_u16(joined, 4 + 28);
        const std::size_t header_end = 4 + 30 + get_u16(joined, 4 + 26) + extra_length;
        std::string header = joined.substr(4, header_end - 4);
        header[28] = static_cast<char>(extra_length + 4);
        joined = header + std::string(4, '\0') + joined.substr(header_end);
    }

    std::vector<std::string> lines;
    const BatchResult results =
        batch_repair({in / row.given}, dir / "out", {}, {},
                     [&](const std::string& line) { lines.push_back(line); });
    ASSERT_EQ(results.size(), 1u);
    const RepairResult& result = *results.front().second.result;
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.output_path, dir / "out" / "t.zip");
    EXPECT_EQ(result.parts, present);
    EXPECT_EQ(result.missing_parts, row.missing);
    EXPECT_EQ(result.cut_parts, *row.cut ? std::vector<std::string>{row.cut}
                                         : std::vector<std::string>{});
    EXPECT_EQ(result.verdict,
              row.missing.empty() && !*row.cut ? Verdict::repaired : Verdict::parts_missing);
    const std::vector<std::string> notes(result.notes.begin() + 1, result.notes.end());
    EXPECT_EQ(notes, row.part_notes);
    // The notes on the parts are logged too, before the scan's line.
    EXPECT_EQ(lines.at(1), row.part_notes.front());

    const std::string copy = read_bytes(dir / "out" / "t.zip");
    EXPECT_EQ(copy.substr(0, joined.size()), joined);
    EXPECT_EQ(listed_names(copy), row.listed);
    EXPECT_EQ(result.entries_found, row.listed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, SetRepairTest,
    ::testing::Values(
        SetCase{"split_whole", ArchiveSet::Kind::split, "", "", "t.z02",
                {"a", "b", "c", "d", "e"}, {}, {JOINED}},
        SetCase{"sliced_whole", ArchiveSet::Kind::sliced, "", "", "t.zip.004",
                {"a", "b", "c", "d", "e"}, {}, {JOINED}},
        // "b" runs into the gap and is left out; the scan goes on after it.
        SetCase{"split_middle_missing", ArchiveSet::Kind::split, "t.z02", "", "t.zip",
                {"a", "e"}, {"t.z02"},
                {"Missing 1 part(s) of the set: t.z02; what they held cannot be recovered.",
                 LEFT_OUT_B}},
        SetCase{"sliced_middle_missing", ArchiveSet::Kind::sliced, "t.zip.002", "", "t.zip.001",
                {"a", "e"}, {"t.zip.002"},
                {"Missing 1 part(s) of the set: t.zip.002; what they held cannot be recovered.",
                 LEFT_OUT_B}},
        // "e" runs into the end of the parts present: today's cut-off entry.
        SetCase{"split_directory_part_missing", ArchiveSet::Kind::split, "t.zip", "", "t.z01",
                {"a", "b", "c", "d", "e"}, {"t.zip"},
                {"Missing 1 part(s) of the set: t.zip; what they held cannot be recovered."}},
        SetCase{"split_first_missing", ArchiveSet::Kind::split, "t.z01", "", "t.z03",
                {"c", "d", "e"}, {"t.z01"},
                {"Missing 1 part(s) of the set: t.z01; what they held cannot be recovered."}},
        SetCase{"sliced_first_missing", ArchiveSet::Kind::sliced, "t.zip.001", "", "t.zip.002",
                {"c", "d", "e"}, {"t.zip.001"},
                {"Missing 1 part(s) of the set: t.zip.001; what they held cannot be recovered."}},
        // The second part keeps "b"'s end; "c" runs past the cut.
        SetCase{"sliced_part_cut", ArchiveSet::Kind::sliced, "", "t.zip.002", "t.zip.003",
                {"a", "b", "e"}, {},
                {JOINED,
                 "Part t.zip.002 is shorter than the others (200 of 500 bytes); the rest of it "
                 "is missing.",
                 "Left out 1 file(s) whose data runs into a missing or cut-off part: c."}},
        SetCase{"split_part_cut", ArchiveSet::Kind::split, "", "t.z02", "t.z01",
                {"a", "b", "e"}, {},
                {JOINED,
                 "Part t.z02 is shorter than the others (200 of 500 bytes); the rest of it is "
                 "missing.",
                 "Left out 1 file(s) whose data runs into a missing or cut-off part: c."}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(SetRepair, EveryEntryIntoAGapLeavesNothingToRepair) {
    zip_test::TempDir dir;
    const std::string entry = zip_test::local_entry(LocalFile("big", std::string(900, 'x')));
    write_bytes(dir / "t.zip.001", entry.substr(0, 400));
    write_bytes(dir / "t.zip.003", std::string(400, 'y'));
    const RepairResult result = repair_zip(dir / "t.zip.003", dir / "out.zip");
    EXPECT_FALSE(result.repaired);
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
    EXPECT_EQ(result.nothing_found, zip_repair::NothingFound::only_into_gaps);
    EXPECT_EQ(result.notes,
              (std::vector<std::string>{
                  "Found local file header(s), but the data of every one runs into a missing or "
                  "cut-off part of the set, so none can be recovered.",
                  "Missing 1 part(s) of the set: t.zip.002; what they held cannot be recovered.",
                  "Left out 1 file(s) whose data runs into a missing or cut-off part: big."}));
}

// The scan's first find starts the copy; an entry left out for running into
// a gap must not, or a repair with nothing else would wait for a copy of
// the whole set only to throw it away.
TEST(SetRepair, TheCopyStartsForAnEntryTheCopyWillHold) {
    zip_test::TempDir dir;
    const std::string entry = zip_test::local_entry(LocalFile("big", std::string(900, 'x')));
    write_bytes(dir / "only.zip.001", entry.substr(0, 400));
    write_bytes(dir / "only.zip.003", std::string(400, 'y'));
    write_parts(dir.path(), five_entries(), ArchiveSet::Kind::sliced);
    fs::remove(dir / "t.zip.002");
    const struct {
        const char* part;
        bool breaks_taken_in;
        int calls;
    } rows[] = {{"only.zip.001", false, 0}, {"only.zip.001", true, 1}, {"t.zip.001", false, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.part) + (row.breaks_taken_in ? ", taken in" : ""));
        const detail::ArchiveInput input(dir / row.part);
        int calls = 0;
        detail::scan_stretches(input, input.breaks(), {false, false, row.breaks_taken_in},
                               [&] { ++calls; });
        EXPECT_EQ(calls, row.calls);
    }
}

TEST(SetRepair, SalvageRewritesAnEntryRunningIntoAGapFromTheBytesBeforeIt) {
    zip_test::TempDir dir;
    write_parts(dir.path(), five_entries(), ArchiveSet::Kind::split);
    fs::remove(dir / "t.z02");
    RepairOptions options;
    options.salvage_damaged = true;
    const RepairResult result = repair_zip(dir / "t.zip", dir / "out.zip", {}, options);
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.damaged_names, std::vector<std::string>{"b"});
    EXPECT_EQ(result.entries_salvaged, 1u);
    // Its data ends at the gap, not at the end of the file.
    for (const char* note :
         {"Rewrote 1 file(s) whose data runs into a missing or cut-off part from what could be "
          "read: b.",
          "Damaged data in 1 file(s): b (data runs into a missing part)."}) {
        EXPECT_NE(std::find(result.notes.begin(), result.notes.end(), note), result.notes.end())
            << note;
    }
    const std::string copy = read_bytes(dir / "out.zip");
    EXPECT_EQ(listed_names(copy), (std::vector<std::string>{"a", "b", "e"}));
    // "b"'s data starts at 362 in the stream; the first part ends at 496.
    const std::size_t directory = get_u32(copy, copy.size() - 22 + 16);
    const std::size_t b_record = directory + 46 + 1 + get_u16(copy, directory + 30);  // after a's
    EXPECT_EQ(get_u32(copy, b_record + 20), 134u);
    const std::size_t local = get_u32(copy, b_record + 42);
    const std::size_t data = local + 30 + 1 + get_u16(copy, local + 28);
    EXPECT_EQ(copy.substr(data, 134), std::string(134, 'b'));
}

TEST(SetRepair, AGivenPartTwiceIsRepairedOnceAndALonePartAsItself) {
    zip_test::TempDir dir;
    write_parts(dir.path(), five_entries(), ArchiveSet::Kind::split);
    const std::string lone = zip_test::local_entry(LocalFile("x", "lone"));
    write_bytes(dir / "lone.zip.001", lone);
    write_bytes(dir / "other.z01", lone);
    std::vector<std::string> lines;
    const BatchResult results = batch_repair(
        {dir / "t.z02", dir / "lone.zip.001", dir / "t.zip", dir / "other.z01"}, dir / "out", {},
        {}, [&](const std::string& line) { lines.push_back(line); });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].first, dir / "t.z02");
    EXPECT_EQ(results[1].second.result->output_path, dir / "out" / "lone.zip.001");
    EXPECT_TRUE(results[1].second.result->parts.empty());
    EXPECT_EQ(read_bytes(dir / "out" / "lone.zip.001").substr(0, lone.size()), lone);
    EXPECT_EQ(results[2].second.result->output_path, dir / "out" / "other.z01");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Skipping t.zip: a part of the set t.z02 was given before."),
              lines.end());
}

TEST(SetRepair, NoCopyReplacesAnyPartOfTheSet) {
    zip_test::TempDir dir;
    write_parts(dir.path(), five_entries(), ArchiveSet::Kind::split);
    const std::string last = read_bytes(dir / "t.zip");
    const BatchResult results = batch_repair({dir / "t.z01"}, dir.path());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second.result->output_path, dir / "t_repaired.zip");
    EXPECT_EQ(read_bytes(dir / "t.zip"), last);
}

// The copy's layout: the input's bytes as they are, whatever the entries;
// a split set's realigned by 4 bytes after its first header, which no
// entry but the first may start inside.
TEST(SetRepair, TheCopyIsRealignedOnlyForASplitSetsMarker) {
    zip_test::TempDir dir;
    write_parts(dir.path(), five_entries(), ArchiveSet::Kind::split);
    write_bytes(dir / "plain.zip", five_entries());
    const auto entries_at = [](std::initializer_list<std::uint64_t> offsets) {
        std::vector<detail::Entry> entries;
        for (const std::uint64_t offset : offsets) {
            entries.emplace_back().offset = offset;
        }
        return entries;
    };
    const detail::CopyLayout plain =
        detail::CopyLayout::for_input(detail::ArchiveInput(dir / "plain.zip"));
    EXPECT_EQ(plain.inserted(), 0u);
    EXPECT_TRUE(plain.holds(entries_at({0, 10, 1000})));
    EXPECT_EQ(plain.place(1000), 1000u);

    const detail::ArchiveInput set(dir / "t.z02");
    const detail::CopyLayout realigned = detail::CopyLayout::for_input(set);
    const std::uint64_t header_end = 30 + 1;  // "a", no extra field
    EXPECT_EQ(realigned.inserted(), 4u);
    EXPECT_EQ(realigned.place(header_end - 1), header_end - 1);
    EXPECT_EQ(realigned.place(header_end), header_end + 4);
    EXPECT_TRUE(realigned.holds(entries_at({0, header_end, 1000})));
    EXPECT_FALSE(realigned.holds(entries_at({0, 10})));
}

// A central directory record names its local header by a disk and an
// offset from that disk's start: a split set's part each, the marker
// counted in the first; one disk for byte slices. A part missing moves the
// parts after it up in the stream, and a byte it held has no place.
TEST(SetRepair, RecordsNameTheirPlaceInThePartsPresent) {
    zip_test::TempDir dir;
    for (const auto& [folder, kind] : {std::pair("split", ArchiveSet::Kind::split),
                                       std::pair("sliced", ArchiveSet::Kind::sliced)}) {
        fs::create_directory(dir / folder);
        write_parts(dir / folder, five_entries(), kind);
    }
    fs::remove(dir / "split" / "t.z02");
    fs::remove(dir / "sliced" / "t.zip.002");
    const detail::ArchiveInput split(dir / "split" / "t.zip");
    const detail::ArchiveInput sliced(dir / "sliced" / "t.zip.001");
    const struct {
        const detail::ArchiveInput& input;
        std::uint32_t disk;
        std::uint64_t offset;
        std::optional<std::uint64_t> place;
    } rows[] = {
        {split, 0, 4, 0},  // the first header, after the marker
        {split, 0, 2, std::nullopt},
        {split, 1, 10, std::nullopt},  // on the missing part
        {split, 2, 10, PART_SIZE - 4 + 10},
        {split, 3, 150, 2 * PART_SIZE - 4 + 150},
        {split, 3, PART_SIZE, std::nullopt},  // past the last part's end
        {sliced, 0, 10, 10},
        {sliced, 0, PART_SIZE + 10, std::nullopt},
        {sliced, 0, 2 * PART_SIZE + 10, PART_SIZE + 10},
        {sliced, 1, 10, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.disk) + ":" + std::to_string(row.offset));
        EXPECT_EQ(detail::stream_place(row.input.part_places(), row.disk, row.offset), row.place);
    }
}

// The sets a caller hands in are the ones used: nothing is looked for again.
TEST(SetRepair, TheBatchTakesTheSetsItIsGiven) {
    zip_test::TempDir dir;
    write_parts(dir.path(), five_entries(), ArchiveSet::Kind::split);
    const std::vector<fs::path> inputs{dir / "t.z01", dir / "t.zip"};
    const BatchResult given = batch_repair(inputs, find_archive_sets(inputs), dir / "out");
    ASSERT_EQ(given.size(), 1u);  // the second is a part of the first's set
    EXPECT_EQ(given[0].second.result->parts, find_archive_set(dir / "t.z01")->parts);
    // Told that t.zip is an archive of its own, the batch repairs it alone.
    const BatchResult alone = batch_repair({dir / "t.zip"}, {std::nullopt}, dir / "alone");
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(alone[0].second.result->parts.empty());
    EXPECT_THROW(batch_repair(inputs, {std::nullopt}, dir / "out"), std::invalid_argument);
}

// Parts missing just before the directory part leave no gap in the names;
// its end record's disk number tells.
TEST(SetRepair, TheDirectoryPartsEndRecordCountsThePartsBeforeIt) {
    zip_test::TempDir dir;
    write_parts(dir.path(), five_entries(), ArchiveSet::Kind::split);
    std::string end("PK\x05\x06", 4);
    zip_test::put_u16(end, 3);  // this is the fourth disk
    end.append(16, '\0');
    write_bytes(dir / "t.zip", read_bytes(dir / "t.zip") + end);
    fs::remove(dir / "t.z03");
    const std::optional<ArchiveSet> set = find_archive_set(dir / "t.z01");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->missing_parts, std::vector<std::string>{"t.z03"});
    EXPECT_EQ(set->numbers, (std::vector<std::size_t>{1, 2, 4}));
}

TEST(ArchiveSets, RecognisedByNameInAnyLetterCase) {
    zip_test::TempDir dir;
    for (const char* name : {"A.Z01", "A.Z03", "b.zip.001", "b.zip.003", "c.z99", "c.z100",
                             "plain.zip", "plain.zip.001x", "lone.z01", "movie.mkv.001",
                             "movie.mkv.002", "dated.zip.001", "dated.zip.20261221", "mixed.zip",
                             "mixed.Z02"}) {
        write_bytes(dir / name, "");
    }
    const std::optional<ArchiveSet> upper = find_archive_set(dir / "A.Z03");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->kind, ArchiveSet::Kind::split);
    EXPECT_EQ(upper->parts, (std::vector<fs::path>{dir / "A.Z01", dir / "A.Z03"}));
    EXPECT_EQ(upper->missing_parts, (std::vector<std::string>{"A.Z02", "A.ZIP"}));
    EXPECT_EQ(upper->output_name, "A.ZIP");

    const std::optional<ArchiveSet> sliced = find_archive_set(dir / "b.zip.003");
    ASSERT_TRUE(sliced);
    EXPECT_EQ(sliced->kind, ArchiveSet::Kind::sliced);
    EXPECT_EQ(sliced->missing_parts, std::vector<std::string>{"b.zip.002"});
    EXPECT_EQ(sliced->output_name, "b.zip");

    const std::optional<ArchiveSet> long_numbers = find_archive_set(dir / "c.z99");
    ASSERT_TRUE(long_numbers);
    EXPECT_EQ(long_numbers->parts, (std::vector<fs::path>{dir / "c.z99", dir / "c.z100"}));
    EXPECT_EQ(long_numbers->missing_parts.front(), "c.z01");
    EXPECT_EQ(long_numbers->missing_parts.back(), "c.zip");

    // Found from its STEM.zip as from any other part, whatever the letter
    // case of the parts' names.
    const std::optional<ArchiveSet> mixed = find_archive_set(dir / "mixed.zip");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->parts, (std::vector<fs::path>{dir / "mixed.Z02", dir / "mixed.zip"}));
    EXPECT_EQ(mixed->missing_parts, std::vector<std::string>{"mixed.Z01"});
    EXPECT_EQ(find_archive_set(dir / "mixed.Z02")->parts, mixed->parts);

    // A number no set's part can have is no sibling.
    for (const char* alone :
         {"plain.zip", "lone.z01", "movie.mkv.001", "missing.z01", "dated.zip.001"}) {
        EXPECT_FALSE(find_archive_set(dir / alone)) << alone;
    }
    // Each set once, by its first part present; a plain archive and a lone
    // part as themselves; no other names.
    EXPECT_EQ(list_archives(dir.path()),
              (std::vector<fs::path>{dir / "A.Z01", dir / "b.zip.001", dir / "c.z99",
                                     dir / "dated.zip.001", dir / "lone.z01",
                                     dir / "mixed.zip", dir / "plain.zip"}));
}

}  // namespace
}  // namespace zip_repair
