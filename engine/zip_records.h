// The ZIP records the engine reads and writes: their signatures, layouts and
// encoders. Internal to the engine; the tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip_repair::detail {

// Record signatures (APPNOTE 4.3.7, 4.3.9, 4.3.12, 4.3.14-16), as they appear in a file.
inline constexpr std::string_view LOCAL_SIG{"PK\x03\x04", 4};
inline constexpr std::string_view CENTRAL_SIG{"PK\x01\x02", 4};
inline constexpr std::string_view EOCD_SIG{"PK\x05\x06", 4};
inline constexpr std::string_view DESCRIPTOR_SIG{"PK\x07\x08", 4};
inline constexpr std::string_view ZIP64_EOCD_SIG{"PK\x06\x06", 4};
inline constexpr std::string_view ZIP64_LOCATOR_SIG{"PK\x06\x07", 4};
// General purpose bit 3: CRC and sizes follow the data in a data descriptor.
inline constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 8;
inline constexpr std::uint16_t ENCRYPTED_FLAG = 1;
inline constexpr std::uint16_t UTF8_FLAG = 0x800;
// Header ID of the ZIP64 extended information extra field (APPNOTE 4.5.3).
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
// A 32-bit size or offset field holding this says "see the ZIP64 field".
inline constexpr std::uint32_t ZIP64_MARKER = 0xFFFFFFFF;

inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_RECORD_SIZE = 22;
inline constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
// "Version made by": UNIX (3) in the high byte, APPNOTE 2.0 in the low byte.
inline constexpr std::uint16_t VERSION_MADE_BY = 0x0314;
// The same host with APPNOTE 4.5, the first version with ZIP64 records.
inline constexpr std::uint16_t ZIP64_VERSION_MADE_BY = 0x032D;
inline constexpr std::uint16_t ZIP64_VERSION_NEEDED = 45;

// Bytes that entries' names and extra fields point into, copied in once:
// blocks that never move, so that entries can be copied and moved freely
// while it lives, and a scan of many entries makes no allocation of its own
// per entry. An entry must not outlive the store its text is kept in.
class RecordText {
public:
    RecordText() = default;
    RecordText(RecordText&&) = default;
    RecordText& operator=(RecordText&&) = default;

    // A copy of first followed by second, as long as this store lives.
    std::string_view keep(std::string_view first, std::string_view second = {});
    // Copies of a name and an extra field in one block: the extra field
    // kept last is given again where it is the same, as writers often put
    // the same times and owner on one entry after another.
    struct Kept {
        std::string_view name;
        std::string_view extra;
    };
    Kept keep_record(std::string_view name, std::string_view extra);
    // Takes over other's blocks: what points into them stays valid.
    void take(RecordText&& other);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;  // the free room of the block being filled
    std::size_t room_ = 0;
    std::string_view last_extra_;  // kept by keep_record in the block being filled
};

// One usable local file header. Its name and extra field are raw bytes,
// never decoded, kept elsewhere (set_text): with tens of thousands of
// entries, their list costs no more than it must.
struct Entry {
    std::uint64_t offset = 0;       // position of the header's signature
    std::uint64_t data_offset = 0;  // the first byte after the extra field
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0;
    std::uint16_t mod_date = 0;
    bool from_descriptor : 1 = false;  // CRC and sizes from a data descriptor
    // Sizes from the header's ZIP64 field, or the 64-bit descriptor it announced.
    bool sizes_from_zip64 : 1 = false;
    // Bit 3 without a descriptor: data up to the next header or the file's end.
    bool descriptor_missing : 1 = false;
    // In a set: its data runs into a missing or cut-off part.
    bool into_missing_part : 1 = false;

    std::string_view name() const { return {text_, name_size_}; }
    std::string_view extra() const { return {text_ + extra_from_name_, extra_size_}; }
    // The name and extra field kept in text; each at most 65,535 bytes, as
    // their 16-bit lengths hold them (std::length_error otherwise).
    void set_text(RecordText& text, std::string_view name, std::string_view extra);
    // The same over bytes that hold the name and then the extra field and
    // outlive the entry: a RecordText's, or a literal's.
    void set_kept_text(std::string_view name_then_extra, std::size_t name_size);

private:
    const char* text_ = "";  // the name, the extra field in the same block
    std::int32_t extra_from_name_ = 0;
    std::uint16_t name_size_ = 0;
    std::uint16_t extra_size_ = 0;
};

