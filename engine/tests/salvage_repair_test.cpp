// Salvage in the repaired copy: what is rewritten, where it lands, and what
// the directory then says, read back by a reader of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "salvage_rewrite.h"
#include "zip_builder.h"
#include "zip_records.h"
#include "zip_repair.h"

namespace {

namespace fs = std::filesystem;
namespace zr = zip_repair::detail;
using zip_repair::RepairOptions;
using zip_repair::RepairResult;
using zip_test::crc32_of;
using zip_test::get_u16;
using zip_test::get_u32;
using zip_test::local_entry;
using zip_test::raw_deflate;
using zip_test::read_bytes;
using zip_test::TempDir;
using zip_test::write_bytes;

constexpr RepairOptions SALVAGE{false, false, true};
constexpr RepairOptions SALVAGE_STREAMED{true, false, true};

// One entry as the copy's directory records it, with what its local header
// and data say, checked against each other as a reader would.
struct Listed {
    std::uint32_t offset = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::string data;  // stored entries only
};

// Reads a copy's directory (no ZIP64) and each entry's local header; a
// plain stored entry's data must give its CRC-32.
std::map<std::string, Listed> read_copy(const std::string& out) {
    std::map<std::string, Listed> listed;
    const std::size_t end = out.size() - 22;
    EXPECT_EQ(out.substr(end, 4), "PK\x05\x06");
    std::size_t at = get_u32(out, end + 16);
    for (std::size_t k = 0; k < get_u16(out, end + 10); ++k) {
        EXPECT_EQ(out.substr(at, 4), "PK\x01\x02");
        Listed entry;
        entry.flags = get_u16(out, at + 8);
        entry.method = get_u16(out, at + 10);
        entry.crc32 = get_u32(out, at + 16);
        const std::uint32_t compressed = get_u32(out, at + 20);
        const std::string name = out.substr(at + 46, get_u16(out, at + 28));
        entry.offset = get_u32(out, at + 42);
        const std::size_t local = entry.offset;
        EXPECT_EQ(out.substr(local, 4), "PK\x03\x04") << name;
        EXPECT_EQ(out.substr(local + 6, 20), out.substr(at + 8, 20))
            << name << ": flags, method, times, CRC-32 and sizes as in the directory";
        EXPECT_EQ(out.substr(local + 30, name.size()), name);
        if (entry.method == 0 && (entry.flags & zr::ENCRYPTED_FLAG) == 0) {
            entry.data = out.substr(local + 30 + name.size() + get_u16(out, local + 28), compressed);
            EXPECT_EQ(crc32_of(entry.data), entry.crc32) << name;
        }
        at += 46 + name.size() + get_u16(out, at + 30);
        listed[name] = entry;
    }
    EXPECT_EQ(at, end);
    return listed;
}

// A deflated entry's local header and data.
std::string deflated_entry(const std::string& name, const std::string& data,
                           const std::string& packed) {
    std::string entry = local_entry({name, packed});
    zip_test::put_u16(entry, 0);
    entry.replace(8, 2, std::string("\x08\x00", 2));
    std::string fields;
    zip_test::put_u32(fields, crc32_of(data));
    zip_test::put_u32(fields, static_cast<std::uint32_t>(packed.size()));
    zip_test::put_u32(fields, static_cast<std::uint32_t>(data.size()));
    entry.replace(14, 12, fields);
    entry.resize(entry.size() - 2);
    return entry;
}

// Text in which deflate finds long matches, in several blocks.
std::string some_text() {
    std::string out;
    for (int k = 0; k < 6000; ++k) out += "row " + std::to_string(k * 7919 % 10007) + " of the table\n";
    return out;
}

class Salvage : public testing::Test {
protected:
    RepairResult repair(const std::string& bytes, const RepairOptions& options = SALVAGE) {
        write_bytes(dir / "in.zip", bytes);
        lines.clear();
        return zip_repair::repair_zip(
            dir / "in.zip", dir / "out.zip",
            [this](const std::string& line) { lines.push_back(line); }, options);
    }
    std::string out() const { return read_bytes(dir / "out.zip"); }

