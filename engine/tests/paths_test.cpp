// Paths as users have them: names outside ASCII, folders spelled in other
// ways, either separator. Whatever the platform, what the engine says about a
// file (log lines, notes, errors) is UTF-8 and names it as the user does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "zip_builder.h"
#include "zip_repair.h"

namespace {

namespace fs = std::filesystem;
using zip_repair::batch_repair;
using zip_repair::BatchResult;
using zip_repair::repair_zip;
using zip_repair::RepairResult;
using zip_repair::ZipRepairError;
using zip_test::read_bytes;
using zip_test::write_bytes;

std::string text(std::u8string_view utf8) { return {utf8.begin(), utf8.end()}; }
std::string utf8(const fs::path& path) { return text(path.u8string()); }

// Well-formed UTF-8 (RFC 3629): no stray continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 1;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (bytes.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

TEST(IsUtf8, TellsWellFormedFromOtherBytes) {
    EXPECT_TRUE(is_utf8(text(u8"été архив 压缩 😀")));
    for (const std::string_view bad : {"\xE9t\xE9" /* Latin-1 */, "\xD4\xE0\xE9\xEB" /* cp1251 */,
                                       "\xC0\xAF", "\xED\xA0\x80", "\xE5\x8E", "\x80"}) {
        EXPECT_FALSE(is_utf8(bad)) << testing::PrintToString(bad);
    }
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(utf8(item.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<fs::path> ARCHIVE_NAMES{fs::path(u8"été.zip"), fs::path(u8"архив.zip"),
                                          fs::path(u8"压缩.zip")};

class Paths : public testing::Test {
protected:
    fs::path in_dir() const { return dir / u8"Eingänge"; }
    fs::path out_dir() const { return dir / u8"Ausgabe ü"; }

    // A one-entry archive whose data is its own name, so copies can be told
    // apart.
    fs::path archive(const fs::path& folder, const fs::path& name) {
        fs::create_directories(folder);
        write_bytes(folder / name, zip_test::local_entry({"inside.txt", utf8(name)}));
        return folder / name;
    }

    // A copy's bytes: the input, then one central header and the end record.
    static std::size_t copy_size(const fs::path& input) {
        return read_bytes(input).size() + 46 + std::string_view("inside.txt").size() + 22;
    }

    zip_test::TempDir dir;
    std::vector<std::string> lines;
    zip_repair::LogCallback log = [this](const std::string& line) { lines.push_back(line); };
};

TEST_F(Paths, RepairsArchivesWithNamesOutsideAsciiIntoSuchAFolder) {
    std::vector<fs::path> inputs;
    for (const fs::path& name : ARCHIVE_NAMES) {
        inputs.push_back(archive(in_dir(), name));
    }
    const std::vector<std::string> before{read_bytes(inputs[0]), read_bytes(inputs[1]),
                                          read_bytes(inputs[2])};

    const BatchResult results = batch_repair(inputs, out_dir(), {}, {}, log);

    EXPECT_EQ(lines, (std::vector<std::string>{
                         text(u8"Repairing été.zip..."), "Found 1 recoverable file(s).",
                         text(u8"Repairing архив.zip..."), "Found 1 recoverable file(s).",
                         text(u8"Repairing 压缩.zip..."), "Found 1 recoverable file(s)."}));
    ASSERT_EQ(results.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(utf8(ARCHIVE_NAMES[k]));
        const RepairResult& result = *results[k].second.result;
        EXPECT_EQ(results[k].first, inputs[k]);
        EXPECT_TRUE(result.repaired);
        EXPECT_EQ(result.output_path, out_dir() / ARCHIVE_NAMES[k]);
        EXPECT_EQ(result.notes, std::vector<std::string>{
                                    "Rebuilt the central directory from 1 file(s) found in the "
                                    "archive."});
        const std::string copy = read_bytes(out_dir() / ARCHIVE_NAMES[k]);
        EXPECT_EQ(copy.size(), copy_size(inputs[k]));
        EXPECT_EQ(copy.substr(0, before[k].size()), before[k]);
        EXPECT_EQ(read_bytes(inputs[k]), before[k]);
    }
    EXPECT_EQ(names_in(out_dir()), (std::vector<std::string>{text(u8"été.zip"), text(u8"архив.zip"),
                                                             text(u8"压缩.zip")}));
}

// An earlier copy is replaced through a temporary file renamed over it; when
// that fails the earlier copy stays whole and the temporary file is gone.
TEST_F(Paths, ReplacesAnEarlierCopyWholeOrNotAtAll) {
    const fs::path input = archive(in_dir(), ARCHIVE_NAMES[1]);
    const fs::path output = out_dir() / ARCHIVE_NAMES[2];
    const std::string earlier(5000, 'e');  // longer than the copy: no tail may remain
    fs::create_directories(out_dir());

    write_bytes(output, earlier);
    const RepairResult result = repair_zip(input, output, log);
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(read_bytes(output).size(), copy_size(input));
    EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{text(u8"压缩.zip")});

#ifdef _WIN32
    // A reader that has the file open without FILE_SHARE_DELETE, as the C
    // runtime opens files, blocks the rename over it, for administrators too.
    write_bytes(output, earlier);
    std::ifstream reader(output, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    try {
        repair_zip(input, output, log);
        ADD_FAILURE() << "replacing a file held open should fail";
    } catch (const ZipRepairError& error) {
        const std::string message = error.what();
        EXPECT_TRUE(is_utf8(message)) << message;
        EXPECT_NE(message.find('"' + utf8(output) + "\": "), std::string::npos) << message;
    }
    reader.close();
    EXPECT_EQ(read_bytes(output), earlier);
    EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{text(u8"压缩.zip")});
#endif
}

// Each error names its file in UTF-8, and the system's reason, which comes in
// the user's language, is UTF-8 as well.
TEST_F(Paths, ErrorsNameTheFileInUtf8) {
    const fs::path good = archive(in_dir(), ARCHIVE_NAMES[0]);
    const fs::path file_as_folder = dir / ARCHIVE_NAMES[2];
    write_bytes(file_as_folder, "a file where a folder is needed");
    const fs::path folder_as_input = dir / ARCHIVE_NAMES[1];
    fs::create_directories(folder_as_input);
    fs::create_directories(out_dir() / ARCHIVE_NAMES[0]);

    struct Row {
        const char* label;
        fs::path input;
        fs::path output;
        fs::path named;      // the path the message must quote
        std::string reason;  // a part of the reason, when the same everywhere
    };
    const std::vector<Row> rows{
        {"missing input", in_dir() / ARCHIVE_NAMES[1], out_dir() / "x.zip",
         in_dir() / ARCHIVE_NAMES[1], ""},
        {"input is a folder", folder_as_input, out_dir() / "x.zip", folder_as_input,
         std::make_error_code(std::errc::is_a_directory).message()},
        {"output is a folder", good, out_dir() / ARCHIVE_NAMES[0], out_dir() / ARCHIVE_NAMES[0],
         std::make_error_code(std::errc::is_a_directory).message()},
        {"output folder inside a file", good, file_as_folder / u8"Ausgabe ü" / "x.zip",
         file_as_folder / u8"Ausgabe ü", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            repair_zip(row.input, row.output, log);
            ADD_FAILURE() << "expected an error";
        } catch (const ZipRepairError& error) {
            const std::string message = error.what();
            EXPECT_TRUE(is_utf8(message)) << message;
            const std::string quoted = '"' + utf8(row.named) + "\": ";
            const std::size_t at = message.find(quoted);
            ASSERT_NE(at, std::string::npos) << message;
            EXPECT_GT(message.size(), at + quoted.size()) << "no reason given: " << message;
            EXPECT_NE(message.find(row.reason), std::string::npos) << message;
        }
    }
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{text(u8"Ausgabe ü"), text(u8"Eingänge"),
                                        text(u8"архив.zip"), text(u8"压缩.zip")}));
    EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{text(u8"été.zip")});
}

