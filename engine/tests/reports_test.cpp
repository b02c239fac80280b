// What a run tells beside the copy: a report per local header, the dry run,
// progress inside an archive, and what a file without ZIP records is.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "wording.h"
#include "zip_builder.h"
#include "zip_records.h"
#include "zip_repair.h"

namespace {

namespace fs = std::filesystem;
using zip_repair::EntryReport;
using zip_repair::EntryState;
using zip_repair::FileKind;
using zip_repair::NoteKind;
using zip_repair::RepairOptions;
using zip_repair::RepairResult;
using zip_repair::Verdict;
using zip_repair::detail::NothingFound;
using zip_test::local_entry;
using zip_test::TempDir;
using zip_test::write_bytes;
using Form = zip_test::DescriptorForm;

// Runs repair_zip and inspect_zip over small archives built in memory and compares what they
// report with hand-written text. The archives go through one fixture that writes them to a
// temporary folder, and lines_of turns each report into a single string, so an expected report is
// a line of text with its offset put in by at(). The same inputs are given to the dry run and to
// the real repair, because the two must agree in notes, counts, lines and reports. The later tests
// record progress calls and check that they rise to a total known from the file's size, then feed
// in files without any ZIP header and compare the kind they are told to be.
constexpr std::uint16_t DESCRIPTOR = zip_repair::detail::DATA_DESCRIPTOR_FLAG;
// Set on an entry whose data is not really encrypted: the flag alone is what makes the check pass
// it over.
constexpr std::uint16_t ENCRYPTED = zip_repair::detail::ENCRYPTED_FLAG;

// One line per report, every field in it, so a mismatch shows whole.
std::vector<std::string> lines_of(const std::vector<EntryReport>& reports) {
    std::vector<std::string> lines;
    for (const EntryReport& r : reports) {
        // Gives for example "a.txt @0 37/37 m0 not_checked": compressed size before uncompressed,
        // then the method, and the reason after a colon only where there is one.
        lines.push_back(
            r.name + " @" + std::to_string(r.header_offset) + " " +
            std::to_string(r.compressed_size) + "/" + std::to_string(r.uncompressed_size) + " m" +
            std::to_string(r.method) + (r.encrypted ? " encrypted" : "") +
            (r.from_descriptor ? " descriptor" : "") + " " + zip_repair::entry_state_name(r.state) +
            (r.reason.empty() ? "" : ": " + r.reason));
    }
    return lines;
}

// The blanks on both sides belong to the format of lines_of, so a name goes directly before this
// and the sizes directly after it.
std::string at(std::size_t offset) { return " @" + std::to_string(offset) + " "; }

class Reports : public testing::Test {
protected:
    // Each call overwrites the same in.zip, so a path returned earlier in a test then leads to the
    // newer bytes.
    fs::path input(const std::string& bytes) {
        write_bytes(dir / "in.zip", bytes);
        return dir / "in.zip";
    }

