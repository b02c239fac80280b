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
    // at <= size first, so size - at cannot wrap.
    if (at > size || size - at < width) {
        throw std::out_of_range("ZIP field access past the end of the record");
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

std::uint16_t load_u16(std::string_view bytes, std::size_t at) {
    check_access(bytes.size(), at, 2);
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t load_u32(std::string_view bytes, std::size_t at) {
    check_access(bytes.size(), at, 4);
    std::uint32_t value = 0;
    for (std::size_t k = 4; k-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
    }
    return value;
}

std::uint64_t load_u64(std::string_view bytes, std::size_t at) {
    check_access(bytes.size(), at, 8);
    return load_u32(bytes, at) | std::uint64_t{load_u32(bytes, at + 4)} << 32;
}

void store_u16(std::span<char> bytes, std::size_t at, std::uint16_t value) {
    check_access(bytes.size(), at, 2);
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void store_u32(std::span<char> bytes, std::size_t at, std::uint32_t value) {
    check_access(bytes.size(), at, 4);
    for (std::size_t k = 0; k < 4; ++k, value >>= 8) {
        bytes[at + k] = static_cast<char>(value & 0xFF);
    }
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


struct Descriptor {
    std::uint64_t end = 0;  // the first byte after it
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
};

// The longest descriptor without its signature, and with it.
constexpr std::size_t MAX_UNSIGNED = 20;
constexpr std::size_t MAX_SIGNED = 24;

// A record or descriptor signature, with the bytes a descriptor ending or
// starting there would occupy.
struct SignatureSite {
    std::uint64_t at = 0;
    std::array<char, MAX_UNSIGNED + MAX_SIGNED> around{};  // [at - 20, at + 24)
    std::size_t before = 0;  // how many of the 20 bytes before at exist
    std::size_t after = 0;   // how many of the 24 from at exist

    std::string_view bytes_from(std::uint64_t position, std::size_t count) const {
        return {around.data() + (MAX_UNSIGNED - (at - position)), count};
    }
};

// Every signature behind a place where a search for a descriptor found none,
// so that later headers behind it are matched against these instead of
// reading the rest of the file once more each.
struct SearchedTail {
    std::uint64_t from = Window::NOT_FOUND;
    std::vector<SignatureSite> sites;
    std::string last_bytes;  // the file's last MAX_UNSIGNED bytes, or all of a shorter one
};

// The data descriptor that ends the data starting at data_start (APPNOTE
// 4.3.9): the first position p where one starts whose compressed size is
// p - data_start, either with its signature or, without one, followed
// directly by a record signature or the end of the file. Its sizes are
// 8 bytes each when the header has a ZIP64 field (4.3.9.2).
class DescriptorSearch {
public:
    DescriptorSearch(std::uint64_t data_start, bool zip64, std::uint64_t file_size)
        : start_(data_start),
          n_(file_size),
          zip64_(zip64),
          unsigned_size_(zip64 ? 20 : 12),
          signed_size_(unsigned_size_ + 4) {}

    // Weighs a signature; false once nothing later can start earlier than
    // the best candidate, as a candidate starts at a signature or
    // unsigned_size_ bytes before one.
    bool offer(const SignatureSite& site) {
        if (best_ != Window::NOT_FOUND && site.at - best_ >= unsigned_size_) {
            return false;
        }
        const std::uint64_t q = site.at;
        if (site.bytes_from(q, 4)[2] == '\x07') {
            // q >= start_, and the room after q is checked before reading.
            if (site.after >= signed_size_ && q < best_ &&
                size_at(site.bytes_from(q, signed_size_), 8) == q - start_) {
                take(q, true, site.bytes_from(q, signed_size_));
            }
        } else if (q - start_ >= unsigned_size_ && site.before >= unsigned_size_) {
            const std::uint64_t p = q - unsigned_size_;
            if (p < best_ && size_at(site.bytes_from(p, unsigned_size_), 4) == p - start_) {
                take(p, false, site.bytes_from(p, unsigned_size_));
            }
        }
        return true;
    }

    // After the last signature: the descriptor may end the file.
    std::optional<Descriptor> result(std::string_view last_bytes) {
        if (best_ == Window::NOT_FOUND && n_ - start_ >= unsigned_size_ &&
            last_bytes.size() >= unsigned_size_) {
            const std::string_view bytes = last_bytes.substr(last_bytes.size() - unsigned_size_);
            const std::uint64_t p = n_ - unsigned_size_;
            if (size_at(bytes, 4) == p - start_) {
                take(p, false, bytes);
            }
        }
        if (best_ == Window::NOT_FOUND) {
            return std::nullopt;
        }
        return found_;
    }

private:
    std::uint64_t size_at(std::string_view bytes, std::size_t at) const {
        return zip64_ ? load_u64(bytes, at) : std::uint64_t{load_u32(bytes, at)};
    }

    void take(std::uint64_t p, bool with_signature, std::string_view bytes) {
        const std::size_t fields = with_signature ? 4 : 0;
        best_ = p;
        found_.end = p + fields + unsigned_size_;
        found_.crc32 = load_u32(bytes, fields);
        found_.compressed_size = p - start_;
        found_.uncompressed_size = size_at(bytes, fields + (zip64_ ? 12 : 8));
    }

    const std::uint64_t start_;
    const std::uint64_t n_;
    const bool zip64_;
    const std::size_t unsigned_size_;
    const std::size_t signed_size_;
    std::uint64_t best_ = Window::NOT_FOUND;
    Descriptor found_;
};

std::string_view last_bytes_of(Window& data) {
    const std::uint64_t n = data.size();
    const std::uint64_t from = n - std::min<std::uint64_t>(n, MAX_UNSIGNED);
    return data.view(from, static_cast<std::size_t>(n - from));
}

std::optional<Descriptor> find_descriptor(Window& data, std::uint64_t data_start, bool zip64,
                                          SearchedTail& tail) {
    DescriptorSearch search(data_start, zip64, data.size());
    if (tail.from <= data_start) {
        const auto first = std::lower_bound(
            tail.sites.begin(), tail.sites.end(), data_start,
            [](const SignatureSite& site, std::uint64_t at) { return site.at < at; });
        for (auto site = first; site != tail.sites.end() && search.offer(*site); ++site) {
        }
        return search.result(tail.last_bytes);
    }
    std::vector<SignatureSite> sites;
    const std::uint64_t n = data.size();
    for (std::uint64_t q = data_start;; ++q) {
        q = data.find_signature(q, std::string_view("\x07\x08\x03\x04\x01\x02\x05\x06", 8));
        if (q == Window::NOT_FOUND) {
            break;
        }
        SignatureSite& site = sites.emplace_back();
        site.at = q;
        site.before = static_cast<std::size_t>(std::min<std::uint64_t>(q, MAX_UNSIGNED));
        site.after = static_cast<std::size_t>(std::min<std::uint64_t>(n - q, MAX_SIGNED));
        const std::string_view bytes = data.view(q - site.before, site.before + site.after);
        std::copy(bytes.begin(), bytes.end(), site.around.begin() + (MAX_UNSIGNED - site.before));
        if (!search.offer(site)) {
            return search.result({});
        }
    }
    const std::string_view last = last_bytes_of(data);
    const std::optional<Descriptor> found = search.result(last);
    if (!found) {
        tail.from = data_start;
        tail.sites = std::move(sites);
        tail.last_bytes.assign(last);
    }
    return found;
}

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
        take_zip64_sizes(entry.extra, entry.compressed_size, entry.uncompressed_size);
}

// What the reports tell of a header left out: its sizes as recorded, which
// for a header with the data-descriptor flag are often zero.
LeftOutHeader left_out_header(std::uint64_t offset, std::uint16_t flags, std::uint16_t method,
                              std::uint64_t compressed_size, std::uint64_t uncompressed_size,
                              std::string name, std::string_view extra, LeftOutHeader::Why why) {
    LeftOutHeader left{offset, compressed_size, uncompressed_size, method, flags, why,
                       std::move(name)};
    take_zip64_sizes(extra, left.compressed_size, left.uncompressed_size);
    return left;
}

// Whether salvage can rebuild the entry's data without its recorded sizes:
// not encrypted, and stored or deflated.
bool salvageable(const Entry& entry) {
    return (entry.flags & ENCRYPTED_FLAG) == 0 && (entry.method == 0 || entry.method == 8);
}

// Where the scan would find its next whole local header at or after from:
// the signature, with the header's name and extra field inside the data;
// the data's end if there is none.
std::uint64_t next_whole_header(Window& data, std::uint64_t from) {
    const std::uint64_t n = data.size();
    for (std::uint64_t i = from;; i += LOCAL_SIG.size()) {
        i = data.find_signature(i, LOCAL_SIG.substr(2));
        if (i == Window::NOT_FOUND || n - i < LOCAL_HEADER_SIZE) {
            return n;
        }
        const std::string_view fixed = data.view(i, LOCAL_HEADER_SIZE);
        if (std::size_t{load_u16(fixed, 26)} + load_u16(fixed, 28) <= n - i - LOCAL_HEADER_SIZE) {
            return i;
        }
    }
}

}  // namespace

std::string without_zip64_fields(std::string_view extra) {
    std::string kept;
    const std::size_t whole = walk_extra(extra, [&](std::size_t at, std::uint16_t id,
                                                    std::string_view data) {
        if (id != ZIP64_EXTRA_ID) {
            kept.append(extra.substr(at, 4 + data.size()));
        }
        return true;
    });
    kept.append(extra.substr(whole));
    return kept;
}

void add_left_out(const std::vector<Entry>& entries, LeftOutHeader::Why why,
                  std::vector<LeftOutHeader>& left_out) {
    const auto earlier = static_cast<std::ptrdiff_t>(left_out.size());
    for (const Entry& entry : entries) {
        left_out.push_back({entry.offset, entry.compressed_size, entry.uncompressed_size,
                            entry.method, entry.flags, why, entry.name});
    }
    // Both runs are in file order; the reports want one.
    std::inplace_merge(left_out.begin(), left_out.begin() + earlier, left_out.end(),
                       [](const LeftOutHeader& a, const LeftOutHeader& b) {
                           return a.offset < b.offset;
                       });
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

LocalScan _find_local_entries(std::string_view data, bool recover_descriptor_entries,
                              bool keep_missing_descriptors) {
    const MemorySource source(data);
    Window window(source);
    return _find_local_entries(window, recover_descriptor_entries, {}, keep_missing_descriptors);
}

LocalScan _find_local_entries(Window& data, bool recover_descriptor_entries,
                              const std::function<void()>& first_found,
                              bool keep_missing_descriptors,
                              std::vector<LeftOutHeader>* left_out) {
    LocalScan scan;
    const std::uint64_t n = data.size();
    // Room for as many entries as a plain directory can hold, or as the data
    // could: growing the list step by step would copy it and fault in fresh
    // memory again and again; the untouched part of the reservation costs
    // nothing.
    scan.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n / LOCAL_HEADER_SIZE, 65536)));
    SearchedTail searched_tail;
    std::uint64_t pos = 0;
    for (;;) {
        const std::uint64_t i = data.find_signature(pos, LOCAL_SIG.substr(2));
        // A found signature has i + 4 <= n, so n - i cannot wrap.
        if (i == Window::NOT_FOUND) {
            break;
        }
        scan.signature_found = true;
        if (n - i < LOCAL_HEADER_SIZE) {
            break;
        }
        const std::string_view fixed = data.view(i, LOCAL_HEADER_SIZE);
        const std::size_t name_length = load_u16(fixed, 26);
        const std::size_t extra_length = load_u16(fixed, 28);
        // Compare against the room left rather than adding to i, which cannot overflow.
        if (name_length + extra_length > n - i - LOCAL_HEADER_SIZE) {
            pos = i + LOCAL_SIG.size();  // a broken header; later ones may still be whole
            continue;
        }
        const std::string_view header =
            data.view(i, LOCAL_HEADER_SIZE + name_length + extra_length);
        const std::uint64_t extra_end = i + header.size();
        const std::uint16_t flags = load_u16(header, 6);
        const bool descriptor = (flags & DATA_DESCRIPTOR_FLAG) != 0;
        if (descriptor && !recover_descriptor_entries) {
            // The header's sizes may be zero or wrong, so its data cannot be
            // stepped over: search on through it from behind the header.
            ++scan.skipped;
            if (left_out) {
                const std::size_t name_end = LOCAL_HEADER_SIZE + name_length;
                left_out->push_back(left_out_header(
                    i, flags, load_u16(header, 8), load_u32(header, 18), load_u32(header, 22),
                    std::string(header.substr(LOCAL_HEADER_SIZE, name_length)),
                    header.substr(name_end), LeftOutHeader::Why::sizes_in_descriptor));
            }
            pos = extra_end;
            continue;
        }
        Entry entry;
        entry.offset = i;
        entry.version_needed = load_u16(header, 4);
        entry.flags = flags;
        entry.method = load_u16(header, 8);
        entry.mod_time = load_u16(header, 10);
        entry.mod_date = load_u16(header, 12);
        entry.crc32 = load_u32(header, 14);
        entry.compressed_size = load_u32(header, 18);
        entry.uncompressed_size = load_u32(header, 22);
        entry.name.assign(header.substr(LOCAL_HEADER_SIZE, name_length));
        entry.extra.assign(header.substr(LOCAL_HEADER_SIZE + name_length, extra_length));
        entry.data_offset = extra_end;
        bool cut_off = false;
        if (descriptor) {
            const bool zip64 = find_zip64_field(entry.extra).found;
            const auto found = find_descriptor(data, extra_end, zip64, searched_tail);
            if (!found && keep_missing_descriptors && salvageable(entry)) {
                // Its data is what lies before the next header; nothing
                // records its sizes, so the scan goes on from there. With
                // bit 3 the header's CRC-32 and sizes are not the data's
                // (APPNOTE 4.4.4: zero), so none are taken from it.
                const std::uint64_t end = next_whole_header(data, extra_end);
                entry.crc32 = 0;
                entry.compressed_size = end - extra_end;
                entry.uncompressed_size = 0;
                entry.descriptor_missing = true;
                pos = end;
                scan.entries.push_back(std::move(entry));
                if (first_found && scan.entries.size() == 1) {
                    first_found();
                }
                continue;
            }
            if (!found) {
                // Cut off before its descriptor: search on through its data.
                ++scan.skipped;
                if (left_out) {
                    // The search moved the window: header is gone, entry holds it all.
                    left_out->push_back(left_out_header(
                        i, flags, entry.method, entry.compressed_size, entry.uncompressed_size,
                        std::move(entry.name), entry.extra,
                        LeftOutHeader::Why::descriptor_missing));
                }
                pos = extra_end;
                continue;
            }
            entry.crc32 = found->crc32;
            entry.compressed_size = found->compressed_size;
            entry.uncompressed_size = found->uncompressed_size;
            entry.from_descriptor = true;
            // Its sizes came by way of the ZIP64 field, which announced the
            // 64-bit descriptor: the record gets a field of its own where a
            // value needs one, and none beside values that fit.
            entry.sizes_from_zip64 = zip64;
            pos = found->end;
        } else {
            take_zip64_sizes(entry);
            // Data cut off by the end of the file: nothing can follow it.
            cut_off = entry.compressed_size > n - extra_end;
            if (!cut_off) {
                pos = extra_end + entry.compressed_size;
            }
        }
        scan.entries.push_back(std::move(entry));
        if (first_found && scan.entries.size() == 1) {
            first_found();
        }
        if (cut_off) {
            break;
        }
    }
    return scan;
}

