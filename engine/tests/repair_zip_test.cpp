/*
 * Checks repair_zip end to end: what it writes, what it reports, and what is left on disk when it
 * fails. Tests build archives in memory from local entries, save them in the fixture's temporary
 * folder, run the repair and read the copy back at fixed offsets of the ZIP records. The expected
 * copy is the unchanged input followed by a new central directory and end record, so positions in
 * it are counted from input.size() or back from the end. Many notes and log lines are compared as
 * whole text, so a change of wording in the engine must be matched here. The FIFO and file size
 * limit tests are compiled only outside Windows.
 */
#include "zip_repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zip_builder.h"
#include "zip_records.h"
#include "zip_scan.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;
using zip_repair::repair_zip;
using zip_repair::RepairResult;
using zip_repair::ZipRepairError;
using zip_test::get_u16;
using zip_test::get_u32;
using zip_test::local_entries;
using zip_test::local_entry;
using zip_test::LocalFile;
using zip_test::read_bytes;
using zip_test::TempDir;
using zip_test::write_bytes;

// The engine's own flag constant, used both to mark entries as streamed when building input and as
// the flags value expected in a written record.
constexpr std::uint16_t DESCRIPTOR = zip_repair::detail::DATA_DESCRIPTOR_FLAG;

// Compared whole against the result's notes, so punctuation and spacing count. The doubled
// backslashes are literal: the message shows the escape text, not the raw signature bytes.
const std::string M1 =
    "No local file headers (\"PK\\x03\\x04\") found anywhere in this file -- it may not be a ZIP "
    "file at all, or the actual file content, not just the index to it, is missing or "
    "unrecognizable.";
// Where the descriptor option would recover what was left out, the verdict names it.
const std::string DESCRIPTOR_OPTION =
    "tick 'Also recover files written with a data descriptor' (`-d` on the command line) to "
    "recover them.";
// Built from DESCRIPTOR_OPTION, so it must stay below it: globals in one source file are
// initialized in the order they are defined.
const std::string M2 =
    "Found local file header(s), but none with a usable recorded size -- they all use a trailing "
    "\"data descriptor\" instead (common for streamed/piped ZIP writers); " +
    DESCRIPTOR_OPTION;

// Sorted because directory_iterator gives names in no fixed order. It throws when the folder does
// not exist, so callers that may lack one test for it first.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Entries that differ only in name, the index in decimal ("0", "1", ...), with the other fields
// left at their defaults. This keeps archives with thousands of entries small.
std::vector<LocalFile> tiny_files(std::size_t count) {
    std::vector<LocalFile> files(count);
    for (std::size_t k = 0; k < count; ++k) {
        files[k].name = std::to_string(k);
    }
    return files;
}

// GoogleTest makes a new fixture for each test, so folder and log lines start fresh per test but
// are shared by repeated calls within one.
class RepairZip : public testing::Test {
protected:
    // Repairs bytes written to in.zip into out/out.zip, collecting log lines.
    RepairResult repair(const std::string& bytes, const zip_repair::RepairOptions& options = {}) {
        write_bytes(input_path(), bytes);
        // The log callback appends to lines and nothing here empties it, so a test that repairs
        // more than once has to clear lines itself.
        return repair_zip(
            input_path(), output(), [this](const std::string& line) { lines.push_back(line); },
            options);
    }
    fs::path input_path() const { return dir / "in.zip"; }
    // The "out" folder is not made by the fixture. Its absence lets tests see whether a repair
    // created it, and tests that need an earlier copy there create it first.
    fs::path output() const { return dir / "out" / "out.zip"; }

    TempDir dir;
    std::vector<std::string> lines;
};

