/*
 * Checks the bytes of the central directory and end record that close a ZIP archive, and the text
 * store its entries draw on. An Entry carries the numbers, while its name and extra field live in
 * a RecordText, which has to outlive the entry's use. The tests fill entries, pass them to the
 * builders and read fields back at fixed offsets, little-endian. Much of the work is at the limits
 * where a value moves from its 16-bit or 32-bit field into a ZIP64 record.
 */
#include "zip_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zip_builder.h"
#include "zip_repair.h"

namespace {

using zip_repair::ZipRepairError;
using zip_repair::detail::_build_central_directory;
using zip_repair::detail::_build_end_record;
using zip_repair::detail::Entry;
using zip_repair::detail::RecordText;
using zip_repair::detail::group_thousands;
using zip_test::get_u16;
using zip_test::get_u32;

TEST(CentralDirectory, LaysOutEachHeaderAsAppnoteSays) {
    Entry entry;
    entry.offset = 0x01020304;
    entry.version_needed = 45;
    entry.flags = 0x0806;
    entry.method = 8;
    entry.mod_time = 0x1234;
    entry.mod_date = 0x5678;
    entry.crc32 = 0xDEADBEEF;
    entry.compressed_size = 0xFFFFFFFE;  // the largest that needs no ZIP64 field
    entry.uncompressed_size = 77;
    RecordText text;
    // These four bytes are an empty ZIP64 block, id 1 and length 0. The entry's sizes were not
    // marked as taken from such a block, so it is copied like any other extra field.
    entry.set_text(text, "dir/file.txt", std::string("\x01\x00\x00\x00", 4));
    Entry second = entry;
    // The copy shares the first entry's numbers but gets its own text from the same store. The
    // first entry's name and extra field must survive this second call.
    second.set_text(text, "x", {});

    const std::string out = _build_central_directory({entry, second});
    // The first header takes 46 + 12 + 4 = 62 bytes, so the second starts at offset 62 and ends
    // after its one-byte name.
    ASSERT_EQ(out.size(), 46u + 12 + 4 + 46 + 1);
    EXPECT_EQ(out.substr(0, 4), std::string("PK\x01\x02", 4));
    // Pairs of offset and expected value. 788 is 0x0314, and the 12 and 4 at offsets 28 and 30 are
    // the lengths of the name and the extra field.
    const std::vector<std::pair<std::size_t, std::uint32_t>> u16_fields = {
        {4, 788}, {6, 45},  {8, 0x0806}, {10, 8}, {12, 0x1234}, {14, 0x5678},
        {28, 12}, {30, 4},  {32, 0},     {34, 0}, {36, 0}};
    for (const auto& [at, value] : u16_fields) {
        EXPECT_EQ(get_u16(out, at), value) << "offset " << at;
    }
    EXPECT_EQ(get_u32(out, 16), 0xDEADBEEFu);
    EXPECT_EQ(get_u32(out, 20), 0xFFFFFFFEu);
    EXPECT_EQ(get_u32(out, 24), 77u);
    EXPECT_EQ(get_u32(out, 38), 0u);
    EXPECT_EQ(get_u32(out, 42), 0x01020304u);
    EXPECT_EQ(out.substr(46, 16), std::string(entry.name()) + std::string(entry.extra()));
    EXPECT_EQ(out.substr(62, 4), std::string("PK\x01\x02", 4));
    EXPECT_EQ(out.substr(62 + 46), "x");
    EXPECT_TRUE(_build_central_directory({}).empty());
}

// A count of 65535 is still written directly, though it equals the 16-bit marker. Sizes and
// offsets stop one lower, at 0xFFFFFFFE, because 0xFFFFFFFF counts as not fitting.
TEST(EndRecord, HoldsCountsSizeAndOffset) {
    // The largest values that need no ZIP64 end record.
    const std::string out = _build_end_record(65535, 0xFFFFFFFE, 0xFFFFFFFE);
    ASSERT_EQ(out.size(), 22u);
    EXPECT_EQ(out.substr(0, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(get_u16(out, 4), 0);
    EXPECT_EQ(get_u16(out, 6), 0);
    EXPECT_EQ(get_u16(out, 8), 65535);
    EXPECT_EQ(get_u16(out, 10), 65535);
    EXPECT_EQ(get_u32(out, 12), 0xFFFFFFFEu);
    EXPECT_EQ(get_u32(out, 16), 0xFFFFFFFEu);
    EXPECT_EQ(get_u16(out, 20), 0);
}

constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;

// One extra-field block: id, data length, data. The length is kept to 16 bits, so data must not
// exceed 65,535 bytes. Five bytes of data make a block of nine.
std::string extra_block(std::uint16_t id, std::string_view data) {
    std::string out;
    zip_test::put_u16(out, id);
    zip_test::put_u16(out, static_cast<std::uint32_t>(data.size()));
    return out.append(data);
}

std::string u64_bytes(std::uint64_t value) {
    std::string out;
    zip_test::put_u32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
    zip_test::put_u32(out, static_cast<std::uint32_t>(value >> 32));
    return out;
}

// A ZIP64 field exactly where a value does not fit, and only there; the
// local header's own ZIP64 field gives way to it.
TEST(CentralDirectory, GivesZip64FieldsOnlyToValuesThatDoNotFit) {
    const std::string other = extra_block(0x5455, "\x01\x02\x03\x04\x05");
    // Its zeros differ from the values in the rows below, so a stale copy cannot pass for a newly
    // written field. The rows place it before and after the other block, as it must be found in
    // either position.
    const std::string local_zip64 = extra_block(1, u64_bytes(0) + u64_bytes(0));
    struct Row {
        const char* label;
        // Values stand in the order of the ZIP64 field, uncompressed size first. The header itself
        // has the compressed size first, at offset 20, and the uncompressed one at 24.
        std::uint64_t uncompressed, compressed, offset;
        bool sizes_from_zip64;
        std::string extra;
        std::string expected_extra;   // after the 46 bytes and the name
        std::uint16_t version_needed;
        std::uint32_t fields[3];      // uncompressed, compressed, offset as written
    };
    // The new field holds just the values that do not fit, 8 bytes each, and goes before the
    // remaining blocks. With only the offset too large, it is 4 + 8 = 12 bytes and both sizes stay
    // in the header. A compressed size of exactly 0xFFFFFFFF must move too, since in the header it
    // would read as the marker.
    const Row rows[] = {
        {"all fit, sizes not taken through the ZIP64 field: it stays", 5, 3, 100, false, local_zip64 + other,
         local_zip64 + other, 20, {5, 3, 100}},
        {"sizes taken from the ZIP64 field, all fit: the field goes", 5, 3, 100, true,
         other + local_zip64, other, 20, {5, 3, 100}},
        {"large sizes", FOUR_GIB + 1, 0xFFFFFFFF, 100, true, local_zip64 + other,
         extra_block(1, u64_bytes(FOUR_GIB + 1) + u64_bytes(0xFFFFFFFF)) + other, 45,
         {0xFFFFFFFF, 0xFFFFFFFF, 100}},
        {"offset past 4 GiB", 5, 3, FOUR_GIB * 3, false, other,
         extra_block(1, u64_bytes(FOUR_GIB * 3)) + other, 45, {5, 3, 0xFFFFFFFF}},
        {"all three", FOUR_GIB, FOUR_GIB, FOUR_GIB, false, "",
         extra_block(1, u64_bytes(FOUR_GIB) + u64_bytes(FOUR_GIB) + u64_bytes(FOUR_GIB)), 45,
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Entry entry;
        entry.version_needed = 20;
        entry.uncompressed_size = row.uncompressed;
        entry.compressed_size = row.compressed;
        entry.offset = row.offset;
        entry.sizes_from_zip64 = row.sizes_from_zip64;
        RecordText text;
        entry.set_text(text, "big", row.extra);
        const std::string out = _build_central_directory({entry});
        // 49 is the 46 fixed bytes plus the three of "big". Comparing through to the end also
        // shows that nothing follows the extra field.
        EXPECT_EQ(out.substr(49), row.expected_extra);
        EXPECT_EQ(get_u16(out, 30), row.expected_extra.size());
        // This value stays the same when a ZIP64 field raises the version needed from 20 to 45.
        EXPECT_EQ(get_u16(out, 4), 0x0314);
        EXPECT_EQ(get_u16(out, 6), row.version_needed);
        EXPECT_EQ(get_u32(out, 24), row.fields[0]);
        EXPECT_EQ(get_u32(out, 20), row.fields[1]);
        EXPECT_EQ(get_u32(out, 42), row.fields[2]);
    }
}

TEST(CentralDirectory, RejectsAnExtraFieldTooLongForItsZip64Field) {
    Entry entry;
    entry.offset = FOUR_GIB;
    RecordText text;
    // The block is 4 + 65,520 = 65,524 bytes. The large offset adds a 12-byte ZIP64 field, which
    // makes 65,536, one more than the 16-bit length can hold.
    const std::string extra = extra_block(0x7075, std::string(65535 - 4 - 11, 'x'));
    entry.set_text(text, {}, extra);
    // The error is caught by hand because its text matters too: it must name the combined length.
    try {
        _build_central_directory({entry});
        ADD_FAILURE() << "no error";
    } catch (const ZipRepairError& error) {
        EXPECT_NE(std::string(error.what()).find("65,536"), std::string::npos) << error.what();
    }
    // The check before any of it is written says the same.
    EXPECT_THROW(zip_repair::detail::check_central_directory({entry}), ZipRepairError);
    // One byte less gives 65,523 + 12 = 65,535, which just fits. The block's own length now claims
    // a byte more than is there, and both calls still accept the entry.
    entry.set_text(text, {}, std::string_view(extra).substr(0, extra.size() - 1));
    EXPECT_NO_THROW(_build_central_directory({entry}));
    EXPECT_NO_THROW(zip_repair::detail::check_central_directory({entry}));
}

// ZIP64 end record and locator before the end record, whose fields that do
// not fit hold their markers.
TEST(EndRecord, AddsZip64RecordsWhereAValueDoesNotFit) {
    struct Row {
        std::size_t count;
        std::uint64_t size, offset;
        std::uint16_t count_field;
        std::uint32_t size_field, offset_field;
    };
    // Each row overflows a different set of fields, and the others must keep their plain values. A
    // count of 65536 cut to 16 bits would read as 0, so it needs the marker.
    for (const Row& row : {Row{65536, 10, 20, 0xFFFF, 10, 20},
                           Row{70000, 0xFFFFFFFF, 20, 0xFFFF, 0xFFFFFFFF, 20},
                           Row{3, 10, FOUR_GIB + 7, 3, 10, 0xFFFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << row.count << ' ' << row.size << ' ' << row.offset);
        const std::string out = _build_end_record(row.count, row.size, row.offset);
        ASSERT_EQ(out.size(), 56u + 20 + 22);
        EXPECT_EQ(out.substr(0, 4), std::string("PK\x06\x06", 4));
        // The record's size leaves out its signature and this 8-byte field itself: 56 - 12 = 44.
        EXPECT_EQ(out.substr(4, 8), u64_bytes(44));
        EXPECT_EQ(get_u16(out, 12), 0x032D);
        EXPECT_EQ(get_u16(out, 14), 45);
        EXPECT_EQ(out.substr(16, 8), std::string(8, '\0'));  // disk numbers
        // The ZIP64 record repeats all the values in full, including those that fit the end
        // record.
        EXPECT_EQ(out.substr(24, 32), u64_bytes(row.count) + u64_bytes(row.count) +
                                          u64_bytes(row.size) + u64_bytes(row.offset));
        // The locator points at the ZIP64 record, which starts where the directory ends: in the
        // first row, at 20 + 10 = 30.
        EXPECT_EQ(out.substr(56, 20), std::string("PK\x06\x07\0\0\0\0", 8) +
                                          u64_bytes(row.offset + row.size) +
                                          std::string("\x01\0\0\0", 4));
        const std::string end = out.substr(76);
        EXPECT_EQ(end.substr(0, 8), std::string("PK\x05\x06\0\0\0\0", 8));
        EXPECT_EQ(get_u16(end, 8), row.count_field);
        EXPECT_EQ(get_u16(end, 10), row.count_field);
        EXPECT_EQ(get_u32(end, 12), row.size_field);
        EXPECT_EQ(get_u32(end, 16), row.offset_field);
    }
}

// The rows cover both sides of the first comma, 999 and 1,000, zeros inside a group, and the
// largest 64-bit value.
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

// Entries point into the store: what it kept stays where it is while the
// store fills up, takes in another's blocks and moves.
TEST(RecordText, KeptBytesStayWhereTheyAre) {
    RecordText own;
    // Each view into a store is paired with an independent copy of its bytes, so a block that
    // moved or was overwritten shows up as a difference.
    std::vector<std::pair<std::string_view, std::string>> kept;
    {
        RecordText other;
        for (int k = 0; k < 20000; ++k) {
            const std::string name = "name" + std::to_string(k);
            // Every seventh extra field is 40,000 bytes long among others under 50, which mixes
            // large and small requests in both stores.
            const std::string extra(static_cast<std::size_t>(k % 7 == 0 ? 40000 : k % 50), 'x');
            RecordText& store = k % 2 == 0 ? own : other;
            kept.emplace_back(store.keep(name, extra), name + extra);
        }
        // The other store is destroyed at the end of this scope, so its views stay valid only if
        // its blocks themselves change owner.
        own.take(std::move(other));
    }
    const RecordText moved = std::move(own);
    for (const auto& [view, bytes] : kept) {
        ASSERT_EQ(view, bytes);
    }
    Entry entry;
    EXPECT_TRUE(entry.name().empty() && entry.extra().empty());
    // Entries one after another with the same extra field, across many
    // blocks, names empty and long among them: each keeps its own bytes.
    RecordText shared;
    std::vector<Entry> entries(30000);
    const auto name_of = [](std::size_t k) {
        return k % 1000 == 7 ? std::string(20000, 'n') : k % 100 == 3 ? "" : "f" + std::to_string(k);
    };
    const auto extra_of = [](std::size_t k) { return std::string(k % 5000 == 0 ? 1 : 28, 'e'); };
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // The name and extra field are temporaries that end with this statement, so the entry must
        // refer to the store's bytes, not to these.
        entries[k].set_text(shared, name_of(k), extra_of(k));
    }
    // A second loop, so that a later entry overwriting an earlier one's text would be noticed.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        ASSERT_EQ(entries[k].name(), name_of(k)) << k;
        ASSERT_EQ(entries[k].extra(), extra_of(k)) << k;
    }
    // Kept bytes are the name with the extra field right behind it, and the 5 says where to split
    // them: "name3" and then "xxx". These came from the store destroyed above and now belong to
    // the moved one.
    entry.set_kept_text(kept[3].first, 5);
    EXPECT_EQ(entry.name(), "name3");
    EXPECT_EQ(entry.extra(), std::string(3, 'x'));
}
