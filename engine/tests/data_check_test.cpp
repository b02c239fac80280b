/*
 * Builds archives in memory and compares the state check_entries gives each entry with the
 * expected one. Archive writes the bytes and the matching Entry records together, so no scan is
 * needed to get the entries. The case table serves two tests: one runs each row beside an intact
 * neighbour, the other joins all rows into one archive and reads it from a file with several
 * threads. Two further tables pin down how raw name bytes are decoded for display and which
 * characters are escaped before text reaches a terminal.
 */
#include "data_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "display_name.h"
#include "printable.h"
#include "file_io.h"
#include "zip_builder.h"
#include "zip_records.h"

namespace {

namespace zr = zip_repair::detail;
using zr::DataState;
using zr::Entry;
using zip_test::raw_deflate;

// An archive's bytes and the entries a scan of them would give.
struct Archive {
    std::string bytes;
    std::vector<Entry> entries;
    // Handed to set_text for each entry's name, so it is kept beside the entries for as long as
    // they are in use.
    zip_repair::detail::RecordText text;

    // Takes the CRC and the uncompressed size as given, without checking them against the data, so
    // a case can record wrong ones. Only the compressed size is taken from stored_bytes.
    void add(const std::string& stored_bytes, std::uint16_t method, std::uint32_t crc,
             std::uint64_t uncompressed, std::uint16_t flags = 0) {
        Entry entry;
        // Offsets are read off the growing string, so the order of these steps matters: offset
        // before the header goes in, data_offset after it. For a first entry "x" named "entry0",
        // offset is 0, data_offset is 30 + 6 = 36, and the next entry starts at 37.
        entry.offset = bytes.size();
        entry.method = method;
        entry.flags = flags;
        entry.crc32 = crc;
        entry.compressed_size = stored_bytes.size();
        entry.uncompressed_size = uncompressed;
        entry.set_text(text, "entry" + std::to_string(entries.size()), {});
        bytes += std::string(30, 'h') + std::string(entry.name());  // the header's place
        entry.data_offset = bytes.size();
        bytes += stored_bytes;
        entries.push_back(entry);
    }
};

// Text that deflate shrinks, long enough to need several output buffers.
std::string text() {
    std::string out;
    // 7919 and 10007 share no factor, so the numbers (0, 7919, 5831, ...) repeat only after 10,007
    // lines. That is about 99 kB, farther back than deflate's 32 KiB window reaches. The whole
    // text is close to 198 kB.
    for (int k = 0; k < 20000; ++k) out += "line " + std::to_string(k * 7919 % 10007) + "\n";
    return out;
}

// Each build appends exactly one entry, and expected is the state of that entry. The lambdas
// capture nothing, which lets them convert to a plain function pointer.
struct CheckCase {
    const char* label;
    void (*build)(Archive&);
    DataState expected;
};

const std::string TEXT = text();
// Must stay below TEXT: globals in one source file are initialised in the order they are defined.
const std::uint32_t TEXT_CRC = zip_test::crc32_of(TEXT);

// The row that shortens the archive has to stay last, because the threaded test picks it by its
// position.
const CheckCase CASES[] = {
    {"stored", [](Archive& a) { a.add(TEXT, 0, TEXT_CRC, TEXT.size()); }, DataState::intact},
    {"stored, one byte flipped",
     [](Archive& a) {
         std::string bad = TEXT;
         // Flipping a bit keeps the length, so the sizes still agree and only the CRC can show the
         // damage.
         bad[5000] ^= 1;
         a.add(bad, 0, TEXT_CRC, TEXT.size());
     },
     DataState::crc_mismatch},
    {"stored, sizes differ", [](Archive& a) { a.add(TEXT, 0, TEXT_CRC, TEXT.size() + 1); },
     DataState::size_mismatch},
    {"deflated", [](Archive& a) { a.add(raw_deflate(TEXT), 8, TEXT_CRC, TEXT.size()); },
     DataState::intact},
    {"deflated, bytes after the stream's end",
     [](Archive& a) { a.add(raw_deflate(TEXT) + "trailing", 8, TEXT_CRC, TEXT.size()); },
     DataState::intact},
    {"deflated, wrong CRC", [](Archive& a) { a.add(raw_deflate(TEXT), 8, TEXT_CRC ^ 1, TEXT.size()); },
     DataState::crc_mismatch},
    {"deflated, recorded size too small",
     [](Archive& a) { a.add(raw_deflate(TEXT), 8, TEXT_CRC, TEXT.size() - 1); },
     DataState::size_mismatch},
    {"deflated, recorded size too large",
     [](Archive& a) { a.add(raw_deflate(TEXT), 8, TEXT_CRC, TEXT.size() + 1); },
     DataState::size_mismatch},
    {"deflated, stream cut short",
     [](Archive& a) {
         // add records the halved length as the compressed size, so the entry lies wholly inside
         // the archive. What fails is the stream, which never reaches its end, hence bad_deflate
         // and not cut_off.
         const std::string packed = raw_deflate(TEXT);
         a.add(packed.substr(0, packed.size() / 2), 8, TEXT_CRC, TEXT.size());
     },
     DataState::bad_deflate},
    {"not deflate data at all", [](Archive& a) { a.add(std::string(100, '\xff'), 8, 0, 100); },
     DataState::bad_deflate},
    {"empty, deflate method, no bytes", [](Archive& a) { a.add("", 8, 0, 0); }, DataState::intact},
    {"encrypted", [](Archive& a) { a.add(TEXT, 0, 0, TEXT.size(), zr::ENCRYPTED_FLAG); },
     DataState::unchecked},
    {"PPMd, which is never decoded", [](Archive& a) { a.add("\x07\x00\x50\x00", 98, 1, 99); },
     DataState::unchecked},
    {"cut off by the end of the file, even encrypted",
     [](Archive& a) {
         a.add(TEXT, 0, TEXT_CRC, TEXT.size(), zr::ENCRYPTED_FLAG);
         // The recorded size still covers the 10 bytes removed, so the data runs past the
         // archive's end. This outranks the encryption flag, which alone would give unchecked.
         a.bytes.resize(a.bytes.size() - 10);
     },
     DataState::cut_off},
};

TEST(CheckEntries, GivesEachEntryItsState) {
    for (const CheckCase& row : CASES) {
        SCOPED_TRACE(row.label);
        Archive archive;
        archive.add("x", 0, zip_test::crc32_of("x"), 1);  // a neighbour that stays intact
        row.build(archive);
        const zr::MemorySource source(archive.bytes);
        EXPECT_EQ(zr::check_entries(source, archive.entries),
                  (std::vector<DataState>{DataState::intact, row.expected}));
    }
}

// Read from a file by several threads at once, each entry gets the state
// one thread alone gives it.
TEST(CheckEntries, ThreadsReadingAFileAgreeWithOneThread) {
    Archive archive;
    for (const CheckCase& row : CASES) {
        // The shortening row is left out here: an entry appended after it would fill the missing
        // bytes, and its data would no longer run past the end.
        if (row.expected != DataState::cut_off) row.build(archive);
    }
    for (int k = 0; k < 40; ++k) archive.add(raw_deflate(TEXT), 8, TEXT_CRC, TEXT.size());
    CASES[std::size(CASES) - 1].build(archive);
    zip_test::TempDir dir;
    zip_test::write_bytes(dir / "a.zip", archive.bytes);
    const zr::InputFile file(dir / "a.zip");
    const zr::MemorySource memory(archive.bytes);
    const std::vector<DataState> alone = zr::check_entries(memory, archive.entries, 1);
    // States come back in the order of the entries, whichever thread finishes first, so the two
    // lists can be compared directly.
    EXPECT_EQ(zr::check_entries(file, archive.entries, 8), alone);
    // Agreement alone would also hold if both runs missed the cut, so the last state is checked by
    // itself.
    EXPECT_EQ(alone.back(), DataState::cut_off);
}

TEST(DisplayName, DecodesAsReadersShowNames) {
    struct Row {
        std::string raw;
        std::uint16_t flags;
        std::string shown;
    };
    // Literals are split after some escapes because a hex escape takes in every hex digit that
    // follows: "\x9fe" would be one escape, not a byte and an "e". The rows show the rule: with
    // the flag, broken UTF-8 becomes U+FFFD; without it, a valid UTF-8 name is kept and any other
    // is read wholly as code page 437.
    const Row rows[] = {
        {"plain.txt", 0, "plain.txt"},
        {"gr\xc3\xbc\xc3\x9f" "e.txt", 0, "gr\xc3\xbc\xc3\x9f" "e.txt"},  // UTF-8 without the flag
        {"\x81" "ber\xe1.txt", 0, "\xc3\xbc" "ber\xc3\x9f.txt"},          // code page 437
        {"\xb0\xdb\xfe", 0, "\xe2\x96\x91\xe2\x96\x88\xe2\x96\xa0"},
        {"bad\xff" "end", zr::UTF8_FLAG, "bad\xef\xbf\xbd" "end"},
        {"cut\xe6\x97", zr::UTF8_FLAG, "cut\xef\xbf\xbd"},  // one U+FFFD for the cut sequence
        {"\xed\xa0\x80", 0, "\xcf\x86\xc3\xa1\xc3\x87"},  // a surrogate is no UTF-8: CP437
    };
    for (const Row& row : rows) {
        EXPECT_EQ(zr::display_name(row.raw, row.flags), row.shown) << row.raw;
    }
}

TEST(Printable, EscapesWhatWouldActOnATerminalInsteadOfShowing) {
    struct Row {
        std::string text;
        std::string shown;
    };
    // Escaping goes byte by byte, so U+009B gives two escapes. The direction controls U+202A to
    // U+202E and U+2066 to U+2069 are tested at their edges, and the neighbours U+2029, U+202F,
    // U+2065 and U+206A must pass unchanged. The last row gives its length, since a plain literal
    // would end at the NUL.
    const Row rows[] = {
        {"plain name.zip", "plain name.zip"},
        {"\x1b]0;owned\x07x\x1b[2J.zip", "\\x1b]0;owned\\x07x\\x1b[2J.zip"},  // C0 controls
        {"two\nlines\r\t", "two\\x0alines\\x0d\\x09"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "2J \xc2\x80", "c1 \\xc2\\x9b2J \\xc2\\x80"},  // U+009B, U+0080
        {"\xc2\xa0nbsp \xc3\xa9t\xc3\xa9", "\xc2\xa0nbsp \xc3\xa9t\xc3\xa9"},  // U+00A0 and on kept
        {"evil\xe2\x80\xae" "exe.zip", "evil\\xe2\\x80\\xaeexe.zip"},  // U+202E
        {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"bad\xff" "byte \xe6\x97", "bad\\xffbyte \\xe6\\x97"},  // no UTF-8
        {"\xf0\x9f\x93\xa6 \xe6\x97\xa5", "\xf0\x9f\x93\xa6 \xe6\x97\xa5"},
        {std::string("nul\0", 4), "nul\\x00"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(zip_repair::printable(row.text), row.shown) << row.text;
    }
}

}  // namespace