TEST_F(RepairZip, AppendsDirectoryAndEndRecordToTheInputBytes) {
    const std::string input = local_entry({"a.txt", "hi"});
    // 30 bytes of fixed local header, 5 of name and 2 of data.
    ASSERT_EQ(input.size(), 37u);
    const RepairResult result = repair(input);

    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.output_path, output());
    const std::string out = read_bytes(output());
    // The 37 input bytes, a central header of 46 + 5 for the name, and an end record of 22: 37 +
    // 51 + 22 = 110.
    ASSERT_EQ(out.size(), 110u);
    std::string expected = input;
    // The explicit lengths here and below are needed because the literals hold zero bytes, at
    // which a plain conversion from a C string would stop.
    expected += std::string("PK\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x00\x60\x21\x5A", 16);
    zip_test::put_u32(expected, zip_test::crc32_of("hi"));
    expected += std::string("\x02\x00\x00\x00\x02\x00\x00\x00\x05\x00\x00\x00", 12);
    expected += std::string(14, '\0');  // comment length .. local header offset 0
    expected += "a.txt";
    // One entry in both counts, a directory size of 0x33 = 51 (46 + 5) and a directory offset of
    // 0x25 = 37, the input's length.
    expected += std::string("PK\x05\x06\0\0\0\0\x01\x00\x01\x00\x33\0\0\0\x25\0\0\0\0\0", 22);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(read_bytes(input_path()), input) << "the input must stay as it was";
}

TEST_F(RepairZip, RecordsEveryEntryAfterTheOldBytes) {
    // An intact archive's own directory and end record stay in the copy; the
    // appended ones come last.
    const std::string locals = local_entries({{"one", "1"}, {"two", "22"}, {"three", "333"}});
    // The engine's own scan and builders make the intact archive, so this test is about where the
    // appended records go and what they count. Their exact bytes are pinned by the test above.
    const auto scan = zip_repair::detail::_find_local_entries(locals);
    const std::string old_directory = zip_repair::detail::_build_central_directory(scan.entries);
    const std::string input =
        locals + old_directory +
        zip_repair::detail::_build_end_record(3, old_directory.size(), locals.size());
    const RepairResult result = repair(input);

    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.entries_found, 3u);
    const std::string out = read_bytes(output());
    // The input is locals + directory + end record, and the last two are appended again. Twice the
    // input would count the locals twice, so they are taken off once.
    ASSERT_EQ(out.size(), input.size() * 2 - locals.size());
    EXPECT_EQ(out.substr(0, input.size()), input);
    const std::string end = out.substr(out.size() - 22);
    EXPECT_EQ(get_u16(end, 10), 3);
    EXPECT_EQ(get_u32(end, 12), old_directory.size());
    // The end record has to point at the appended directory, which starts where the old bytes
    // stop, not at the old directory inside them.
    EXPECT_EQ(get_u32(end, 16), input.size());
    // The appended directory equals the old one byte for byte, because the local headers have not
    // moved and their recorded offsets still hold.
    EXPECT_EQ(out.substr(input.size(), old_directory.size()), old_directory);
}

// One input and all that the repair should report for it. The field why defaults to none, so rows
// that expect a copy leave it out.
struct OutcomeCase {
    const char* label;
    std::string bytes;
    bool repaired;
    std::size_t found;
    std::size_t skipped;
    std::vector<std::string> notes;
    std::vector<std::string> lines;
    zip_repair::NothingFound why = zip_repair::NothingFound::none;
};