    // The framework builds a new fixture for each test, so no test sees the files of another.
    TempDir dir;
};

struct ReportCase {
    const char* label;
    std::string bytes;
    RepairOptions options;
    std::vector<std::string> reports;
};

std::vector<ReportCase> report_cases() {
    // A header inside a's data is jumped over with it; the broken one at the
    // end (its name runs past the end) is no header either.
    const std::string a = local_entry({"a.txt", local_entry({"hidden", "h"})});
    // The flag is set but the header still holds the sizes, 5/5, and no descriptor follows the
    // data. That is why the report can give sizes for an entry that is left out.
    const std::string b = local_entry({"b.txt", "bravo", DESCRIPTOR});
    const std::string c = local_entry({"c.txt", "charlie"});
    std::string broken = local_entry({"n", ""});
    // Offset 26 is the low byte of the name's length. It now says 64, while only the one byte "n"
    // follows the 30 bytes of the header.
    broken[26] = '\x40';
    const std::string plain = a + b + c + broken;

    const std::string s = zip_test::streamed("s.txt", "streamed", Form::signed32);
    std::string damaged = local_entry({"d.txt", "delta"});
    // Flips one bit, "delta" to "deltA", while the header keeps the old CRC-32. A single flipped
    // bit is damage that salvage can put right exactly, which the third row relies on.
    damaged.back() ^= 0x20;
    const std::string e = local_entry({"e.bin", "secret", ENCRYPTED});
    std::string cut = zip_test::streamed("cut.txt", "cut off here", Form::unsigned32);
    // Takes off the whole descriptor, three 32-bit fields without a signature, and leaves the 12
    // bytes of data complete. The entry must come last in its input, since its reason says that
    // the file ends first.
    cut.resize(cut.size() - 12);
    const std::string checked = a + s + damaged + e + cut;

    // Sizes of a left-out header through its ZIP64 field, and a name in
    // code page 437.
    const std::string field =
        std::string("\x01\x00\x10\x00", 4) + zip_test::u64_le(7) + zip_test::u64_le(3);
    // The ZIP64 field holds the uncompressed size first, 7, then the compressed one, 3, while a
    // report prints them the other way round: 3/7. The name's byte 0x81 is a u with diaeresis in
    // code page 437, and the report has it as UTF-8.
    std::string wide = local_entry({"\x81.txt", "abc", DESCRIPTOR, field});
    // Fills both 32-bit sizes, at 18 and 22, with the marker that sends a reader to the ZIP64
    // field.
    wide.replace(18, 8, 8, '\xff');

    // Where c starts: 72 bytes of a and 40 of b, so 112.
    const std::size_t ab = a.size() + b.size();
    const std::size_t as = a.size() + s.size();
    // The options go by position: use descriptors, check the data, salvage. Without salvage the
    // cut entry is 0/0, as its streamed header holds no sizes; with it the data runs to the end of
    // the file, giving 12/0, and the uncompressed size stays unknown at 0.
    return {
        {"placed and left out in file order",
         plain,
         {},
         {"a.txt" + at(0) + "37/37 m0 not_checked",
          "b.txt" + at(a.size()) + "5/5 m0 left_out: sizes in a data descriptor",
          "c.txt" + at(ab) + "7/7 m0 not_checked"}},
        {"the check's states, descriptors found and missing",
         checked,
         {true, true},
         {"a.txt" + at(0) + "37/37 m0 intact", "s.txt" + at(a.size()) + "8/8 m0 descriptor intact",
          "d.txt" + at(as) + "5/5 m0 damaged: CRC-32 mismatch",
          "e.bin" + at(as + damaged.size()) + "6/6 m0 encrypted unchecked",
          "cut.txt" + at(as + damaged.size() + e.size()) +
              "0/0 m0 left_out: data descriptor missing: the file ends first"}},
        {"salvage: rewritten, and kept without its descriptor",
         damaged + cut,
         {true, true, true},
         {"d.txt" + at(0) + "5/5 m0 corrected: CRC-32 mismatch: corrected exactly",
          "cut.txt" + at(damaged.size()) +
              "12/0 m0 salvaged: its data descriptor is missing: 12 byte(s) recovered"}},
        {"ZIP64 sizes of a left-out header",
         wide,
         {},
         {"\u00fc.txt" + at(0) + "3/7 m0 left_out: sizes in a data descriptor"}},
        {"nothing placed",
         b + b,
         {},
         {"b.txt" + at(0) + "5/5 m0 left_out: sizes in a data descriptor",
          "b.txt" + at(b.size()) + "5/5 m0 left_out: sizes in a data descriptor"}},
    };
}

TEST_F(Reports, TellEveryHeaderFoundInFileOrder) {
    for (const ReportCase& row : report_cases()) {
        SCOPED_TRACE(row.label);
        const fs::path in = input(row.bytes);
        // The repair and the dry run below must give the same reports, also in the row where no
        // entry can be placed.
        EXPECT_EQ(lines_of(zip_repair::repair_zip(in, dir / "out.zip", {}, row.options).entries),
                  row.reports);
        const RepairResult with = zip_repair::inspect_zip(in, {}, row.options);
        EXPECT_EQ(lines_of(with.entries), row.reports);
        // Left out where not asked for, and nothing else changes.
        RepairOptions omitted = row.options;
        omitted.omit_entry_reports = true;
        const RepairResult without = zip_repair::inspect_zip(in, {}, omitted);
        EXPECT_TRUE(without.entries.empty());
        EXPECT_EQ(without.notes, with.notes);
        EXPECT_EQ(without.verdict, with.verdict);
        EXPECT_EQ(without.entries_found, with.entries_found);
        EXPECT_EQ(without.damaged_names, with.damaged_names);
        EXPECT_EQ(without.entries_salvaged, with.entries_salvaged);
    }
    // Many entries' reports are made beside the directory: the same ones.
    std::vector<zip_test::LocalFile> files;
    std::vector<std::string> expected;
    std::size_t offset = 0;
    for (int k = 0; k < 5000; ++k) {
        files.emplace_back(std::to_string(k), "x");
        expected.push_back(files.back().name + at(offset) + "1/1 m0 not_checked");
        // A header of 30 bytes, the name and one byte of data. Names grow with k, so entry 10
        // starts at 320 and entry 11 at 353.
        offset += 30 + files.back().name.size() + 1;
    }
    EXPECT_EQ(lines_of(zip_repair::inspect_zip(input(zip_test::local_entries(files))).entries),
              expected);
}

// Of a set read without its middle part: b runs into the gap, d's header
// was in it, and e follows d's data at 1,000 in the files, 824 in the stream.
TEST_F(Reports, AnEntryRunningIntoAMissingPartIsLeftOut) {
    std::string bytes;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        // Each entry takes 30 + 1 + 300 = 331 bytes, so the headers stand at 0, 331, 662, 993 and
        // 1,324. Data made of one letter cannot look like a header.
        bytes += local_entry({name, std::string(300, name[0])});
    }
    write_bytes(dir / "t.zip.001", bytes.substr(0, 500));
    // Bytes 500 to 999 are missing, and with them c's header and the start of d's. This part
    // begins with what is left of d, so e lies at 500 + 324 = 824 when the two parts are read as
    // one stream.
    write_bytes(dir / "t.zip.003", bytes.substr(1000));
    const std::vector<std::string> reports = {
        "a" + at(0) + "300/300 m0 not_checked",
        "b" + at(331) + "300/300 m0 left_out: data runs into a missing part",
        "e" + at(824) + "300/300 m0 not_checked"};
    // The third part is the one named, yet a and b are reported from the first: the set is put
    // together from the files beside it.
    EXPECT_EQ(lines_of(zip_repair::inspect_zip(dir / "t.zip.003").entries), reports);
}

