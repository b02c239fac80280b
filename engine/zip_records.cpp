#include "zip_records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "archive_window.h"
#include "zip_repair.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint64_t U16_LIMIT = std::numeric_limits<std::uint16_t>::max();

void check_access(std::size_t size, std::size_t at, std::size_t width) {
    if (!fits_record(size, at, width)) {
        throw_past_record();
    }
}

std::uint16_t checked_u16(std::uint64_t value, const char* what) {
    if (value > U16_LIMIT) {
        throw ZipRepairError(std::string(what) + " is " + group_thousands(value) +
                             ", more than the 65,535 its ZIP field can hold");
    }
    return static_cast<std::uint16_t>(value);
}

// The 32-bit field's value: the value itself, or the marker that sends
// readers to the ZIP64 record where it does not fit.
std::uint32_t field_u32(std::uint64_t value) {
    return value >= ZIP64_MARKER ? ZIP64_MARKER : static_cast<std::uint32_t>(value);
}

}  // namespace

void throw_past_record() {
    throw std::out_of_range("ZIP field access past the end of the record");
}

namespace {

// Blocks of this size hold many names each; a longer text gets one of its own.
constexpr std::size_t TEXT_BLOCK = 64 * 1024;

}  // namespace

std::string_view RecordText::keep(std::string_view first, std::string_view second) {
    const std::size_t size = first.size() + second.size();
    if (size == 0) {
        return {};
    }
    char* at = nullptr;
    if (size > TEXT_BLOCK / 4) {
        // Put in a block of its own, so the one being filled goes on.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        at = blocks_.back().get();
    } else {
        if (size > room_) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(TEXT_BLOCK));
            next_ = blocks_.back().get();
            room_ = TEXT_BLOCK;
            last_extra_ = {};
        }
        at = next_;
        next_ += size;
        room_ -= size;
    }
    std::copy(first.begin(), first.end(), at);
    std::copy(second.begin(), second.end(), at + first.size());
    return {at, size};
}

RecordText::Kept RecordText::keep_record(std::string_view name, std::string_view extra) {
    // Texts up to a quarter block go into the block being filled.
    const auto in_filled_block = [](std::size_t size) { return size > 0 && size <= TEXT_BLOCK / 4; };
    if (!extra.empty() && extra == last_extra_ && in_filled_block(name.size()) &&
        name.size() <= room_) {
        return {keep(name), last_extra_};
    }
    const std::string_view both = keep(name, extra);
    last_extra_ = in_filled_block(both.size()) ? both.substr(name.size()) : std::string_view();
    return {both.substr(0, name.size()), both.substr(name.size())};
}

void RecordText::take(RecordText&& other) {
    for (std::unique_ptr<char[]>& block : other.blocks_) {
        blocks_.push_back(std::move(block));
    }
    other.blocks_.clear();
    other.next_ = nullptr;
    other.room_ = 0;
}

void Entry::set_text(RecordText& text, std::string_view name, std::string_view extra) {
    if (name.size() > U16_LIMIT || extra.size() > U16_LIMIT) {
        throw std::length_error("a ZIP record's name or extra field over 65,535 bytes");
    }
    const RecordText::Kept kept = text.keep_record(name, extra);
    // Both in one block: the offset between them stays inside it.
    text_ = !kept.name.empty() ? kept.name.data() : !kept.extra.empty() ? kept.extra.data() : "";
    extra_from_name_ =
        kept.extra.empty() ? 0 : static_cast<std::int32_t>(kept.extra.data() - text_);
    name_size_ = static_cast<std::uint16_t>(name.size());
    extra_size_ = static_cast<std::uint16_t>(extra.size());
}