std::vector<OutcomeCase> outcome_cases() {
    const std::string sig(zip_repair::detail::LOCAL_SIG);
    const std::string no_complete_header =
        "Found the local file header signature (\"PK\\x03\\x04\"), but no complete local file "
        "header -- the file ends inside every header found, so there is nothing whose size and "
        "name can be read.";
    std::string long_name = local_entry({"n", ""});
    // Offset 26 is the low byte of the name length. Raising it from 1 to 64 in a 31-byte file
    // makes the name run past the end, so the header does not count as complete.
    long_name[26] = '\x40';
    using Why = zip_repair::NothingFound;
    // Usable and streamed entries alternate, so the scan has to carry on past a streamed header to
    // reach "c" and "e".
    const std::string three_and_two =
        local_entries({{"a", "1"}, {"b", "2", DESCRIPTOR}, {"c", "3"}, {"d", "4", DESCRIPTOR},
                       {"e", "5"}});
    return {
        {"empty file", "", false, 0, 0, {M1, "The file is empty: it holds no bytes at all."}, {},
         Why::no_signature},
        {"not an archive", "plain text, no signature", false, 0, 0, {M1}, {}, Why::no_signature},
        {"only descriptor headers",
         local_entries({{"a", "1", DESCRIPTOR}, {"b", "2", DESCRIPTOR}}), false, 0, 2, {M2}, {},
         Why::only_descriptors},
        {"signature only near the end", "data" + sig + "short", false, 0, 0,
         {no_complete_header}, {}, Why::no_complete_header},
        {"name runs past the end", long_name, false, 0, 0, {no_complete_header}, {},
         Why::no_complete_header},
        {"three usable", local_entries({{"a", "1"}, {"b", "2"}, {"c", "3"}}), true, 3, 0,
         {"Rebuilt the central directory from 3 file(s) found in the archive."},
         {"Found 3 recoverable file(s)."}},
        {"three usable, two skipped", three_and_two, true, 3, 2,
         {"Rebuilt the central directory from 3 file(s) found in the archive; 2 more use a data "
          "descriptor: " +
              DESCRIPTOR_OPTION,
          "2 additional file(s) used a \"data descriptor\" and couldn't be included -- their "
          "size couldn't be determined directly from their own header."},
         {"Found 3 recoverable file(s), skipped 2 using a data descriptor this technique can't "
          "handle."}},
        {"counts grouped", local_entries(tiny_files(1234)), true, 1234, 0,
         {"Rebuilt the central directory from 1,234 file(s) found in the archive."},
         {"Found 1,234 recoverable file(s)."}},
    };
}

TEST_F(RepairZip, GivesOneOfThreeOutcomes) {
    for (const OutcomeCase& row : outcome_cases()) {
        SCOPED_TRACE(row.label);
        lines.clear();
        // Takes away the copy and folder of an earlier row. Otherwise the checks below could find
        // leftovers and not what this row did, whatever order the rows are in.
        fs::remove_all(output().parent_path());
        const RepairResult result = repair(row.bytes);
        EXPECT_EQ(result.repaired, row.repaired);
        EXPECT_EQ(result.entries_found, row.found);
        EXPECT_EQ(result.entries_skipped, row.skipped);
        EXPECT_EQ(result.nothing_found, row.why);
        EXPECT_EQ(result.notes, row.notes);
        EXPECT_EQ(lines, row.lines);
        // A copy is reported exactly when one was made: output_path is set and the file exists for
        // repaired rows, and neither holds for the others.
        EXPECT_EQ(result.output_path.has_value(), row.repaired);
        EXPECT_EQ(fs::exists(output()), row.repaired);
        if (!row.repaired) {
            EXPECT_FALSE(fs::exists(output().parent_path())) << "nothing may be created";
        }
    }
}

TEST_F(RepairZip, ReplacesAnExistingOutputAndCreatesMissingFolders) {
    const std::string input = local_entries({{"a", "1"}});
    write_bytes(input_path(), input);
    // None of x, y and z exists yet, so the first repair has to create the whole chain. The second
    // finds both the folders and a file in place.
    const fs::path nested = dir / "x" / "y" / "z" / "copy.zip";
    ASSERT_TRUE(repair_zip(input_path(), nested).repaired);
    EXPECT_EQ(read_bytes(nested).substr(0, input.size()), input);

    write_bytes(nested, "an older, longer file that is to be replaced whole by the copy");
    ASSERT_TRUE(repair_zip(input_path(), nested).repaired);
    // An exact size shows that nothing of the old file remains: the input, one central header with
    // its 1-byte name, and the end record.
    EXPECT_EQ(read_bytes(nested).size(), input.size() + 46 + 1 + 22);
    // A temporary file left beside the copy would show up as a second name.
    EXPECT_EQ(files_in(nested.parent_path()), std::vector<std::string>{"copy.zip"});
}

