/*
 * Runs batch_repair and list_archives on real files in a temporary folder and checks the results
 * they return, what ends up on disk and which callbacks fired. The fixture writes small archives
 * whose data differs by path, so a copy can be traced back to its input. Recorder supplies the
 * progress, stop and log callbacks and keeps what they receive; it has to outlive the batch call,
 * because the callbacks point back to it. The parameterized suite repeats one same-folder scenario
 * over several spellings of the output folder, and the last test covers folder listing alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zip_builder.h"
#include "zip_repair.h"

namespace zip_repair {
namespace {

namespace fs = std::filesystem;
using zip_test::local_entry;
using zip_test::LocalFile;
using zip_test::read_bytes;
using zip_test::write_bytes;

using Progress = std::pair<std::size_t, std::size_t>;

// Copies the UTF-8 bytes one by one, because u8string() yields char8_t text that does not convert
// to std::string. path.string() would use the platform's narrow encoding instead, which on Windows
// need not be UTF-8, and comparisons with names and error texts could then fail.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// GoogleTest builds a new fixture object for each test, so each test has its own TempDir and can
// reuse names such as "in" and "out" without meeting files from another test.
class BatchRepairTest : public ::testing::Test {
protected:
    // Writes a one-entry archive whose data names the file, so copies can be
    // told apart.
    fs::path archive(const fs::path& relative) {
        // The relative path may contain folders, which must exist before the file can be written:
        // "x/a.zip" first makes "x". The same relative path is also the entry's data, so "x/a.zip"
        // and "y/a.zip" get different bytes although their base names match.
        const fs::path path = _dir / relative;
        fs::create_directories(path.parent_path());
        write_bytes(path, local_entry(LocalFile("inside.txt", utf8(relative))));
        return path;
    }

    const fs::path& root() const { return _dir.path(); }

private:
    zip_test::TempDir _dir;
};

// Records every callback so a test can check which ran, and in what order.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<Progress> progress;
    // Counts how often the flag was queried, which shows where in the run the batch looks at it.
    int stop_asked = 0;
    // The answer the flag gives. A test may set it before the run or change it from another
    // callback during the run.
    bool stop = false;

    // The lambda captures this, so the Recorder must stay alive and in place while the callback
    // can still be called. The same holds for the other two.
    ProgressCallback on_progress() {
        return [this](std::size_t done, std::size_t total) { progress.emplace_back(done, total); };
    }
    StopFlag on_stop() {
        // Reads stop at the moment of the call rather than when the callback is made, so a change
        // in mid-batch is seen at the next query.
        return [this] {
            ++stop_asked;
            return stop;
        };
    }
    LogCallback on_log() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST_F(BatchRepairTest, EmptyListCallsNoCallback) {
    Recorder recorder;
    const BatchResult results = batch_repair({}, root() / "out", recorder.on_progress(),
                                             recorder.on_stop(), recorder.on_log());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(recorder.stop_asked, 0);
    EXPECT_TRUE(recorder.progress.empty());
    EXPECT_TRUE(recorder.lines.empty());
    // With nothing to repair, the output folder is not created either.
    EXPECT_FALSE(fs::exists(root() / "out"));
}

TEST_F(BatchRepairTest, StopAlreadyRequestedOpensNoFile) {
    Recorder recorder;
    recorder.stop = true;
    // Neither input exists: opening one would throw.
    const std::vector<fs::path> inputs{root() / "missing1.zip", root() / "missing2.zip"};
    const BatchResult results = batch_repair(inputs, root() / "out", recorder.on_progress(),
                                             recorder.on_stop(), recorder.on_log());
    EXPECT_TRUE(results.empty());
    // One query is enough: the first yes ends the batch before the first input is touched.
    EXPECT_EQ(recorder.stop_asked, 1);
    EXPECT_TRUE(recorder.progress.empty());
    EXPECT_TRUE(recorder.lines.empty());
}

TEST_F(BatchRepairTest, RepairsEachIntoOutputFolderAndGoesOnAfterUnrepairable) {
    const fs::path good = archive("in/good.zip");
    const fs::path junk = root() / "in" / "junk.zip";
    write_bytes(junk, "no local header in here");
    const fs::path out = root() / "out";

    Recorder recorder;
    const BatchResult results =
        batch_repair({good, junk}, out, recorder.on_progress(), {}, recorder.on_log());

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, good);
    EXPECT_TRUE(results[0].second.result->repaired);
    EXPECT_EQ(results[0].second.result->output_path, out / "good.zip");
    EXPECT_EQ(results[1].first, junk);
    // An archive without anything to recover still has a result, with repaired false. That differs
    // from an archive that raises an error, which has an error text and no result.
    EXPECT_FALSE(results[1].second.result->repaired);
    EXPECT_FALSE(fs::exists(out / "junk.zip"));

    // The repaired copy starts with the input's bytes.
    const std::string input_bytes = read_bytes(good);
    // Only the leading bytes are compared, because a repaired copy may be longer than its input.
    EXPECT_EQ(read_bytes(out / "good.zip").substr(0, input_bytes.size()), input_bytes);

    // The batch's own line comes first, then the engine's line for the same
    // archive: the log is passed on to repair_zip.
    EXPECT_EQ(recorder.lines,
              (std::vector<std::string>{"Repairing good.zip...", "Found 1 recoverable file(s).",
                                        "Repairing junk.zip..."}));
    // The unrepairable archive counts as done too, so progress still reaches the total.
    EXPECT_EQ(recorder.progress, (std::vector<Progress>{{1, 2}, {2, 2}}));
}

TEST_F(BatchRepairTest, StopDuringAnArchiveTakesEffectAfterItsProgress) {
    const std::vector<std::string> names{"a.zip", "b.zip", "c.zip", "d.zip", "e.zip"};
    std::vector<fs::path> inputs;
    for (const std::string& name : names) {
        inputs.push_back(archive(fs::path("in") / name));
    }
    // Stop is requested while archive k (counted from 1) is being repaired;
    // for the last one there is no later archive to stop, and the flag is not
    // asked again after it.
    for (const std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
        SCOPED_TRACE("stop during archive " + std::to_string(k));
        // A separate output folder for each round keeps copies from an earlier round from
        // affecting the existence checks below.
        const fs::path out = root() / ("out" + std::to_string(k));
        Recorder recorder;
        // This is the line the batch logs as it starts archive k, so the flag flips after the
        // query for that archive has already been answered with no.
        const std::string trigger = "Repairing " + names[k - 1] + "...";
        const LogCallback log = [&recorder, &trigger](const std::string& line) {
            recorder.lines.push_back(line);
            if (line == trigger) {
                recorder.stop = true;
            }
        };
        const BatchResult results =
            batch_repair(inputs, out, recorder.on_progress(), recorder.on_stop(), log);

        // Must be an ASSERT: back() on an empty vector is undefined, so the test has to end here
        // if the count is wrong.
        ASSERT_EQ(results.size(), k);
        EXPECT_TRUE(results.back().second.result->repaired);
        // The flag is asked once before each archive. For k = 3 it answers no three times and yes
        // on the fourth query, giving 4; for k = 5 the list ends first, so the count stays at 5
        // rather than 6.
        EXPECT_EQ(static_cast<std::size_t>(recorder.stop_asked), std::min(k + 1, names.size()));
        ASSERT_EQ(recorder.progress.size(), k);
        EXPECT_EQ(recorder.progress.back(), Progress(k, 5));
        // The first k copies must exist and the rest must not: the archive in progress is
        // finished, and no later one is started.
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(fs::exists(out / names[i]), i < k) << names[i];
        }
    }
}

TEST_F(BatchRepairTest, SameBaseNameFromTwoFoldersLaterCopyWins) {
    const fs::path first = archive("x/a.zip");
    const fs::path second = archive("y/a.zip");
    const fs::path out = root() / "out";

    const BatchResult results = batch_repair({first, second}, out);

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, first);
    EXPECT_EQ(results[1].first, second);
    // Both results name the same path, so after the run the first result's path leads to the
    // second archive's copy.
    EXPECT_EQ(results[0].second.result->output_path, out / "a.zip");
    EXPECT_EQ(results[1].second.result->output_path, out / "a.zip");
    const std::string second_bytes = read_bytes(second);
    // The two inputs have equally long names and data, so size would not tell them apart; the
    // bytes show that the later copy replaced the earlier one.
    EXPECT_EQ(read_bytes(out / "a.zip").substr(0, second_bytes.size()), second_bytes);
}

// The output folder holds another archive of the batch under the same name:
// neither input may be replaced, whichever comes first, and no copy may land
// on a later input either.
TEST_F(BatchRepairTest, NeverReplacesAnotherInputOfTheBatch) {
    // For x.zip the plain name in "out" is taken by one input and x_repaired.zip by another, so
    // the search for a free name has to go on to x_repaired_repaired.zip. The third input starts
    // from x_repaired.zip, which is itself, and arrives at the same name.
    const fs::path in_out = archive("out/x.zip");
    const fs::path elsewhere = archive("in/x.zip");
    const fs::path taken = archive("out/x_repaired.zip");
    const std::string in_out_bytes = read_bytes(in_out);
    const std::string elsewhere_bytes = read_bytes(elsewhere);
    const std::string taken_bytes = read_bytes(taken);

    // The order matters: elsewhere goes first, when writing to out/x.zip or out/x_repaired.zip
    // would destroy an input that has not been read yet.
    const BatchResult results = batch_repair({elsewhere, in_out, taken}, root() / "out");

    EXPECT_EQ(read_bytes(in_out), in_out_bytes);
    EXPECT_EQ(read_bytes(elsewhere), elsewhere_bytes);
    EXPECT_EQ(read_bytes(taken), taken_bytes);
    ASSERT_EQ(results.size(), 3u);
    const fs::path out = root() / "out";
    EXPECT_EQ(results[0].second.result->output_path, out / "x_repaired_repaired.zip");
    EXPECT_EQ(results[1].second.result->output_path, out / "x_repaired_repaired.zip");
    EXPECT_EQ(results[2].second.result->output_path, out / "x_repaired_repaired.zip");
    // All three copies share one name and the last one written remains, so the content has to be
    // that of the third input.
    EXPECT_EQ(read_bytes(out / "x_repaired_repaired.zip").substr(0, taken_bytes.size()),
              taken_bytes);
}

TEST_F(BatchRepairTest, ArchiveThatRaisesAnErrorGetsItsTextAndTheBatchGoesOn) {
    const std::vector<fs::path> inputs{archive("in/a.zip"), root() / "in/gone.zip",
                                       archive("in/c.zip")};
    const fs::path out = root() / "out";
    Recorder recorder;

    const BatchResult results =
        batch_repair(inputs, out, recorder.on_progress(), {}, recorder.on_log());

    ASSERT_EQ(results.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(results[k].first, inputs[k]);
        // Exactly one side of an outcome is filled: the missing file at index 1 has an error text
        // and no result, the other two have a result and an empty error.
        EXPECT_EQ(results[k].second.result.has_value(), k != 1) << k;
        EXPECT_EQ(results[k].second.error.empty(), k != 1) << k;
    }
    EXPECT_EQ(results[0].second.result->output_path, out / "a.zip");
    EXPECT_EQ(results[2].second.result->output_path, out / "c.zip");
    EXPECT_NE(results[1].second.error.find("gone.zip"), std::string::npos)
        << results[1].second.error;
    // The failed archive is counted as well, so the steps run from 1 to 3 without a gap.
    EXPECT_EQ(recorder.progress, (std::vector<Progress>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_TRUE(fs::exists(out / "a.zip"));
    EXPECT_TRUE(fs::exists(out / "c.zip"));
}

// Each archive is reported as it ends, with its place, before its progress
// call; a set given twice is reported once.
TEST_F(BatchRepairTest, ReportsEachArchiveAsItEnds) {
    const std::vector<fs::path> inputs{archive("in/a.zip"), root() / "in/gone.zip",
                                       archive("in/c.zip")};
    std::vector<std::string> events;
    // This overload takes one optional set per input, in the same order; here all three are empty.
    const BatchResult results = batch_repair(
        inputs, std::vector<std::optional<ArchiveSet>>(3), root() / "out",
        [&](std::size_t done, std::size_t) { events.push_back("progress " + std::to_string(done)); },
        {}, {}, {}, {},
        [&](std::size_t index, const fs::path& input, const BatchOutcome& outcome) {
            // The index counts from 0 while progress counts finished archives from 1, so "done 0"
            // is followed by "progress 1".
            EXPECT_EQ(input, inputs[index]);
            events.push_back("done " + std::to_string(index) + (outcome.result ? " ok" : " error"));
        });
    EXPECT_EQ(events, (std::vector<std::string>{"done 0 ok", "progress 1", "done 1 error",
                                                "progress 2", "done 2 ok", "progress 3"}));
    EXPECT_EQ(results.size(), 3u);
}

TEST_F(BatchRepairTest, OutputFolderThatCannotBeMadeFailsBeforeAnyArchive) {
    const fs::path input = archive("in/a.zip");
    // A regular file stands where the folder should go, so neither that path nor one below it can
    // become a directory.
    write_bytes(root() / "file", "not a folder");
    for (const fs::path& out : {root() / "file", root() / "file" / "sub"}) {
        Recorder recorder;
        try {
            batch_repair({input}, out, recorder.on_progress(), recorder.on_stop(),
                         recorder.on_log());
            // Records a failure without leaving the loop, so the second path is still tried.
            ADD_FAILURE() << "no error for " << out;
        } catch (const ZipRepairError& error) {
            EXPECT_NE(std::string(error.what()).find(utf8(out)), std::string::npos)
                << error.what();
        }
        // The flag is asked once before the folder error is raised, yet no archive is announced
        // and no progress is reported.
        EXPECT_EQ(recorder.stop_asked, 1);
        EXPECT_TRUE(recorder.progress.empty());
        EXPECT_TRUE(recorder.lines.empty());
    }
}

// Output folder = the input's own folder, however it is spelled: the input
// stays as it was and the copy is saved beside it under another name.
struct SameFolderCase {
    // Serves both as the printed form of the case and as the last part of the test's name, so it
    // must be unique and use only letters, digits and underscores.
    const char* label;
    const char* input_name;
    // The suffix goes before the last extension only: "archive.tar.zip" becomes
    // "archive.tar_repaired.zip", and "noext", having none, becomes "noext_repaired".
    const char* repaired_name;
    // The input's folder spelled another way; empty when this platform or
    // machine cannot spell it so.
    fs::path (*spell)(const fs::path& folder);
};

// GoogleTest finds this overload by argument-dependent lookup; without it, a failing case would be
// printed as raw bytes.
void PrintTo(const SameFolderCase& row, std::ostream* out) { *out << row.label; }

class BatchRepairSameFolderTest : public BatchRepairTest,
                                  public ::testing::WithParamInterface<SameFolderCase> {};

TEST_P(BatchRepairSameFolderTest, WritesBesideTheInputAndLeavesItUnchanged) {
    const SameFolderCase& row = GetParam();
    const fs::path input = archive(fs::path("in") / row.input_name);
    // The input has to be written first, since some spellings look at the folder on disk or link
    // to it.
    const fs::path output_dir = row.spell(input.parent_path());
    if (output_dir.empty()) {
        GTEST_SKIP() << "this spelling is not available here";
    }
    const std::string before = read_bytes(input);
    Recorder recorder;

    const BatchResult results =
        batch_repair({input}, output_dir, recorder.on_progress(), {}, recorder.on_log());

    EXPECT_EQ(read_bytes(input), before);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, input);
    EXPECT_TRUE(results[0].second.result->repaired);
    // The reported path keeps the caller's spelling of the folder.
    EXPECT_EQ(results[0].second.result->output_path, output_dir / row.repaired_name);
    // Read through the input's own folder rather than output_dir, which proves that both spellings
    // lead to the same place.
    const std::string copy = read_bytes(input.parent_path() / row.repaired_name);
    EXPECT_GT(copy.size(), before.size());
    EXPECT_EQ(copy.substr(0, before.size()), before);
    // The user is told where the copy went, before the engine's own line.
    ASSERT_EQ(recorder.lines.size(), 3u);
    EXPECT_EQ(recorder.lines[0], std::string("Repairing ") + row.input_name + "...");
    EXPECT_NE(recorder.lines[1].find(row.repaired_name), std::string::npos);
    EXPECT_EQ(recorder.progress, (std::vector<Progress>{{1, 1}}));
}

// The spelling lambdas capture nothing, which is what lets them convert to the plain function
// pointer in SameFolderCase.
INSTANTIATE_TEST_SUITE_P(
    Spellings, BatchRepairSameFolderTest,
    ::testing::Values(SameFolderCase{"same_spelling", "damaged.zip", "damaged_repaired.zip",
                                     [](const fs::path& folder) { return folder; }},
                      SameFolderCase{"trailing_dot", "damaged.zip", "damaged_repaired.zip",
                                     [](const fs::path& folder) { return folder / "."; }},
                      SameFolderCase{
                          "through_the_parent", "archive.tar.zip", "archive.tar_repaired.zip",
                          [](const fs::path& folder) { return folder / ".." / folder.filename(); }},
                      SameFolderCase{"other_letter_case", "damaged.zip", "damaged_repaired.zip",
                                     [](const fs::path& folder) {
                                         // The folder is "in"; only a case-insensitive file
                                         // system finds it as "IN".
                                         const fs::path upper = folder.parent_path() / "IN";
                                         // With an error code, is_directory returns false on
                                         // failure instead of throwing, so the case is skipped.
                                         std::error_code error;
                                         return fs::is_directory(upper, error) ? upper : fs::path();
                                     }},
                      SameFolderCase{"relative_to_working_directory", "noext", "noext_repaired",
                                     [](const fs::path& folder) {
                                         std::error_code error;
                                         // Empty when the folder is on another drive.
                                         return fs::relative(folder, fs::current_path(), error);
                                     }},
                      SameFolderCase{"link_to_the_folder", "damaged.zip", "damaged_repaired.zip",
                                     [](const fs::path& folder) {
                                         fs::path link = folder;
                                         // += appends to the name without a separator, so the link
                                         // becomes "in_link" beside the folder; / would have
                                         // placed it inside "in".
                                         link += "_link";
                                         std::error_code error;
                                         // Creating links may need rights that Windows users lack.
                                         fs::create_directory_symlink(folder, link, error);
                                         return error ? fs::path() : link;
                                     }}),
    [](const ::testing::TestParamInfo<SameFolderCase>& test) {
        return std::string(test.param.label);
    });

// A folder's archives as a user adding the folder means them: that folder
// only, ".zip" and ZIP-based documents in any letter case, subfolders named
// so too, code point order.
TEST(ListArchives, ListsTheFoldersArchivesInCodePointOrder) {
    zip_test::TempDir dir;
    // The char8_t names are read as UTF-8 on every platform, whatever the local narrow encoding.
    for (const char8_t* name :
         {u8"b.ZIP", u8"a.zip", u8"notes.txt", u8"\u00c4.zip", u8"z.zip", u8"\U0001F600.zip",
          u8"\uFF21.zip", u8"zip", u8"report.DOCX", u8"book.epub", u8"print.3mf", u8"tool.jar",
          u8"scan.pdf", u8"docx", u8"sheet.xlsx.bak"}) {
        // The content is not a ZIP archive at all, so the listing has to go by name alone. "zip"
        // and "docx" have no extension, and "sheet.xlsx.bak" ends in another one, so all three are
        // left out.
        write_bytes(dir / fs::path(name), "x");
    }
    fs::create_directories(dir / "folder.zip");
    fs::create_directories(dir / "deeper");
    // Has a matching name but lies one level down, so it would show up only if the listing went
    // into subfolders.
    write_bytes(dir / "deeper" / "inner.zip", "x");
    std::vector<std::string> names;
    for (const fs::path& path : list_archives(dir.path())) {
        EXPECT_EQ(path.parent_path(), dir.path());
        names.push_back(utf8(path.filename()));
    }
    // The last two names tell code point order from UTF-16 order: U+FF21 comes before U+1F600, but
    // the latter's first surrogate, D83D, is below FF21 and would sort first. "b.ZIP" precedes
    // "book.epub" because a dot sorts before "o".
    EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "b.ZIP", "book.epub", "folder.zip",
                                               "print.3mf", "report.DOCX", "tool.jar", "z.zip",
                                               "\xc3\x84.zip", "\xef\xbc\xa1.zip",
                                               "\xf0\x9f\x98\x80.zip"}));
    // A folder that does not exist raises an error and is not treated as an empty one.
    EXPECT_THROW(list_archives(dir / "missing"), ZipRepairError);
}

}  // namespace
}  // namespace zip_repair