TEST_F(Reports, DryRunWritesNothingAndSaysWhatTheRepairDoes) {
    std::string damaged = local_entry({"d.txt", "delta"});
    damaged.back() ^= 0x20;
    // Inputs with something to place, with nothing to place, and with no ZIP record at all, so the
    // agreement is also tested where no copy is made.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"repairable", local_entry({"a", "1"}) + local_entry({"b", "2", DESCRIPTOR}) + damaged},
        {"only streamed", local_entry({"b", "2", DESCRIPTOR})},
        {"no archive", "<html><body>Not found</body></html>"},
    };
    for (const auto& [label, bytes] : inputs) {
        for (const RepairOptions& options : {RepairOptions{}, RepairOptions{true, true}}) {
            SCOPED_TRACE(label + (options.check_data ? " with the check" : ""));
            const fs::path in = input(bytes);
            // The folder does not exist yet, so a dry run that made even the folder would show up
            // in the listing below.
            const fs::path out = dir / "out" / "in.zip";
            std::vector<std::string> inspect_lines;
            const RepairResult inspected = zip_repair::inspect_zip(
                in, [&](const std::string& line) { inspect_lines.push_back(line); }, options);
            EXPECT_FALSE(inspected.output_path);
            std::vector<fs::path> files;
            for (const auto& item : fs::directory_iterator(dir.path())) {
                files.push_back(item.path());
            }
            EXPECT_EQ(files, std::vector<fs::path>{in}) << "a dry run creates nothing";

            std::vector<std::string> repair_lines;
            const RepairResult repaired = zip_repair::repair_zip(
                in, out, [&](const std::string& line) { repair_lines.push_back(line); }, options);
            EXPECT_EQ(inspected.repaired, repaired.repaired);
            // Not a fixed answer for each input: a copy must exist exactly where the result says
            // so.
            EXPECT_EQ(fs::exists(out), repaired.repaired);
            EXPECT_EQ(inspect_lines, repair_lines);
            EXPECT_EQ(inspected.notes, repaired.notes);
            EXPECT_EQ(inspected.entries_found, repaired.entries_found);
            EXPECT_EQ(inspected.entries_skipped, repaired.entries_skipped);
            EXPECT_EQ(inspected.entries_intact, repaired.entries_intact);
            EXPECT_EQ(inspected.damaged_names, repaired.damaged_names);
            EXPECT_EQ(lines_of(inspected.entries), lines_of(repaired.entries));
            // Without this the next round's listing would find the folder and blame the dry run
            // for it.
            fs::remove_all(dir / "out");
        }
    }
}