std::string _build_central_directory(const std::vector<Entry>& entries) {
    std::size_t total = 0;
    for (const Entry& entry : entries) {
        // Room for a ZIP64 field of at most 28 bytes wherever one may be
        // needed; the reservation may be a little large.
        const bool large = std::max({entry.offset, entry.compressed_size,
                                     entry.uncompressed_size}) >= ZIP64_MARKER;
        total += CENTRAL_HEADER_SIZE + entry.name.size() + entry.extra.size() + (large ? 28 : 0);
    }
    std::string out;
    out.reserve(total);
    std::string kept_extra;
    for (const Entry& entry : entries) {
        // APPNOTE 4.5.3: the ZIP64 field holds exactly the values whose
        // 32-bit fields hold the marker, in this order.
        std::array<char, 28> zip64{};
        std::size_t zip64_size = 0;
        for (const std::uint64_t value :
             {entry.uncompressed_size, entry.compressed_size, entry.offset}) {
            if (value >= ZIP64_MARKER) {
                store_u64(zip64, 4 + zip64_size, value);
                zip64_size += 8;
            }
        }
        const bool fresh_zip64 = zip64_size > 0;
        std::string_view extra = entry.extra;
        // A ZIP64 field beside 32-bit values that are no markers would
        // mislead readers, and two of them would contradict each other.
        if (fresh_zip64 || entry.sizes_from_zip64) {
            kept_extra = without_zip64_fields(extra);
            extra = kept_extra;
        }
        if (fresh_zip64) {
            store_u16(zip64, 0, ZIP64_EXTRA_ID);
            store_u16(zip64, 2, static_cast<std::uint16_t>(zip64_size));
            zip64_size += 4;
        }

        // Zero-filled: comment length, disk number start and both attributes stay 0.
        std::array<char, CENTRAL_HEADER_SIZE> header{};
        std::copy(CENTRAL_SIG.begin(), CENTRAL_SIG.end(), header.begin());
        store_u16(header, 4, VERSION_MADE_BY);
        store_u16(header, 6,
                  fresh_zip64 ? std::max(entry.version_needed, ZIP64_VERSION_NEEDED)
                              : entry.version_needed);
        store_u16(header, 8, entry.flags);
        store_u16(header, 10, entry.method);
        store_u16(header, 12, entry.mod_time);
        store_u16(header, 14, entry.mod_date);
        store_u32(header, 16, entry.crc32);
        store_u32(header, 20, field_u32(entry.compressed_size));
        store_u32(header, 24, field_u32(entry.uncompressed_size));
        store_u16(header, 28, checked_u16(entry.name.size(), "a file name's length"));
        store_u16(header, 30, checked_u16(zip64_size + extra.size(), "an extra field's length"));
        store_u32(header, 42, field_u32(entry.offset));
        out.append(header.data(), header.size());
        out.append(entry.name);
        out.append(zip64.data(), zip64_size);
        out.append(extra);
    }
    return out;
}

std::string _build_end_record(std::size_t entry_count, std::uint64_t directory_size,
                              std::uint64_t directory_offset) {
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
    // Zero-filled: both disk numbers and the comment length stay 0.
    std::array<char, END_RECORD_SIZE> end{};
    std::copy(EOCD_SIG.begin(), EOCD_SIG.end(), end.begin());
    const auto count =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(entry_count, U16_LIMIT));
    store_u16(end, 8, count);
    store_u16(end, 10, count);
    store_u32(end, 12, field_u32(directory_size));
    store_u32(end, 16, field_u32(directory_offset));
    out.append(end.data(), end.size());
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