// The output folder is the input's own folder, spelled another way: the file
// system decides, so the input is never written over.
TEST_F(Paths, OutputFolderSpelledOtherwiseIsStillTheInputsFolder) {
    struct Row {
        const char* label;
        fs::path stored_name;    // the input's name on disk
        fs::path input_name;     // as the user gives it
        fs::path folder;         // the output folder, as the user gives it
        fs::path repaired_name;  // the copy's name
    };
    const fs::path folder = out_dir();
    const std::vector<Row> rows{
        {"through the parent", u8"архив.zip", u8"архив.zip", folder / ".." / folder.filename(),
         u8"архив_repaired.zip"},
#ifdef _WIN32
        // File names on Windows ignore letter case, outside ASCII too.
        {"folder in capitals", u8"压缩.zip", u8"压缩.zip", folder.parent_path() / u8"AUSGABE Ü",
         u8"压缩_repaired.zip"},
        {"file name in capitals", u8"été.zip", u8"ÉTÉ.ZIP", folder, u8"ÉTÉ_repaired.ZIP"},
        {"forward slashes", u8"été.zip", u8"été.zip", fs::path(folder.generic_u8string()),
         u8"été_repaired.zip"},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all(folder);
        const std::string before = read_bytes(archive(folder, row.stored_name));
        lines.clear();

        const BatchResult results =
            batch_repair({folder / row.input_name}, row.folder, {}, {}, log);

        EXPECT_EQ(read_bytes(folder / row.stored_name), before) << "the input must stay as it was";
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].second.result->repaired);
        EXPECT_EQ(results[0].second.result->output_path, row.folder / row.repaired_name);
        const std::string copy = read_bytes(folder / row.repaired_name);
        EXPECT_EQ(copy.size(), copy_size(folder / row.stored_name));
        EXPECT_EQ(copy.substr(0, before.size()), before);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Repairing " + utf8(row.input_name) + "...");
        EXPECT_NE(lines[1].find(utf8(row.repaired_name)), std::string::npos) << lines[1];
        std::vector<std::string> expected{utf8(row.stored_name), utf8(row.repaired_name)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(folder), expected);
    }
}