// Errors leave no file behind, and an earlier copy at the output path as it was.
TEST_F(RepairZip, FailuresLeaveNothingBehind) {
    const std::string good = local_entries({{"a", "1"}});
    const std::string earlier = "earlier copy";
    struct Row {
        const char* label;
        std::string input;      // written to in.zip unless empty
        fs::path output;
        bool keep_earlier;      // an earlier file sits at output
    };
    // Two obstacles for the rows below: a file where a folder is needed, and a folder where the
    // copy should go. The folder has content so that the last check can tell it was left alone.
    write_bytes(dir / "plain-file", "x");
    fs::create_directories(dir / "existing-folder" / "inside");
    // Sizes of 0xFFFFFFFF without a ZIP64 field of its own stand as sizes, so
    // the directory needs one, and a full extra field leaves it no room.
    // One well-formed block filling the field.
    std::string full_extra(65535, 'x');
    // A block header, little-endian: an id and the length 0xFFFB = 65531, which with its own 4
    // bytes fills the 65535 an extra field can hold.
    full_extra.replace(0, 4, "\xfe\xca\xfb\xff", 4);
    std::string too_long_for_zip64 = local_entry({"a", "", 0, full_extra});
    // Offsets 18 to 25 hold the compressed and the uncompressed size, 4 bytes each. Both become
    // 0xFFFFFFFF.
    too_long_for_zip64.replace(18, 8, 8, '\xff');
    const std::vector<Row> rows = {
        {"missing input", "", dir / "o1" / "out.zip", true},
        {"output path is a folder", good, dir / "existing-folder", false},
        {"output folder's parent is a file", good, dir / "plain-file" / "sub" / "out.zip", false},
        {"extra field too long for a ZIP64 field", too_long_for_zip64, dir / "o2" / "out.zip",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row starts without an input, so an empty row.input really means a missing file and
        // not the one the previous row wrote.
        fs::remove(input_path());
        if (!row.input.empty()) {
            write_bytes(input_path(), row.input);
        }
        // Off for the rows whose output is a folder or lies beneath a plain file, where no earlier
        // copy could be written.
        if (row.keep_earlier) {
            fs::create_directories(row.output.parent_path());
            write_bytes(row.output, earlier);
        }
        // Taken after the input and any earlier copy are in place, so a difference later can only
        // come from the repair. The parent may not exist, as under plain-file, and then there is
        // nothing to list.
        const auto before = fs::exists(row.output.parent_path())
                                ? files_in(row.output.parent_path())
                                : std::vector<std::string>{};
        EXPECT_THROW(repair_zip(input_path(), row.output), ZipRepairError);
        if (row.keep_earlier) {
            EXPECT_EQ(read_bytes(row.output), earlier);
        }
        if (fs::is_directory(row.output.parent_path())) {
            EXPECT_EQ(files_in(row.output.parent_path()), before);
        }
    }
    EXPECT_EQ(files_in(dir / "existing-folder"), std::vector<std::string>{"inside"});
}

#ifndef _WIN32
// A FIFO named like an archive is refused at once rather than waited on.
TEST_F(RepairZip, RefusesAFifoWithoutWaitingForAWriter) {
    const fs::path fifo = dir / "pipe.zip";
    // Mode 0600 lets the owner read it, so the refusal comes from the kind of file and not from
    // missing permission.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        repair_zip(fifo, output());
        ADD_FAILURE() << "no error";
    } catch (const ZipRepairError& error) {
        EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos)
            << error.what();
    }
}
#endif

TEST_F(RepairZip, ErrorsNameTheFileAndTheReason) {
    const fs::path missing = dir / "no such.zip";
    try {
        repair_zip(missing, output());
        FAIL() << "expected an error";
    } catch (const ZipRepairError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("cannot read"), std::string::npos) << text;
        // Searching for the closing quote, colon and space as well proves that the path is quoted
        // and that the reason follows it.
        const std::size_t reason = text.find("no such.zip\": ");
        ASSERT_NE(reason, std::string::npos) << text;
#ifdef _WIN32
        // Windows words the reason itself, in the user's language.
        EXPECT_GT(text.size(), reason + std::string_view("no such.zip\": ").size()) << text;
#else
        EXPECT_NE(text.find(std::make_error_code(std::errc::no_such_file_or_directory).message()),
                  std::string::npos)
            << text;
#endif
    }
    EXPECT_THROW(repair_zip(dir.path(), output()), ZipRepairError) << "a folder as input";
}

