#include "platform_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "zip_builder.h"
#include "zip_records.h"
#include "zip_repair.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;
using zip_repair::ZipRepairError;
using zip_repair::detail::read_whole_file;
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
        const zip_repair::RepairResult result = zip_repair::repair_zip(input, output, change);
        // Only an input held as a copy of its own may succeed, with the bytes as read.
#ifndef _WIN32
        ADD_FAILURE() << "a mapped input that changed must not give a copy";
#endif
        ASSERT_TRUE(result.repaired);
        EXPECT_EQ(read_bytes(output).substr(0, original.size()), original);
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
                         [](const auto& info) {
                             std::string name = info.param.label;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(FileBytes, UnchangedInputPassesTheCheck) {
    TempDir dir;
    const std::string original = big_archive();
    write_bytes(dir / "in.zip", original);
    const auto bytes = read_whole_file(dir / "in.zip");
    EXPECT_EQ(bytes.view(), original);
    EXPECT_NO_THROW(bytes.ensure_unchanged());
    write_file_replacing(dir / "copy", bytes, {"tail", "end"});
    EXPECT_EQ(read_bytes(dir / "copy"), original + "tailend");
}

// Reading pages that a truncation took away would raise SIGBUS; they read as
// zeros instead, and the check reports the change.
TEST(FileBytes, PagesLostToATruncationReadAsZeros) {
    TempDir dir;
    const std::string original = big_archive();
    write_bytes(dir / "in.zip", original);
    const auto bytes = read_whole_file(dir / "in.zip");
    fs::resize_file(dir / "in.zip", 0);

    const std::string_view seen = bytes.view();
    ASSERT_EQ(seen.size(), original.size());
    std::size_t nonzero = 0;
    for (std::size_t at = 0; at < seen.size(); at += 512) {
        nonzero += seen[at] != 0;
    }
    const auto scan = zip_repair::detail::_find_local_entries(seen);
#ifdef _WIN32
    EXPECT_EQ(scan.entries.size(), 40u) << "read into memory of its own";
    EXPECT_NO_THROW(bytes.ensure_unchanged());
#else
    EXPECT_EQ(nonzero, 0u);
    EXPECT_TRUE(scan.entries.empty());
    EXPECT_THROW(bytes.ensure_unchanged(), ZipRepairError);
#endif
}

#ifndef _WIN32
// The guard answers only faults in the inputs it maps; any other SIGBUS
// still ends the process as it would without it.
TEST(FileBytesDeathTest, OtherBusErrorsStillEndTheProcess) {
    TempDir dir;
    write_bytes(dir / "in.zip", big_archive());
    const auto bytes = read_whole_file(dir / "in.zip");  // installs the guard
    write_bytes(dir / "other", std::string(8192, 'x'));
    EXPECT_EXIT(
        {
            const int file = ::open((dir / "other").c_str(), O_RDONLY);
            auto* page =
                static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, file, 0));
            ::ftruncate(::open((dir / "other").c_str(), O_WRONLY), 0);
            std::exit(page[4096]);
        },
        // Killed by SIGBUS, or under AddressSanitizer ended by its report;
        // a page of zeros would have exited with 0.
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}
#endif

}  // namespace