    TempDir dir;
    std::vector<std::string> lines;
};

// What salvage does to each kind of damage whose outcome does not depend on
// how far the block search gets: the rewritten data is what could be read
// and nothing else, every record agrees with its header, and entries that
// cannot be rewritten stay where they were.
TEST_F(Salvage, RewritesWhatCanBeReadAndLeavesTheRest) {
    const std::string text = some_text();
    const std::string packed = raw_deflate(text);
    const std::string intact = local_entry({"intact.txt", "fine"});
    std::string stored_bad = local_entry({"stored.txt", text});
    stored_bad[stored_bad.size() - 100] ^= 0x55;  // three bits: no single one explains it
    std::string encrypted = local_entry({"secret.bin", "xxxxxxxx", zr::ENCRYPTED_FLAG});
    encrypted.back() ^= 1;
    std::string ppmd = local_entry({"words.ppmd", "\x07\x00\x50\x00"});
    ppmd.replace(8, 2, std::string("\x62\x00", 2));  // method 98, which is never decoded
    const std::string cut = deflated_entry("cut.txt", text, packed);
    const std::string input =
        intact + stored_bad + encrypted + ppmd + cut.substr(0, cut.size() - packed.size() / 2);

    const RepairResult result = repair(input);
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.entries_found, 5u);
    EXPECT_EQ(result.entries_intact, 1u);
    EXPECT_EQ(result.entries_unchecked, 2u) << "encrypted and PPMd are not checked";
    EXPECT_EQ(result.damaged_names, (std::vector<std::string>{"stored.txt", "cut.txt"}));
    EXPECT_EQ(result.entries_salvaged, 2u);
    EXPECT_EQ(result.entries_corrected, 0u);
    EXPECT_EQ(result.bytes_lost, 0u) << "nothing is known to follow what was read";

    const std::string copy = out();
    EXPECT_EQ(copy.substr(0, input.size()), input);
    // Into a folder still to be made, the copy is written after the scan
    // rather than beside it: the same bytes.
    zip_repair::repair_zip(dir / "in.zip", dir / "new" / "out.zip", {}, SALVAGE);
    EXPECT_EQ(read_bytes(dir / "new" / "out.zip"), copy);
    const auto listed = read_copy(copy);
    for (const char* kept : {"intact.txt", "secret.bin", "words.ppmd"}) {
        EXPECT_LT(listed.at(kept).offset, input.size()) << kept;
    }
    EXPECT_EQ(listed.at("secret.bin").flags, zr::ENCRYPTED_FLAG);
    EXPECT_EQ(listed.at("words.ppmd").method, 98);
    // Stored data stays as it is.
    EXPECT_EQ(listed.at("stored.txt").offset, input.size());
    EXPECT_EQ(listed.at("stored.txt").data, text.substr(0, text.size() - 100) +
                                                char(text[text.size() - 100] ^ 0x55) +
                                                text.substr(text.size() - 99));
    // Cut off: a prefix of the text, nothing added after it.
    const Listed& rewritten = listed.at("cut.txt");
    EXPECT_GT(rewritten.offset, input.size());
    EXPECT_EQ(rewritten.method, 0);
    EXPECT_GT(rewritten.data.size(), 0u);
    EXPECT_LT(rewritten.data.size(), text.size());
    EXPECT_EQ(rewritten.data, text.substr(0, rewritten.data.size()));
    // Three flipped bits nothing locates: the stored text is decoded whole,
    // but not one byte of it is vouched for.
    EXPECT_EQ(result.bytes_recovered, rewritten.data.size());
    EXPECT_EQ(result.bytes_unverified, text.size());
}

// Salvaged bytes reach the copy from the scratch files planning wrote them
// to, stored ones straight from the input; into a folder still to be made,
// where no scratch file can be, by playing the plans back: the same bytes.
TEST_F(Salvage, WritesThePlannedBytesWithOrWithoutScratchFiles) {
    std::string text;
    for (int k = 0; k < 6; ++k) {
        text += some_text();
    }
    std::string packed = raw_deflate(text);
    packed.replace(packed.size() / 2, 4096, 4096, '\0');
    const std::string zeroed = deflated_entry("zeroed.txt", text, packed);
    // Letters at random: the tail after the damage soon stops depending on
    // what was lost, and the trial that found it has the rest.
    std::string letters = zip_test::random_bytes(400'000, 5);
    for (char& c : letters) {
        c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 63));
    }
    std::string packed_letters = raw_deflate(letters);
    packed_letters.replace(packed_letters.size() / 2, 4096, 4096, '\0');
    const std::string letters_entry = deflated_entry("letters.txt", letters, packed_letters);
    std::string flipped = local_entry({"flipped.txt", text});
    flipped[flipped.size() - text.size() / 3] ^= 0x10;
    const std::string input = zeroed + letters_entry + flipped;

    const RepairResult result = repair(input);
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.entries_salvaged, 3u);
    EXPECT_EQ(result.entries_corrected, 1u);
    const std::string copy = out();
    const auto listed = read_copy(copy);
    EXPECT_EQ(listed.at("flipped.txt").data, text);
    EXPECT_EQ(listed.at("zeroed.txt").offset, input.size());

    zip_repair::repair_zip(dir / "in.zip", dir / "new" / "out.zip", {}, SALVAGE);
    EXPECT_EQ(read_bytes(dir / "new" / "out.zip"), copy);
}