#ifndef _WIN32
// A write that fails halfway, for root too: the file size limit makes write()
// fail with EFBIG once the temporary file reaches it.
TEST_F(RepairZip, WriteFailingHalfwayKeepsTheEarlierCopy) {
    // Twice the limit set below, so the copy cannot be finished. The input and the earlier copy
    // are written before the limit is lowered, since it would apply to them too.
    const std::string input = local_entries({{"big", std::string(200000, 'b')}});
    write_bytes(input_path(), input);
    fs::create_directories(output().parent_path());
    write_bytes(output(), "earlier copy");

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets write() return the error that the
    // engine should turn into a ZipRepairError.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered. With the hard limit untouched, an ordinary user can raise it
    // again afterwards.
    limited.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // EXPECT and not ASSERT: a failed ASSERT would return at once and leave the limit and the
    // ignored signal in force for later tests.
    EXPECT_THROW(repair_zip(input_path(), output()), ZipRepairError);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(read_bytes(output()), "earlier copy");
    EXPECT_EQ(files_in(output().parent_path()), std::vector<std::string>{"out.zip"});
}
#endif

// Both options on: streamed entries join the directory with the values of
// their descriptors, and every entry's data is checked.
TEST_F(RepairZip, RecoversDescriptorEntriesAndChecksTheirData) {
    using zip_test::DescriptorForm;
    const std::string a = local_entry({"a.txt", "alpha"});
    const std::string b = zip_test::streamed("b.txt", "bravo bravo", DescriptorForm::signed32);
    std::string c = local_entry({"c.txt", "charlie"});
    // Turns the last data byte from 'e' into 'E'. The length stays the same, so the entry is still
    // found and only the CRC check can notice.
    c.back() ^= 0x20;  // its data no longer gives its CRC
    std::string d = zip_test::streamed("d.txt", "delta, cut off", DescriptorForm::signed32);
    // A descriptor with signature and 32-bit sizes takes 16 bytes: 4 each for signature, CRC and
    // the two sizes. d keeps its data and loses the whole descriptor.
    d.resize(d.size() - 16);
    const std::string input = a + b + c + d;

    // The first option recovers streamed entries, the second checks data. Of four entries, a, b
    // and c are found and d is left out; of the three, a and b are intact and c is damaged.
    const RepairResult result = repair(input, {true, true});
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.entries_found, 3u);
    EXPECT_EQ(result.entries_skipped, 1u);
    EXPECT_EQ(result.entries_from_descriptors, 1u);
    EXPECT_EQ(result.entries_intact, 2u);
    EXPECT_EQ(result.entries_unchecked, 0u);
    EXPECT_EQ(result.damaged_names, std::vector<std::string>{"c.txt"});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Found 3 recoverable file(s), 1 of them through a data descriptor, left "
                         "out 1 whose data descriptor is missing (the file ends first).",
                         "Checked 3 file(s): 2 intact, 1 damaged, 0 not checked."}));
    ASSERT_EQ(result.notes.size(), 4u);
    EXPECT_EQ(result.notes[0], "Rebuilt the central directory from 3 file(s) found in the archive.");
    EXPECT_EQ(result.notes[3], "Damaged data in 1 file(s): c.txt (CRC-32 mismatch).");

    // The streamed entry's record carries its descriptor's CRC and sizes.
    const std::string out = read_bytes(output());
    // Skips the first central header, 46 bytes plus the 5 of "a.txt", to reach the record for
    // b.txt.
    const std::size_t record = input.size() + 46 + 5;
    EXPECT_EQ(out.substr(record + 46, 5), "b.txt");
    EXPECT_EQ(get_u32(out, record + 16), zip_test::crc32_of("bravo bravo"));
    // Offset 20 is the compressed size, and "bravo bravo" is 11 bytes. Offset 42 below is the
    // local header's position, which is a.size() because b directly follows a.
    EXPECT_EQ(get_u32(out, record + 20), 11u);
    EXPECT_EQ(get_u32(out, record + 42), a.size());
    // The flag stays set in the directory, in agreement with the local header, though the sizes
    // are now known.
    EXPECT_EQ(get_u16(out, record + 8), DESCRIPTOR);
}

