#include "file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "zip_builder.h"
#include "zip_records.h"
#include "zip_scan.h"
#include "zip_repair.h"

namespace {

namespace fs = std::filesystem;
using zip_repair::ZipRepairError;
using zip_repair::detail::InputFile;
using zip_repair::detail::Window;
using zip_repair::detail::write_file_replacing;
using zip_test::read_bytes;
using zip_test::TempDir;
using zip_test::write_bytes;

// An archive of a few MiB, so that it spans many pages.
std::string big_archive() {
    std::vector<zip_test::LocalFile> files;
    for (int k = 0; k < 40; ++k) {
        files.emplace_back("part" + std::to_string(k),
                           std::string(100000, static_cast<char>('a' + k % 26)));
    }
    return zip_test::local_entries(files);
}

// Every kind of change another program may make to an input while it is
// being repaired. The modification time is set back first, so that a change
// within the same clock tick still shows.
struct ChangeCase {
    const char* label;
    void (*change)(const fs::path& file);
};

const ChangeCase CHANGES[] = {
    {"cut short", [](const fs::path& file) { fs::resize_file(file, 1000); }},
    {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
    {"overwritten in place",
     [](const fs::path& file) {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(2000000);
         out.write("PK\x03\x04", 4);
     }},
};

class InputChangedDuringRepair : public testing::TestWithParam<ChangeCase> {};

// The engine gives an error or a consistent copy, never a crash: here the
// input changes after the scan (at the log line), before the copy is written.
TEST_P(InputChangedDuringRepair, GivesAnErrorOrAConsistentCopy) {
    TempDir dir;
    const fs::path input = dir / "in.zip";
    const fs::path output = dir / "out" / "out.zip";
    const std::string original = big_archive();
    write_bytes(input, original);
    fs::last_write_time(input, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::create_directories(output.parent_path());
    write_bytes(output, "earlier copy");

    const auto change = [&](const std::string&) { GetParam().change(input); };
    try {
        zip_repair::repair_zip(input, output, change);
        ADD_FAILURE() << "an input that changed must not give a copy";
    } catch (const ZipRepairError& error) {
        EXPECT_NE(std::string(error.what()).find("changed the file"), std::string::npos)
            << error.what();
        EXPECT_EQ(read_bytes(output), "earlier copy");
        EXPECT_EQ(
            std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()),
            1)
            << "no temporary file may remain";
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, InputChangedDuringRepair, testing::ValuesIn(CHANGES),
                         [](const auto& test) {
                             std::string name = test.param.label;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(InputFile, UnchangedInputPassesTheCheck) {
    TempDir dir;
    const std::string original = big_archive();
    write_bytes(dir / "in.zip", original);
    const InputFile input(dir / "in.zip");
    ASSERT_EQ(input.size(), original.size());
    std::string middle(1000, '\0');
    input.read(1234567, middle.data(), middle.size());
    EXPECT_EQ(middle, original.substr(1234567, 1000));
    EXPECT_NO_THROW(input.ensure_unchanged());
    write_file_replacing(dir / "copy", input, {"tail", "end"});
    EXPECT_EQ(read_bytes(dir / "copy"), original + "tailend");
}

// The window reads pieces of the file as the scan moves, so bytes a
// truncation took away are never seen as data: the read fails instead.
TEST(InputFile, BytesLostToATruncationGiveTheChangedError) {
    TempDir dir;
    write_bytes(dir / "in.zip", big_archive());
    const InputFile input(dir / "in.zip");
    Window window(input);
    ASSERT_EQ(window.view(0, 4), "PK\x03\x04");
    fs::resize_file(dir / "in.zip", 1000);
    try {
        zip_repair::detail::_find_local_entries(window, false);
        ADD_FAILURE() << "the scan went on over bytes that are gone";
    } catch (const ZipRepairError& error) {
        EXPECT_NE(std::string(error.what()).find("changed the file"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(input.ensure_unchanged(), ZipRepairError);
}

// Read through the window in pieces, a file gives the same signatures and
// views as the same bytes in memory, signatures across the pieces' edges too.
TEST(Window, FileAndMemoryAgree) {
    std::string data(3 * 1024 * 1024 + 77, 'P');  // every byte a near miss
    const std::size_t edges[] = {0, 16384, 32768, 49152, 1 << 20, (1 << 20) + 16384, 2 << 20,
                                 data.size() - 4};
    for (const std::size_t edge : edges) {
        for (std::size_t shift : {0, 1, 2, 3}) {
            if (edge >= shift && edge - shift + 4 <= data.size()) {
                data.replace(edge - shift, 4, shift % 2 ? "PK\x07\x08" : "PK\x03\x04", 4);
            }
        }
    }
    TempDir dir;
    write_bytes(dir / "data", data);
    const InputFile file(dir / "data");
    const zip_repair::detail::MemorySource memory(data);
    Window from_file(file);
    Window in_memory(memory);
    const std::string_view pairs("\x03\x04\x07\x08", 4);
    for (std::uint64_t at = 0; at <= data.size();) {
        const std::uint64_t expected = in_memory.find_signature(at, pairs);
        ASSERT_EQ(from_file.find_signature(at, pairs), expected) << "from " << at;
        EXPECT_EQ(from_file.view(at, 5000), in_memory.view(at, 5000)) << "at " << at;
        at = expected == Window::NOT_FOUND ? data.size() + 1 : expected + 1;
    }
    EXPECT_EQ(from_file.find_signature(data.size() - 3, pairs), Window::NOT_FOUND);
}

}  // namespace
