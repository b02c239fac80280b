#include "zip_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zip_builder.h"
#include "zip_repair.h"

namespace {

using zip_repair::ZipRepairError;
using zip_repair::detail::_build_central_directory;
using zip_repair::detail::_build_end_record;
using zip_repair::detail::_find_local_entries;
using zip_repair::detail::Entry;
using zip_repair::detail::group_thousands;
using zip_test::get_u16;
using zip_test::get_u32;
using zip_test::local_entries;
using zip_test::local_entry;
using zip_test::LocalFile;

constexpr std::uint16_t DESCRIPTOR = zip_repair::detail::DATA_DESCRIPTOR_FLAG;

// A local header whose name length claims more bytes than follow it.
std::string header_running_past_end() {
    std::string header = local_entry({"n", ""});
    header[26] = '\xff';
    header[27] = '\xff';
    return header;
}

struct ScanCase {
    const char* label;
    std::string data;
    std::vector<std::uint64_t> offsets;
    std::size_t skipped;
};

std::vector<ScanCase> scan_cases() {
    const std::string first = local_entry({"a.txt", std::string("x PK\x03\x04 y", 8)});
    const std::string second = local_entry({"b.txt", "second"});
    const std::string dd_inner_extra = local_entry({"in-extra", "z"});
    const std::string dd_data = local_entry({"in-data", "y"});
    const std::string dd = local_entry({"dd", dd_data, DESCRIPTOR, dd_inner_extra});
    std::string cut = local_entry({"cut", local_entry({"hidden", "h"})});
    cut[18] = '\xe8';  // compressed size 1000, far past the end
    cut[19] = '\x03';
    const std::string sig(zip_repair::detail::LOCAL_SIG);
    return {
        {"empty", "", {}, 0},
        {"no signature", "just some bytes, not an archive", {}, 0},
        {"signature in the last 29 bytes", "abc" + sig + std::string(25, '\0'), {}, 0},
        {"signature inside a header's data is jumped over", first + second, {0, first.size()}, 0},
        {"name past the end resumes 4 bytes after the signature",
         header_running_past_end().substr(0, 30) + second,
         {30},
         0},
        {"descriptor header: counted, its extra not searched, its data searched", dd,
         {30 + 2 + dd_inner_extra.size()},
         1},
        {"descriptor flag wins over filled-in sizes", local_entry({"f", "data", DESCRIPTOR}), {}, 1},
        {"data past the end ends the scan", cut, {0}, 0},
    };
}

TEST(FindLocalEntries, FindsExactlyTheUsableHeaders) {
    for (const ScanCase& row : scan_cases()) {
        SCOPED_TRACE(row.label);
        const auto [entries, skipped] = _find_local_entries(row.data);
        std::vector<std::uint64_t> offsets;
        for (const Entry& entry : entries) {
            offsets.push_back(entry.offset);
        }
        EXPECT_EQ(offsets, row.offsets);
        EXPECT_EQ(skipped, row.skipped);
    }
}

TEST(FindLocalEntries, KeepsEveryFieldAndRawNameBytes) {
    const std::string name("\xff\xfe\x80 bad", 7);
    const std::string extra("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);
    const std::string data = "prefix" + local_entry({name, "payload", 0x0800, extra});
    const auto [entries, skipped] = _find_local_entries(data);
    ASSERT_EQ(entries.size(), 1u);
    const Entry& entry = entries[0];
    EXPECT_EQ(entry.offset, 6u);
    EXPECT_EQ(entry.version_needed, 20);
    EXPECT_EQ(entry.flags, 0x0800);
    EXPECT_EQ(entry.method, 0);
    EXPECT_EQ(entry.mod_time, 0x6000);
    EXPECT_EQ(entry.mod_date, 0x5A21);
    EXPECT_EQ(entry.crc32, zip_test::crc32_of("payload"));
    EXPECT_EQ(entry.compressed_size, 7u);
    EXPECT_EQ(entry.uncompressed_size, 7u);
    EXPECT_EQ(entry.name, name);
    EXPECT_EQ(entry.extra, extra);
    EXPECT_EQ(skipped, 0u);
}

TEST(FindLocalEntries, IgnoresTheArchivesOwnDirectory) {
    const std::vector<LocalFile> files = {{"one", "1"}, {"two", "22"}, {"three", "333"}};
    const std::string locals = local_entries(files);
    const auto scanned = _find_local_entries(locals);
    const std::string directory = _build_central_directory(scanned.entries);
    const std::string intact =
        locals + directory + _build_end_record(3, directory.size(), locals.size());
    const auto [entries, skipped] = _find_local_entries(intact);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].offset, local_entries({files[0], files[1]}).size());
    EXPECT_EQ(entries[2].name, "three");
}