TEST_F(RepairZip, NamesTwentyDamagedFilesAndCountsTheRest) {
    std::string input;
    for (int k = 0; k < 23; ++k) {
        std::string entry = local_entry({std::string("f").append(std::to_string(k)), "data"});
        // Flips one bit of the last data byte, so the CRC no longer matches while the sizes still
        // do.
        entry.back() ^= 1;
        input += entry;
    }
    const RepairResult result = repair(input, {false, true});
    // The cap of twenty applies to the note alone; the result lists all 23 names.
    EXPECT_EQ(result.damaged_names.size(), 23u);
    const std::string& note = result.notes.back();
    // rfind with position 0 can only match at the start, so this tests how the note begins.
    EXPECT_EQ(note.rfind("Damaged data in 23 file(s): f0 (CRC-32 mismatch); f1 ", 0), 0u) << note;
    EXPECT_NE(note.find("; f19 (CRC-32 mismatch); and 3 more."), std::string::npos) << note;
    // Names run from f0 to f22. The first twenty end at f19, so f20 is the first that must be
    // missing, and f20 to f22 are the "3 more".
    EXPECT_EQ(note.find("f20"), std::string::npos) << note;
}

// With recovery on, a streamed header is left out only when the file ends
// before its descriptor, and the note says so.
TEST_F(RepairZip, OnlyCutOffStreamedEntriesGiveNoCopy) {
    std::string cut = zip_test::streamed("x", "some data", zip_test::DescriptorForm::signed32);
    // Takes 10 of the descriptor's 16 bytes, so a part of it remains. That must count as cut off,
    // just like one missing entirely.
    cut.resize(cut.size() - 10);
    const RepairResult result = repair(cut, {true, true});
    EXPECT_FALSE(result.repaired);
    EXPECT_EQ(result.entries_skipped, 1u);
    EXPECT_EQ(result.nothing_found, zip_repair::NothingFound::only_cut_off_descriptors);
    EXPECT_EQ(result.note_kinds, std::vector<zip_repair::NoteKind>{zip_repair::NoteKind::summary});
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_TRUE(lines.empty());
}

// More entries than an end record counts: a ZIP64 end record and locator
// carry the count.
TEST_F(RepairZip, RepairsMoreEntriesThanAPlainEndRecordCounts) {
    // Above 65535, the most a 16-bit entry count can hold.
    const std::string input = local_entries(tiny_files(70000));
    const RepairResult result = repair(input);
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.entries_found, 70000u);
    EXPECT_EQ(lines, std::vector<std::string>{"Found 70,000 recoverable file(s)."});
    EXPECT_EQ(result.notes[0],
              "Rebuilt the central directory from 70,000 file(s) found in the archive.");
    const std::string out = read_bytes(output());
    const std::size_t end = out.size() - 22;
    // 0xFFFF in the plain count sends a reader to the ZIP64 record for the real number.
    EXPECT_EQ(get_u16(out, end + 8), 0xFFFF);
    EXPECT_EQ(get_u32(out, end + 16), input.size()) << "the offset still fits";
    // Counting back from the end record: the locator takes 20 bytes and the ZIP64 end record the
    // 56 before it, hence 76.
    EXPECT_EQ(out.substr(end - 20, 4), "PK\x06\x07");
    EXPECT_EQ(out.substr(end - 76, 4), "PK\x06\x06");
    // The ZIP64 count at offset 24 is 8 bytes wide. Its low 4 bytes, which come first, are enough
    // for 70000.
    EXPECT_EQ(get_u32(out, end - 76 + 24), 70000u);
}

}  // namespace