// A streamed entry whose descriptor is missing joins the directory with
// salvage, its data ending at the next header or the end of the file;
// without salvage it is left out as before.
TEST_F(Salvage, KeepsStreamedEntriesWithoutTheirDescriptor) {
    using zip_test::DescriptorForm;
    const std::string text = some_text();
    std::string lost = zip_test::streamed("lost.txt", text, DescriptorForm::signed32);
    lost.resize(lost.size() - 16);  // its descriptor is gone
    // Sizes a streamed header should not hold, which no one may trust.
    lost.replace(14, 12, std::string(12, '\xf0'));
    std::string empty = zip_test::streamed("empty", "", DescriptorForm::signed32);
    empty.resize(empty.size() - 16);
    std::string cut = zip_test::streamed("cut.txt", text, DescriptorForm::signed32);
    cut.resize(cut.size() - 1000);
    const std::string after = local_entry({"after.txt", "still here"});
    const std::string input = lost + after + empty + cut;

    const RepairResult plain = repair(input, {true, true});
    EXPECT_EQ(plain.entries_found, 1u);
    EXPECT_EQ(plain.entries_skipped, 3u);

    const RepairResult result = repair(input, SALVAGE_STREAMED);
    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.entries_found, 4u);
    EXPECT_EQ(result.entries_skipped, 0u);
    EXPECT_EQ(result.entries_from_descriptors, 0u);
    EXPECT_EQ(result.damaged_names, (std::vector<std::string>{"lost.txt", "empty", "cut.txt"}));
    EXPECT_EQ(result.entries_salvaged, 3u);
    EXPECT_EQ(result.entries_corrected, 0u) << "nothing recorded what the data should give";
    EXPECT_EQ(result.bytes_lost, 0u);
    EXPECT_EQ(result.notes[1], "Damaged data in 3 file(s): lost.txt (its data descriptor is "
                               "missing); empty (its data descriptor is missing); cut.txt (its "
                               "data descriptor is missing).");
    const auto listed = read_copy(out());
    EXPECT_EQ(listed.at("after.txt").offset, lost.size());
    EXPECT_EQ(listed.at("lost.txt").data, text) << "its data ends where the next header starts";
    EXPECT_EQ(listed.at("lost.txt").flags & zr::DATA_DESCRIPTOR_FLAG, 0);
    EXPECT_EQ(listed.at("empty").data, "");
    EXPECT_EQ(listed.at("cut.txt").data, text.substr(0, text.size() - 1000 + 16));
    EXPECT_EQ(result.bytes_recovered, 2 * text.size() - 1000 + 16);
}

// With salvage on, an archive without damage gives the bytes, notes and
// lines of the check alone.
TEST_F(Salvage, ChangesNothingWithoutDamage) {
    const std::string input = local_entry({"a", "alpha"}) + local_entry({"b", "bravo"});
    const RepairResult checked = repair(input, {false, true, false});
    const std::string checked_copy = out();
    const RepairResult result = repair(input, SALVAGE);
    EXPECT_EQ(out(), checked_copy);
    EXPECT_EQ(result.entries_intact, 2u);
    EXPECT_EQ(result.entries_salvaged, 0u);
    EXPECT_EQ(result.notes, checked.notes);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Found 2 recoverable file(s).",
                         "Checked 2 file(s): 2 intact, 0 damaged, 0 not checked."}));
}