void Entry::set_kept_text(std::string_view name_then_extra, std::size_t name_size) {
    if (name_size > name_then_extra.size() || name_size > U16_LIMIT ||
        name_then_extra.size() - name_size > U16_LIMIT) {
        throw std::length_error("a ZIP record's name or extra field over 65,535 bytes");
    }
    text_ = name_then_extra.empty() ? "" : name_then_extra.data();
    extra_from_name_ = static_cast<std::ptrdiff_t>(name_size);
    name_size_ = static_cast<std::uint16_t>(name_size);
    extra_size_ = static_cast<std::uint16_t>(name_then_extra.size() - name_size);
}

void store_u16(std::span<char> bytes, std::size_t at, std::uint16_t value) {
    check_access(bytes.size(), at, 2);
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void store_u32(std::span<char> bytes, std::size_t at, std::uint32_t value) {
    check_access(bytes.size(), at, 4);
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8 & 0xFF);
    bytes[at + 2] = static_cast<char>(value >> 16 & 0xFF);
    bytes[at + 3] = static_cast<char>(value >> 24);
}

void store_u64(std::span<char> bytes, std::size_t at, std::uint64_t value) {
    check_access(bytes.size(), at, 8);
    store_u32(bytes, at, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
    store_u32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

namespace {

// Calls visit(id, data) for each whole block of an extra field (APPNOTE
// 4.5.1) until visit returns false; returns where the whole blocks end.
template <typename Visit>
std::size_t walk_extra(std::string_view extra, Visit visit) {
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        const std::size_t length = load_u16(extra, at + 2);
        if (length > extra.size() - at - 4) {
            break;
        }
        if (!visit(at, load_u16(extra, at), extra.substr(at + 4, length))) {
            break;
        }
        at += 4 + length;
    }
    return at;
}

}  // namespace

// Sizes of 0xFFFFFFFF are in the header's ZIP64 field, when it has one with
// a value for each (APPNOTE 4.5.3: uncompressed size first); otherwise the
// 32-bit values stand. True when the field gave them.
bool take_zip64_sizes(std::string_view extra, std::uint64_t& compressed_size,
                      std::uint64_t& uncompressed_size) {
    const bool uncompressed = uncompressed_size == ZIP64_MARKER;
    const bool compressed = compressed_size == ZIP64_MARKER;
    if (!uncompressed && !compressed) {
        return false;
    }
    const Zip64Field field = find_zip64_field(extra);
    if (!field.found || field.data.size() < 8u * (uncompressed + compressed)) {
        return false;
    }
    std::size_t at = 0;
    if (uncompressed) {
        uncompressed_size = load_u64(field.data, at);
        at += 8;
    }
    if (compressed) {
        compressed_size = load_u64(field.data, at);
    }
    return true;
}

void take_zip64_sizes(Entry& entry) {
    entry.sizes_from_zip64 =
        take_zip64_sizes(entry.extra(), entry.compressed_size, entry.uncompressed_size);
}

std::string_view well_formed_extra(std::string_view extra) {
    // The blocks' lengths alone, walked as walk_extra does: every record
    // written passes here.
    std::size_t whole = 0;
    while (extra.size() - whole >= 4) {
        const std::size_t length = load_u16(extra, whole + 2);
        if (length > extra.size() - whole - 4) {
            break;
        }
        whole += 4 + length;
    }
    // Fewer than 4 bytes after the last block are padding readers skip; a
    // block running past the field's end makes them refuse the record.
    return extra.size() - whole >= 4 ? extra.substr(0, whole) : extra;
}

std::string without_zip64_fields(std::string_view extra) {
    std::string kept;
    const std::size_t whole =
        walk_extra(extra, [&](std::size_t at, std::uint16_t id, std::string_view data) {
            if (id != ZIP64_EXTRA_ID) {
                kept.append(extra.substr(at, 4 + data.size()));
            }
            return true;
        });
    kept.append(extra.substr(whole));
    return kept;
}

Zip64Field find_zip64_field(std::string_view extra) {
    Zip64Field field;
    walk_extra(extra, [&](std::size_t, std::uint16_t id, std::string_view data) {
        if (id == ZIP64_EXTRA_ID) {
            field = Zip64Field{true, data};
        }
        return !field.found;
    });
    return field;
}

namespace {

// What follows a central header's fixed part besides the name: a fresh
// ZIP64 field where one is needed, and the extra field kept.
struct RecordTail {
    std::array<char, 28> zip64{};
    std::size_t zip64_size = 0;  // with its tag and size; 0 for none
    std::string_view extra;
};

// kept_extra holds the extra field where it had to be rewritten. Throws
// ZipRepairError when the name or the extra field does not fit its 16-bit
// length.
RecordTail tail_of(const Entry& entry, std::string& kept_extra) {
    RecordTail tail;
    // APPNOTE 4.5.3: the ZIP64 field holds exactly the values whose
    // 32-bit fields hold the marker, in this order.
    for (const std::uint64_t value :
         {entry.uncompressed_size, entry.compressed_size, entry.offset}) {
        if (value >= ZIP64_MARKER) {
            store_u64(tail.zip64, 4 + tail.zip64_size, value);
            tail.zip64_size += 8;
        }
    }
    const bool fresh_zip64 = tail.zip64_size > 0;
    tail.extra = well_formed_extra(entry.extra());
    // A ZIP64 field beside 32-bit values that are no markers would
    // mislead readers, and two of them would contradict each other.
    if (fresh_zip64 || entry.sizes_from_zip64) {
        kept_extra = without_zip64_fields(tail.extra);
        tail.extra = kept_extra;
    }
    if (fresh_zip64) {
        store_u16(tail.zip64, 0, ZIP64_EXTRA_ID);
        store_u16(tail.zip64, 2, static_cast<std::uint16_t>(tail.zip64_size));
        tail.zip64_size += 4;
        // Without it, the extra field kept is no longer than the entry's.
        checked_u16(tail.zip64_size + tail.extra.size(), "an extra field's length");
    }
    return tail;
}

// The record's length: its fixed part, the name, the ZIP64 field and the
// extra field kept.
std::size_t record_size(const Entry& entry, const RecordTail& tail) {
    return CENTRAL_HEADER_SIZE + entry.name().size() + tail.zip64_size + tail.extra.size();
}

// Writes the record into out, which has room for record_size bytes.
void put_record(const Entry& entry, const RecordTail& tail, char* out) {
    const std::span<char> header(out, CENTRAL_HEADER_SIZE);
    std::copy(CENTRAL_SIG.begin(), CENTRAL_SIG.end(), header.begin());
    store_u16(header, 4, VERSION_MADE_BY);
    store_u16(header, 6,
              tail.zip64_size > 0 ? std::max(entry.version_needed, ZIP64_VERSION_NEEDED)
                                  : entry.version_needed);
    store_u16(header, 8, entry.flags);
    store_u16(header, 10, entry.method);
    store_u16(header, 12, entry.mod_time);
    store_u16(header, 14, entry.mod_date);
    store_u32(header, 16, entry.crc32);
    store_u32(header, 20, field_u32(entry.compressed_size));
    store_u32(header, 24, field_u32(entry.uncompressed_size));
    store_u16(header, 28, static_cast<std::uint16_t>(entry.name().size()));
    store_u16(header, 30, static_cast<std::uint16_t>(tail.zip64_size + tail.extra.size()));
    // Comment length, disk number start and both attributes stay 0.
    std::fill(header.begin() + 32, header.begin() + 42, '\0');
    store_u32(header, 42, field_u32(entry.offset));
    char* at = out + CENTRAL_HEADER_SIZE;
    at = std::copy(entry.name().begin(), entry.name().end(), at);
    at = std::copy(tail.zip64.begin(), tail.zip64.begin() + tail.zip64_size, at);
    std::copy(tail.extra.begin(), tail.extra.end(), at);
}

}  // namespace

void check_central_directory(const std::vector<Entry>& entries) {
    std::string kept_extra;
    for (const Entry& entry : entries) {
        if (entry.uncompressed_size >= ZIP64_MARKER || entry.compressed_size >= ZIP64_MARKER ||
            entry.offset >= ZIP64_MARKER) {
            tail_of(entry, kept_extra);
        }
    }
}

std::uint64_t write_central_directory(const std::vector<Entry>& entries,
                                      const std::function<void(std::string_view)>& write) {
    // Written in pieces, so that a directory of many entries is never held
    // whole: it would be as large again as their list. Each record is
    // encoded in place in the one buffer.
    constexpr std::size_t PIECE = 256 * 1024;
    const auto piece = std::make_unique_for_overwrite<char[]>(PIECE + CENTRAL_HEADER_SIZE +
                                                              2 * U16_LIMIT);
    std::size_t filled = 0;
    std::string kept_extra;
    std::uint64_t written = 0;
    for (const Entry& entry : entries) {
        const RecordTail tail = tail_of(entry, kept_extra);
        put_record(entry, tail, piece.get() + filled);
        filled += record_size(entry, tail);
        if (filled >= PIECE) {
            write({piece.get(), filled});
            written += filled;
            filled = 0;
        }
    }
    if (filled > 0) {
        write({piece.get(), filled});
        written += filled;
    }
    return written;
}

std::string _build_central_directory(const std::vector<Entry>& entries) {
    std::string out;
    write_central_directory(entries, [&out](std::string_view bytes) { out.append(bytes); });
    return out;
}

std::string _build_end_record(std::size_t entry_count, std::uint64_t directory_size,
                              std::uint64_t directory_offset, std::string_view comment) {
    const bool zip64 = entry_count > U16_LIMIT || directory_size >= ZIP64_MARKER ||
                       directory_offset >= ZIP64_MARKER;
    std::string out;
    if (zip64) {
        // APPNOTE 4.3.14 and 4.3.15: one disk, no extensible data.
        std::array<char, ZIP64_END_RECORD_SIZE + ZIP64_LOCATOR_SIZE> records{};
        std::copy(ZIP64_EOCD_SIG.begin(), ZIP64_EOCD_SIG.end(), records.begin());
        store_u64(records, 4, ZIP64_END_RECORD_SIZE - 12);  // what follows this field
        store_u16(records, 12, ZIP64_VERSION_MADE_BY);
        store_u16(records, 14, ZIP64_VERSION_NEEDED);
        store_u64(records, 24, entry_count);
        store_u64(records, 32, entry_count);
        store_u64(records, 40, directory_size);
        store_u64(records, 48, directory_offset);
        const std::size_t locator = ZIP64_END_RECORD_SIZE;
        std::copy(ZIP64_LOCATOR_SIG.begin(), ZIP64_LOCATOR_SIG.end(), records.begin() + locator);
        store_u64(records, locator + 8, directory_offset + directory_size);
        store_u32(records, locator + 16, 1);  // total number of disks
        out.append(records.data(), records.size());
    }
    // Zero-filled: both disk numbers stay 0.
    std::array<char, END_RECORD_SIZE> end{};
    std::copy(EOCD_SIG.begin(), EOCD_SIG.end(), end.begin());
    const auto count = static_cast<std::uint16_t>(std::min<std::uint64_t>(entry_count, U16_LIMIT));
    store_u16(end, 8, count);
    store_u16(end, 10, count);
    store_u32(end, 12, field_u32(directory_size));
    store_u32(end, 16, field_u32(directory_offset));
    store_u16(end, 20, checked_u16(comment.size(), "the archive comment's length"));
    out.append(end.data(), end.size());
    out.append(comment);
    return out;
}

std::string group_thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t k = digits.size(); k > 3; k -= 3) {
        digits.insert(k - 3, 1, ',');
    }
    return digits;
}

}  // namespace zip_repair::detail