// Every call of one archive's progress, and whether two ever overlapped.
struct ProgressLog {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // Atomic because calls may come from different threads, and an overlap is what it has to
    // notice.
    std::atomic<bool> inside{false};
    bool overlapped = false;

    zip_repair::ArchiveProgressCallback callback() {
        // Captures this, so the log must outlive the run it is handed to.
        return [this](std::uint64_t done, std::uint64_t total) {
            // exchange returns the value from before: true means that another call had entered and
            // not yet left. Once an overlap is seen, it stays recorded.
            overlapped = overlapped || inside.exchange(true);
            calls.emplace_back(done, total);
            inside = false;
        };
    }
};

TEST_F(Reports, ProgressRisesToTheTotalOfItsShares) {
    // 12 entries of 1 MiB, so the check runs on several threads beside the
    // copy's own.
    std::string archive;
    for (int k = 0; k < 12; ++k) {
        archive +=
            local_entry({"f" + std::to_string(k), std::string(std::size_t{1} << 20, 'a' + k)});
    }
    const std::uint64_t n = archive.size();
    struct Row {
        const char* label;
        std::string bytes;
        bool dry_run;
        bool check;
        std::uint64_t shares;  // of the file's size: scan, copy, check
    };
    // The total is fixed by the options, not by what turns up: the file of x's has nothing to copy
    // or check, yet it still counts three shares. It is as long as the archive, so one n serves
    // all rows.
    const std::vector<Row> rows = {
        {"repair", archive, false, false, 2},
        {"repair and check", archive, false, true, 3},
        {"dry run", archive, true, false, 1},
        {"dry run and check", archive, true, true, 2},
        {"nothing to repair", std::string(n, 'x'), false, true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path in = input(row.bytes);
        ProgressLog log;
        const RepairOptions options{false, row.check};
        if (row.dry_run) {
            zip_repair::inspect_zip(in, {}, options, log.callback());
        } else {
            zip_repair::repair_zip(in, dir / "out.zip", {}, options, log.callback());
        }
        // For the first row 2 * 12,583,298 = 25,166,596, which allows 24 + 2 = 26 calls under the
        // limit below.
        const std::uint64_t total = row.shares * n;
        ASSERT_FALSE(log.calls.empty());
        EXPECT_FALSE(log.overlapped);
        // The last call must reach the total exactly, also where the work for some shares never
        // took place.
        EXPECT_EQ(log.calls.back(), std::make_pair(total, total));
        for (std::size_t k = 0; k < log.calls.size(); ++k) {
            EXPECT_EQ(log.calls[k].second, total);
            if (k > 0) {
                // Strictly greater, so a repeated value fails as well as a falling one.
                EXPECT_GT(log.calls[k].first, log.calls[k - 1].first) << "call " << k;
            }
        }
        // About once per MiB at most: each call but the last a MiB past the one before.
        EXPECT_LE(log.calls.size(), total / (std::uint64_t{1} << 20) + 2);
        EXPECT_GT(log.calls.size(), row.shares) << "progress during the work, not only at its end";
    }
}

TEST_F(Reports, FileWithoutHeadersIsToldByItsKind) {
    std::string tar(1024, '\0');
    tar.replace(0, 8, "file.txt");
    // The mark that tells a tar lies at offset 257, beyond the first 200 bytes that a later row
    // cuts out to get an unknown file. The explicit length keeps the zero byte at its end.
    tar.replace(257, 6, std::string("ustar\0", 6));
    std::string zeros_then_text(300 * 1024, '\0');  // past the first read, past one view
    // Only the last of 307,200 bytes differs from zero, so calling a file all zeros takes reading
    // it to its end.
    zeros_then_text.back() = 'x';
    const std::string lfs =
        "version https://git-lfs.github.com/v1\n"
        "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
        "size 12345\n";
    // Lengths are given where a literal holds zero bytes, which would otherwise end the string
    // early. The xz literal is split because the 7 after \xFD would be read as another hex digit
    // of the escape. A byte order mark and blanks may precede the markup, and an XML document
    // counts as a web page only if its root is html.
    const std::vector<std::pair<std::string, FileKind>> rows = {
        {"", FileKind::empty},
        {std::string(300 * 1024, '\0'), FileKind::zeros},
        {"\xEF\xBB\xBF\n  <!DOCTYPE html><html><head><title>404</title>", FileKind::html_page},
        {"<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">",
         FileKind::html_page},
        {"<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>", FileKind::xml_document},
        {lfs, FileKind::git_lfs_pointer},
        {std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8), FileKind::seven_zip},
        {std::string("Rar!\x1A\x07\x01\x00", 8), FileKind::rar},
        {std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), FileKind::gzip},
        {"BZh91AY&SY", FileKind::bzip2},
        {std::string("\xFD"
                     "7zXZ\x00\x00\x04",
                     8),
         FileKind::xz},
        {std::string("\x28\xB5\x2F\xFD\x04\x00", 6), FileKind::zstd},
        {tar, FileKind::tar},
        {std::string("MSCF\0\0\0\0\x2C\x01", 10), FileKind::cab},
        // Told apart from the above: nothing more is said of them.
        {"plain text, nothing else", FileKind::unknown},
        {zeros_then_text, FileKind::unknown},
        {"BZh0 is no block size", FileKind::unknown},
        {tar.substr(0, 200), FileKind::unknown},
    };
    for (const auto& [bytes, kind] : rows) {
        SCOPED_TRACE(bytes.substr(0, 20));
        const RepairResult result = zip_repair::inspect_zip(input(bytes));
        EXPECT_FALSE(result.repaired);
        EXPECT_EQ(result.verdict, Verdict::not_repaired);
        EXPECT_EQ(result.file_kind, kind);
        // The kind's note follows the summary; the words module makes it.
        std::vector<NoteKind> kinds{NoteKind::summary};
        std::vector<std::string> notes{
            zip_repair::detail::nothing_found_note(NothingFound::no_signature).text};
        // An unknown kind adds no second note, so the summary then stands alone.
        if (kind != FileKind::unknown) {
            kinds.push_back(NoteKind::file_kind);
            notes.push_back(zip_repair::detail::file_kind_note(kind, bytes.size()).text);
        }
        EXPECT_EQ(result.note_kinds, kinds);
        EXPECT_EQ(result.notes, notes);
    }
    // An archive of another kind with a ZIP inside is a ZIP to repair.
    const RepairResult inner =
        zip_repair::inspect_zip(input(std::string("\x1F\x8B\x08", 3) + local_entry({"a", "1"})));
    // A header was found here, so the gzip bytes in front of it set no kind and add no note.
    EXPECT_EQ(inner.file_kind, FileKind::unknown);
    EXPECT_EQ(inner.note_kinds, std::vector<NoteKind>{NoteKind::summary});
}

}  // namespace