// The line and note: counts with commas, twenty names with their share,
// the rest counted. A CRC-32 nothing in the data explains leaves every
// byte decoded but unverified.
TEST_F(Salvage, NamesTwentySalvagedFilesAndCountsTheRest) {
    std::string input;
    for (int k = 0; k < 22; ++k) {
        std::string entry = local_entry({std::string("f").append(std::to_string(k)), std::string(100, 'a' + k % 26)});
        entry.replace(14, 4, "\x01\x02\x03\x04");  // a CRC-32 no one bit explains
        input += entry;
    }
    const RepairResult result = repair(input);
    EXPECT_EQ(result.entries_salvaged, 22u);
    EXPECT_EQ(result.bytes_unverified, 2200u);
    EXPECT_EQ(lines.back(), "Salvaged 22 damaged file(s): 2,200 unverified.");
    const std::string& note = result.notes.back();
    const std::string share = " (damage not located: 100% decoded, none verified)";
    EXPECT_EQ(note.rfind("Salvaged 22 damaged file(s): f0" + share + "; f1" + share, 0), 0u)
        << note;
    EXPECT_NE(note.find("; f19" + share + "; and 2 more."), std::string::npos) << note;
    EXPECT_EQ(note.find("f20"), std::string::npos) << note;
}

TEST(SalvageShare, SaysHowMuchOfTheRecordedSizeCameBack) {
    struct Row {
        std::uint64_t recorded;
        std::uint64_t recovered;
        bool corrected;
        const char* expected;
        std::uint64_t guessed = 0;
        std::uint64_t unverified = 0;
        std::uint64_t lost = 0;
    };
    const Row rows[] = {
        {1000, 1000, true, "corrected exactly"},
        {1000, 973, false, "97.3% recovered"},
        {1000, 1000, false, "100% recovered"},
        {100000, 99999, false, "99.9% recovered"},  // rounded down: not whole
        {1000, 0, false, "0.0% recovered"},
        {0, 4096, false, "4,096 byte(s) recovered"},  // a streamed entry's header says 0
        {10, 4096, false, "4,096 byte(s) recovered"},
        {1000, 700, false, "70.0% recovered, 5.0% guessed, 15.0% unverified, 10.0% lost", 50, 150,
         100},
        {1000, 0, false, "damage not located: 100% decoded, none verified", 0, 1000},
        {1000, 0, false, "damage not located: 99.0% decoded, none verified", 0, 990, 10},
        {0, 0, false, "damage not located: 4,096 byte(s) decoded, none verified", 0, 4096},
    };
    for (const Row& row : rows) {
        zr::Entry entry;
        entry.uncompressed_size = row.recorded;
        zr::SalvagePlan plan;
        plan.rewritten = true;
        plan.corrected = row.corrected;
        plan.bytes_recovered = row.recovered;
        plan.bytes_guessed = row.guessed;
        plan.bytes_unverified = row.unverified;
        plan.bytes_lost = row.lost;
        EXPECT_EQ(zr::salvage_share(entry, plan), row.expected) << row.recorded << " " << row.recovered;
    }
}

// Sizes past 4 GiB: the new header's 32-bit fields hold the marker and a
// ZIP64 field both sizes; the directory's record says the same.
TEST(SalvageRecords, UseZip64WhereTheNewSizesNeedIt) {
    zr::Entry original;
    zr::RecordText text;
    original.flags = zr::DATA_DESCRIPTOR_FLAG | zr::UTF8_FLAG | 2;
    original.method = 8;
    original.version_needed = 45;
    const std::string timestamp("\x55\x54\x01\x00\x09", 5);
    original.set_text(text, "big.bin",
                      std::string("\x01\x00\x10\x00", 4) + std::string(16, '\x07') + timestamp);
    std::vector<zr::SalvagePlan> plans(2);
    plans[1].rewritten = true;
    plans[1].size = std::uint64_t{5} << 30;
    plans[1].crc32 = 0xCAFEF00D;
    std::uint64_t end = 0;
    const auto listed = zr::rewritten_entries({zr::Entry{}, original}, plans, 1000, end, text);
    EXPECT_EQ(listed[1].offset, 1000u);
    EXPECT_EQ(end, 1000 + 30 + 7 + 20 + 5 + plans[1].size);

    const std::string header = zr::_build_local_header(listed[1]);
    EXPECT_EQ(get_u16(header, 4), 45);
    EXPECT_EQ(get_u16(header, 6), zr::UTF8_FLAG) << "bits 0 to 3 clear, bit 11 kept";
    EXPECT_EQ(get_u16(header, 8), 0);
    EXPECT_EQ(get_u32(header, 14), 0xCAFEF00Du);
    EXPECT_EQ(get_u32(header, 18), 0xFFFFFFFFu);
    EXPECT_EQ(get_u32(header, 22), 0xFFFFFFFFu);
    EXPECT_EQ(header.substr(30), "big.bin" + std::string("\x01\x00\x10\x00", 4) +
                                     zip_test::u64_le(plans[1].size) +
                                     zip_test::u64_le(plans[1].size) + timestamp);

    const std::string record = zr::_build_central_directory({listed[1]});
    EXPECT_EQ(get_u16(record, 6), 45);
    EXPECT_EQ(get_u32(record, 20), 0xFFFFFFFFu);
    EXPECT_EQ(get_u32(record, 42), 1000u);
    EXPECT_EQ(record.substr(46 + 7, 20), header.substr(37, 20));
}

