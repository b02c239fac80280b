/*
 * Tests the local header scan of a ZIP file held in memory, which finds entries without help from
 * the central directory. Two table functions pair bytes made by the zip_builder helpers with the
 * offsets, sizes and skip counts expected, and a looping test runs the scan over each row. The
 * other tests build one input each, for field values, the archive's own directory, descriptor
 * preference and ZIP64 sizes. Expected offsets are mostly sums of the lengths of the pieces
 * joined, so a row's pieces and its offsets must be changed together. The scan's second argument
 * decides whether streamed entries are recovered or only counted.
 */
#include "zip_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zip_builder.h"

namespace {

using zip_repair::detail::_build_central_directory;
using zip_repair::detail::_build_end_record;
using zip_repair::detail::_find_local_entries;
using zip_repair::detail::Entry;
using zip_test::local_entries;
using zip_test::local_entry;
using zip_test::LocalFile;
using zip_test::streamed;
using zip_test::u64_le;
using Form = zip_test::DescriptorForm;

constexpr std::uint16_t DESCRIPTOR = zip_repair::detail::DATA_DESCRIPTOR_FLAG;

// A local header whose name length claims more bytes than follow it.
std::string header_running_past_end() {
    std::string header = local_entry({"n", ""});
    // The name length is the little-endian 16-bit value at byte 26, so the header now claims a
    // name of 65,535 bytes.
    header[26] = '\xff';
    header[27] = '\xff';
    return header;
}

// One input and what the scan should make of it. The label names the row in a failure message.
struct ScanCase {
    const char* label;
    std::string data;
    std::vector<std::uint64_t> offsets;
    // Headers counted but not returned as entries; in these rows, the ones that carry the
    // descriptor flag.
    std::size_t skipped;
};

std::vector<ScanCase> scan_cases() {
    // The data holds a local signature at its third byte. A scan that searched entry data would
    // stop there instead of jumping the 8 bytes to the next header at 30 + 5 + 8 = 43.
    const std::string first = local_entry({"a.txt", std::string("x PK\x03\x04 y", 8)});
    const std::string second = local_entry({"b.txt", "second"});
    // Two complete entries, one placed in the extra field and one in the data of the same streamed
    // header. Only the second may be found, which shows where the search resumes: 30 + 2 + 39 =
    // 71, just past the extra.
    const std::string dd_inner_extra = local_entry({"in-extra", "z"});
    const std::string dd_data = local_entry({"in-data", "y"});
    const std::string dd = local_entry({"dd", dd_data, DESCRIPTOR, dd_inner_extra});
    // The entry hidden in the data must stay unreported: once the claimed size passes the end of
    // the file, the scan stops and does not go back to search the data.
    std::string cut = local_entry({"cut", local_entry({"hidden", "h"})});
    cut[18] = '\xe8';  // compressed size 1000, far past the end
    cut[19] = '\x03';
    const std::string sig(zip_repair::detail::LOCAL_SIG);
    // A header needs 30 bytes. The third row puts its signature at offset 3 of 32 bytes, leaving
    // 29, one too few.
    return {
        {"empty", "", {}, 0},
        {"no signature", "just some bytes, not an archive", {}, 0},
        {"signature in the last 29 bytes", "abc" + sig + std::string(25, '\0'), {}, 0},
        {"signature inside a header's data is jumped over", first + second, {0, first.size()}, 0},
        {"name past the end resumes 4 bytes after the signature",
         header_running_past_end().substr(0, 30) + second,
         {30},
         0},
        {"descriptor header: counted, its extra not searched, its data searched",
         dd,
         {30 + 2 + dd_inner_extra.size()},
         1},
        {"descriptor flag wins over filled-in sizes",
         local_entry({"f", "data", DESCRIPTOR}),
         {},
         1},
        {"data past the end ends the scan", cut, {0}, 0},
    };
}

TEST(FindLocalEntries, FindsExactlyTheUsableHeaders) {
    for (const ScanCase& row : scan_cases()) {
        SCOPED_TRACE(row.label);
        // A structured binding has to name each member of the result, so sites and text appear
        // here though unused. Adding a member to the result means changing these lines too.
        const auto [entries, skipped, signature_found, sites, text] = _find_local_entries(row.data);
        std::vector<std::uint64_t> offsets;
        for (const Entry& entry : entries) {
            offsets.push_back(entry.offset);
        }
        EXPECT_EQ(offsets, row.offsets);
        EXPECT_EQ(skipped, row.skipped);
        // The signature counts as found even where no header is usable, as in the row with 29
        // bytes left.
        EXPECT_EQ(signature_found,
                  row.data.find(zip_repair::detail::LOCAL_SIG) != std::string::npos);
    }
}

TEST(FindLocalEntries, KeepsEveryFieldAndRawNameBytes) {
    const std::string name("\xff\xfe\x80 bad", 7);
    // The explicit length is needed because the fourth byte is zero: built from the bare literal,
    // the string would end after three bytes.
    const std::string extra("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);
    const std::string data = "prefix" + local_entry({name, "payload", 0x0800, extra});
    const auto [entries, skipped, signature_found, sites, text] = _find_local_entries(data);
    // Stops the test here on a wrong count, before entries[0] is read.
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
    EXPECT_EQ(entry.name(), name);
    EXPECT_EQ(entry.extra(), extra);
    EXPECT_EQ(skipped, 0u);
}

// A central directory repeats each entry's name and fields under a signature of its own. Appending
// one, with an end record, must add nothing to the three entries found.
TEST(FindLocalEntries, IgnoresTheArchivesOwnDirectory) {
    const std::vector<LocalFile> files = {{"one", "1"}, {"two", "22"}, {"three", "333"}};
    const std::string locals = local_entries(files);
    const auto scanned = _find_local_entries(locals);
    const std::string directory = _build_central_directory(scanned.entries);
    const std::string intact =
        locals + directory + _build_end_record(3, directory.size(), locals.size());
    const auto [entries, skipped, signature_found, sites, text] = _find_local_entries(intact);
    ASSERT_EQ(entries.size(), 3u);
    // The third header starts where the first two entries end: (30 + 3 + 1) + (30 + 3 + 2) = 69.
    EXPECT_EQ(entries[2].offset, local_entries({files[0], files[1]}).size());
    EXPECT_EQ(entries[2].name(), "three");
}

// --- entries written with a data descriptor, recovered ---------------------

struct DescriptorCase {
    const char* label;
    std::string data;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> sizes;  // compressed size of each entry
    std::size_t skipped;
};

std::vector<DescriptorCase> descriptor_cases() {
    const std::string plain = local_entry({"plain.txt", "plain data"});
    // The signed forms begin with the signature PK\x07\x08 and the unsigned ones directly with the
    // CRC-32. The 32-bit forms take 16 and 12 bytes, the 64-bit ones 24 and 20.
    const std::string a = streamed("a.txt", "alpha data", Form::signed32);
    const std::string b = streamed("b.txt", "bravo", Form::unsigned32);
    const std::string c = streamed("c.bin", "charlie!", Form::signed64);
    const std::string d = streamed("d.bin", "delta", Form::unsigned64);
    // A descriptor signature inside the data whose size field does not
    // match where it stands.
    const std::string lookalike = streamed(
        "e.txt",
        std::string("xx PK\x07\x08\x00\x00\x00\x00\x09\x00\x00\x00\x09\x00\x00\x00 yy", 22),
        Form::signed32);
    // A stored archive of streamed entries, itself streamed: the inner
    // descriptors' sizes count from the inner headers, so none ends the outer.
    const std::string inner = streamed("in-1", "first inner", Form::signed32) +
                              streamed("in-2", "second inner", Form::unsigned32);
    // Measured from the outer data's start, the first inner descriptor stands at 30 + 4 + 11 = 45
    // but records 11, so it cannot be the outer entry's end.
    const std::string nested = streamed("nested.zip", inner, Form::signed32);
    const std::string folder = streamed("folder/", "", Form::signed32);
    const std::string empty_unsigned = streamed("empty", "", Form::unsigned32);
    std::string cut = streamed("cut.txt", "this one is cut off before its end", Form::signed32);
    // Takes off the 16-byte descriptor and the last 4 data bytes, so no descriptor for this entry
    // remains.
    cut.resize(cut.size() - 20);
    // The look-alike stands 3 bytes into its data but records 9. Cutting at 45 keeps the 37 bytes
    // of header and name plus 8 of data, so what follows begins 45 bytes after the cut entry's
    // start.
    return {
        {"signed descriptor, then a plain entry", a + plain, {0, a.size()}, {10, 10}, 0},
        {"unsigned descriptor before a header", b + plain, {0, b.size()}, {5, 10}, 0},
        {"unsigned descriptor at the end of the file", plain + b, {0, plain.size()}, {10, 5}, 0},
        {"64-bit forms beside a ZIP64 field", c + d, {0, c.size()}, {8, 5}, 0},
        {"look-alike inside the data", lookalike + a, {0, lookalike.size()}, {22, 10}, 0},
        {"nested archive with descriptors of its own",
         nested + plain,
         {0, nested.size()},
         {inner.size(), 10},
         0},
        {"zero-length entries and folders",
         folder + empty_unsigned + plain,
         {0, folder.size(), folder.size() + empty_unsigned.size()},
         {0, 0, 10},
         0},
        {"descriptor never found: counted, its data searched",
         a + cut.substr(0, 45) + plain,
         {0, a.size() + 45},
         {10, 10},
         1},
        {"cut off at the end", a + cut, {0}, {10}, 1},
        {"two without a descriptor, the second matched against what the first searched",
         cut.substr(0, 45) + cut.substr(0, 45) + b + plain,
         {90, 90 + b.size()},
         {5, 10},
         2},
    };
}

TEST(FindLocalEntries, EndsStreamedEntriesAtTheirDescriptor) {
    for (const DescriptorCase& row : descriptor_cases()) {
        SCOPED_TRACE(row.label);
        const auto [entries, skipped, signature_found, sites, text] = _find_local_entries(row.data, true);
        std::vector<std::uint64_t> offsets;
        std::vector<std::uint64_t> sizes;
        for (const Entry& entry : entries) {
            offsets.push_back(entry.offset);
            sizes.push_back(entry.compressed_size);
            // The entries here are stored, not compressed, so both sizes must be equal.
            EXPECT_EQ(entry.compressed_size, entry.uncompressed_size) << entry.name();
            // A 64-bit descriptor's sizes came through the header's ZIP64 field.
            EXPECT_EQ(entry.sizes_from_zip64, !entry.extra().empty()) << entry.name();
            // Checks the recovered CRC-32 against the bytes the entry spans, which ties
            // data_offset and the size to the right place in the input.
            if (entry.from_descriptor) {
                EXPECT_EQ(entry.crc32, zip_test::crc32_of(row.data.substr(entry.data_offset,
                                                                          entry.compressed_size)))
                    << entry.name();
            }
        }
        EXPECT_EQ(offsets, row.offsets);
        EXPECT_EQ(sizes, row.sizes);
        EXPECT_EQ(skipped, row.skipped);
    }
    // Off, every streamed header is only counted, as before.
    const auto off = _find_local_entries(descriptor_cases()[0].data, false);
    // Only the plain entry is returned; the streamed one before it moves to the skipped count.
    EXPECT_EQ(off.entries.size(), 1u);
    EXPECT_EQ(off.skipped, 1u);
}

// Where a signed and an unsigned descriptor both start at the same place, the
// signed one is taken: here "PK\x07\x08" reads as an unsigned descriptor's
// CRC, and the signed one's uncompressed size as the next header's signature.
TEST(FindLocalEntries, PrefersTheSignedDescriptorAtTheSamePlace) {
    std::string header = local_entry({"x", "", DESCRIPTOR});
    // Clears the CRC-32 and both sizes, bytes 14 to 25, so the values expected below can come only
    // from the descriptor.
    header.replace(14, 12, 12, '\0');
    std::string data = header + "0123" + "PK\x07\x08";
    // Read as unsigned, these are the two sizes, both matching the 4 data bytes. Read as signed,
    // they are the CRC-32 and the compressed size, which matches as well.
    zip_test::put_u32(data, 4);
    zip_test::put_u32(data, 4);
    data += local_entry({"y", "z"});
    const auto [entries, skipped, signature_found, sites, text] = _find_local_entries(data, true);
    ASSERT_EQ(entries.size(), 1u) << "the scan resumed after the signed form, inside y's header";
    EXPECT_EQ(entries[0].crc32, 4u);
    EXPECT_EQ(entries[0].compressed_size, 4u);
    // The bytes PK\x03\x04 of y's header, read as a little-endian number.
    EXPECT_EQ(entries[0].uncompressed_size, 0x04034B50u);
}

TEST(FindLocalEntries, TakesSizesFromTheZip64FieldOfMarkedHeaders) {
    const std::string data = "0123456789";
    // Field id 1, then a length of 16 bytes for two 64-bit sizes.
    const std::string zip64 = std::string("\x01\x00\x10\x00", 4) + u64_le(10) + u64_le(10);
    std::string marked = local_entry({"m", data, 0, zip64});
    // All ones in both 32-bit sizes is the mark that sends a reader to the ZIP64 field.
    marked.replace(18, 8, 8, '\xff');
    // The 99 must be ignored, since the header's own sizes are not marked.
    std::string unmarked_field =
        local_entry({"n", data, 0, std::string("\x01\x00\x08\x00", 4) + u64_le(99)});
    std::string too_short =
        local_entry({"s", data, 0, std::string("\x01\x00\x08\x00", 4) + u64_le(10)});
    too_short.replace(18, 8, 8, '\xff');  // two marked values, one in the field

    // The entry with the short field has to come last: its size stays at 0xFFFFFFFF, which runs
    // past the end and ends the scan.
    const auto [entries, skipped, signature_found, sites, text] =
        _find_local_entries(marked + unmarked_field + too_short, false);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].compressed_size, 10u);
    EXPECT_TRUE(entries[0].sizes_from_zip64);
    EXPECT_EQ(entries[1].offset, marked.size()) << "the scan jumped over the 64-bit size";
    EXPECT_EQ(entries[1].compressed_size, 10u);
    EXPECT_FALSE(entries[1].sizes_from_zip64);
    EXPECT_EQ(entries[2].compressed_size, 0xFFFFFFFFu) << "the 32-bit values stand";
    EXPECT_FALSE(entries[2].sizes_from_zip64);
}

}  // namespace