// Little-endian fields, read from and stored into byte strings. Both are
// bounds-checked: callers check a record's length first, so an access past
// the end is a bug here and throws std::out_of_range. The loads are inline,
// as the scan makes several per header.
[[noreturn]] void throw_past_record();
inline bool fits_record(std::size_t size, std::size_t at, std::size_t width) {
    // at <= size first, so size - at cannot wrap.
    return at <= size && size - at >= width;
}
inline std::uint16_t load_u16(std::string_view bytes, std::size_t at) {
    if (!fits_record(bytes.size(), at, 2)) {
        throw_past_record();
    }
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}
inline std::uint32_t load_u32(std::string_view bytes, std::size_t at) {
    if (!fits_record(bytes.size(), at, 4)) {
        throw_past_record();
    }
    // Spelled out byte by byte, which compilers make one load.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}
inline std::uint64_t load_u64(std::string_view bytes, std::size_t at) {
    if (!fits_record(bytes.size(), at, 8)) {
        throw_past_record();
    }
    return load_u32(bytes, at) | std::uint64_t{load_u32(bytes, at + 4)} << 32;
}
// The fields local headers and central directory records share, in the
// same order (APPNOTE 4.3.7, 4.3.12): version needed, flags, method, time,
// date, CRC-32 and the two 32-bit sizes. fields starts at version needed:
// a local header's byte 4, a record's byte 6.
inline void load_shared_fields(std::string_view fields, Entry& entry) {
    entry.version_needed = load_u16(fields, 0);
    entry.flags = load_u16(fields, 2);
    entry.method = load_u16(fields, 4);
    entry.mod_time = load_u16(fields, 6);
    entry.mod_date = load_u16(fields, 8);
    entry.crc32 = load_u32(fields, 10);
    entry.compressed_size = load_u32(fields, 14);
    entry.uncompressed_size = load_u32(fields, 18);
}
void store_u16(std::span<char> bytes, std::size_t at, std::uint16_t value);
void store_u32(std::span<char> bytes, std::size_t at, std::uint32_t value);
void store_u64(std::span<char> bytes, std::size_t at, std::uint64_t value);

// The data of the ZIP64 extended information field in an extra field, if
// there is one (found is then true); the extra field's blocks are walked as
// far as they are whole.
struct Zip64Field {
    bool found = false;
    std::string_view data;
};
Zip64Field find_zip64_field(std::string_view extra);
// The extra field up to a block that runs past its end, which readers
// refuse; the whole field where every block is whole.
std::string_view well_formed_extra(std::string_view extra);
// The extra field without its ZIP64 blocks; bytes after the last whole
// block are kept as they are.
std::string without_zip64_fields(std::string_view extra);
// Sizes of 0xFFFFFFFF are in the header's ZIP64 field, when it has one with
// a value for each (APPNOTE 4.5.3: uncompressed size first); otherwise the
// 32-bit values stand. True when the field gave them.
bool take_zip64_sizes(std::string_view extra, std::uint64_t& compressed_size,
                      std::uint64_t& uncompressed_size);
// The same for an entry, setting its sizes_from_zip64.
void take_zip64_sizes(Entry& entry);

// One central directory header per entry, in list order, with a ZIP64 field
// where a size or the offset does not fit 32 bits. Throws ZipRepairError
// when an extra field, with the ZIP64 field it needs, does not fit its
// 16-bit length.
std::string _build_central_directory(const std::vector<Entry>& entries);
// The same directory handed to write in pieces of about 256 KiB, encoded in
// the one pass; returns its length.
std::uint64_t write_central_directory(const std::vector<Entry>& entries,
                                      const std::function<void(std::string_view)>& write);
// Throws as the two above would, before any of it is written: it looks at
// the entries that need a ZIP64 field only, as no other record can grow.
void check_central_directory(const std::vector<Entry>& entries);

// What follows the directory: the end of central directory record, preceded
// by the ZIP64 end record and its locator where a count, the directory's
// size or its offset does not fit the end record's fields.
// The comment, if any, ends the end record; at most 65,535 bytes.
std::string _build_end_record(std::size_t entry_count, std::uint64_t directory_size,
                              std::uint64_t directory_offset, std::string_view comment = {});

// 1234567 -> "1,234,567", whatever the locale.
std::string group_thousands(std::uint64_t value);

}  // namespace zip_repair::detail