// A source that fails every read, as a disk giving up would.
class FailingSource final : public zr::ByteSource {
public:
    std::uint64_t size() const override { return 1 << 20; }
    void read(std::uint64_t, char*, std::size_t) const override {
        throw zip_repair::ZipRepairError("the disk gave up");
    }
};

// Damaged entries handed over as the check finds them, from its threads and
// in whatever order they finish, get the plans that planning them all after
// the check gives, and those not handed over are planned then; a failure
// while one is planned comes out where the plans are taken, and plans begun
// are waited for where nothing takes them.
TEST(SalvagesAhead, PlanWhatPlanningAfterTheCheckPlans) {
    const std::string text = some_text();
    std::string bytes;
    std::vector<zr::Entry> entries;
    for (int k = 0; k < 12; ++k) {
        std::string data = k % 3 == 2 ? text : raw_deflate(text);
        if (k % 2 == 0) {
            data.replace(data.size() / (k % 4 + 2), 300, 300, '\0');
        }
        zr::Entry entry;
        entry.offset = bytes.size();
        entry.data_offset = bytes.size() + 30;
        entry.method = k % 3 == 2 ? 0 : 8;
        entry.crc32 = crc32_of(text);
        entry.compressed_size = data.size();
        entry.uncompressed_size = text.size();
        bytes += std::string(30, 'h') + data;
        entries.push_back(entry);
    }
    const zr::MemorySource source(bytes);
    std::vector<std::optional<std::uint32_t>> data_crcs;
    std::vector<zr::DataState> states;
    std::vector<char> handed(entries.size(), 0);  // each set by one thread alone
    std::vector<zr::SalvagePlan> ahead_plans;
    {
        zr::SalvagesAhead ahead(source, entries, nullptr);
        states = zr::check_entries(source, entries, 4, &data_crcs, nullptr,
                                   [&](std::size_t k, zr::DataState state) {
                                       if (state != zr::DataState::intact && k % 4 != 0) {
                                           handed[k] = 1;
                                           ahead.plan(k, state, data_crcs[k]);
                                       }
                                   });
        ahead_plans = zr::plan_salvages_in_parts(source, {}, entries, states, {},
                                                 {&data_crcs, nullptr}, &ahead);
    }
    const std::vector<zr::SalvagePlan> after =
        zr::plan_salvages(source, entries, states, 0, {&data_crcs, nullptr});
    EXPECT_EQ(handed, (std::vector<char>{0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0}));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        SCOPED_TRACE(k);
        const zr::SalvagePlan& early = ahead_plans[k];
        const zr::SalvagePlan& late = after[k];
        EXPECT_EQ(early.rewritten, k % 2 == 0);
        EXPECT_EQ(
            std::tie(early.rewritten, early.corrected, early.crc32, early.size,
                     early.bytes_recovered, early.bytes_guessed, early.bytes_unverified,
                     early.bytes_lost),
            std::tie(late.rewritten, late.corrected, late.crc32, late.size, late.bytes_recovered,
                     late.bytes_guessed, late.bytes_unverified, late.bytes_lost));
        EXPECT_EQ(early.recovered_ranges, late.recovered_ranges);
    }

    const FailingSource failing;
    zr::Entry damaged = entries[0];
    damaged.data_offset = 0;
    const std::vector<zr::Entry> lone = {damaged};
    {
        zr::SalvagesAhead ahead(failing, lone, nullptr);
        ahead.plan(0, zr::DataState::bad_deflate, std::nullopt);
        std::vector<zr::SalvagePlan> plans(1);
        std::vector<bool> taken(1, false);
        EXPECT_THROW(ahead.take(plans, taken), zip_repair::ZipRepairError);
    }
    {
        zr::SalvagesAhead dropped(source, entries, nullptr);
        for (std::size_t k = 0; k < entries.size(); k += 2) {
            dropped.plan(k, states[k], data_crcs[k]);
        }
    }
}

}  // namespace