// Output paths are built from the folder as given: either separator, and a
// trailing one, lead to the same place.
TEST_F(Paths, OutputFolderWithEitherSeparatorLandsInIt) {
    const fs::path input = archive(in_dir(), ARCHIVE_NAMES[2]);
    const std::u8string generic = out_dir().generic_u8string();
    std::u8string backslashes = generic;
    std::replace(backslashes.begin(), backslashes.end(), u8'/', u8'\\');
    struct Row {
        const char* label;
        fs::path folder;
        fs::path input;
    };
    std::vector<Row> rows{
        {"forward slashes", generic, input},
        {"trailing slash", generic + u8"/", fs::path(input.generic_u8string())},
#ifdef _WIN32
        {"backslashes", backslashes, input},
        {"trailing backslash", backslashes + u8"\\", input},
        {"mixed", fs::path(generic).parent_path() / out_dir().filename(),
         fs::path(input.generic_u8string())},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all(out_dir());
        lines.clear();

        const BatchResult results = batch_repair({row.input}, row.folder, {}, {}, log);

        ASSERT_EQ(results.size(), 1u);
        const RepairResult& result = *results[0].second.result;
        ASSERT_TRUE(result.repaired);
        ASSERT_TRUE(result.output_path.has_value());
        EXPECT_EQ(result.output_path->filename(), ARCHIVE_NAMES[2]);
        EXPECT_TRUE(fs::equivalent(*result.output_path, out_dir() / ARCHIVE_NAMES[2]));
        EXPECT_EQ(read_bytes(out_dir() / ARCHIVE_NAMES[2]).size(), copy_size(input));
        EXPECT_EQ(lines.front(), text(u8"Repairing 压缩.zip..."));
        EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{text(u8"压缩.zip")});
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{text(u8"Ausgabe ü"), text(u8"Eingänge")}));
    }
}

}  // namespace