TEST(CentralDirectory, LaysOutEachHeaderAsAppnoteSays) {
    Entry entry;
    entry.offset = 0x01020304;
    entry.version_needed = 45;
    entry.flags = 0x0806;
    entry.method = 8;
    entry.mod_time = 0x1234;
    entry.mod_date = 0x5678;
    entry.crc32 = 0xDEADBEEF;
    entry.compressed_size = 0xFFFFFFFF;  // a ZIP64 marker passes through as a plain value
    entry.uncompressed_size = 77;
    entry.name = "dir/file.txt";
    entry.extra = std::string("\x01\x00\x00\x00", 4);
    Entry second = entry;
    second.name = "x";
    second.extra.clear();

    const std::string out = _build_central_directory({entry, second});
    ASSERT_EQ(out.size(), 46u + 12 + 4 + 46 + 1);
    EXPECT_EQ(out.substr(0, 4), std::string("PK\x01\x02", 4));
    const std::vector<std::pair<std::size_t, std::uint32_t>> u16_fields = {
        {4, 788}, {6, 45},  {8, 0x0806}, {10, 8}, {12, 0x1234}, {14, 0x5678},
        {28, 12}, {30, 4},  {32, 0},     {34, 0}, {36, 0}};
    for (const auto& [at, value] : u16_fields) {
        EXPECT_EQ(get_u16(out, at), value) << "offset " << at;
    }
    EXPECT_EQ(get_u32(out, 16), 0xDEADBEEFu);
    EXPECT_EQ(get_u32(out, 20), 0xFFFFFFFFu);
    EXPECT_EQ(get_u32(out, 24), 77u);
    EXPECT_EQ(get_u32(out, 38), 0u);
    EXPECT_EQ(get_u32(out, 42), 0x01020304u);
    EXPECT_EQ(out.substr(46, 16), entry.name + entry.extra);
    EXPECT_EQ(out.substr(62, 4), std::string("PK\x01\x02", 4));
    EXPECT_EQ(out.substr(62 + 46), "x");
    EXPECT_TRUE(_build_central_directory({}).empty());
}

TEST(EndRecord, HoldsCountsSizeAndOffset) {
    const std::string out = _build_end_record(65535, 0xFFFFFFFF, 0xFFFFFFFF);
    ASSERT_EQ(out.size(), 22u);
    EXPECT_EQ(out.substr(0, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(get_u16(out, 4), 0);
    EXPECT_EQ(get_u16(out, 6), 0);
    EXPECT_EQ(get_u16(out, 8), 65535);
    EXPECT_EQ(get_u16(out, 10), 65535);
    EXPECT_EQ(get_u32(out, 12), 0xFFFFFFFFu);
    EXPECT_EQ(get_u32(out, 16), 0xFFFFFFFFu);
    EXPECT_EQ(get_u16(out, 20), 0);
}

TEST(Encoders, RejectValuesThatNeedZip64) {
    constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;
    Entry far;
    far.offset = FOUR_GIB;
    EXPECT_THROW(_build_central_directory({Entry{}, far}), ZipRepairError);
    far.offset = FOUR_GIB - 1;
    EXPECT_NO_THROW(_build_central_directory({far}));

    struct Row {
        std::size_t count;
        std::uint64_t size;
        std::uint64_t offset;
    };
    for (const Row& row : {Row{65536, 0, 0}, Row{1, FOUR_GIB, 0}, Row{1, 0, FOUR_GIB}}) {
        SCOPED_TRACE(testing::Message() << row.count << ' ' << row.size << ' ' << row.offset);
        EXPECT_THROW(_build_end_record(row.count, row.size, row.offset), ZipRepairError);
    }
    try {
        _build_end_record(65536, 0, 0);
    } catch (const ZipRepairError& error) {
        EXPECT_NE(std::string(error.what()).find("65,536"), std::string::npos) << error.what();
    }
}

TEST(GroupThousands, PutsCommasBetweenGroupsOfThree) {
    const std::vector<std::pair<std::uint64_t, std::string>> rows = {
        {0, "0"},         {7, "7"},           {999, "999"},           {1000, "1,000"},
        {1234, "1,234"},  {65536, "65,536"},  {1234567, "1,234,567"},
        {18446744073709551615u, "18,446,744,073,709,551,615"}};
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(group_thousands(value), text);
    }
}

}  // namespace
