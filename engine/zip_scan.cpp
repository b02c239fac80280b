#include "zip_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "archive_window.h"

namespace zip_repair::detail {

namespace {

// The second halves of the local header's, the central header's and the end
// record's signatures.
constexpr std::string_view RECORD_SECOND_HALVES{"\x03\x04\x01\x02\x05\x06", 6};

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

// What the reports tell of a header left out: its sizes as recorded, which
// for a header with the data-descriptor flag are often zero.
LeftOutHeader left_out_header(std::uint64_t offset, std::uint16_t flags, std::uint16_t method,
                              std::uint64_t compressed_size, std::uint64_t uncompressed_size,
                              std::string name, std::string_view extra, LeftOutHeader::Why why) {
    LeftOutHeader left{offset, compressed_size, uncompressed_size, method, flags,
                       why,    std::move(name)};
    take_zip64_sizes(extra, left.compressed_size, left.uncompressed_size);
    return left;
}

// Whether a local header's, central header's or end record's signature
// starts at, as Window::find_signature(at, RECORD_SECOND_HALVES) would find.
bool record_starts_at(Window& data, std::uint64_t at) {
    const std::string_view bytes = data.view(at, 4);
    if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K') {
        return false;
    }
    for (std::size_t k = 0; k < RECORD_SECOND_HALVES.size(); k += 2) {
        if (bytes[2] == RECORD_SECOND_HALVES[k] && bytes[3] == RECORD_SECOND_HALVES[k + 1]) {
            return true;
        }
    }
    return false;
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

Entry read_local_header(std::string_view header, std::uint64_t offset, RecordText& text) {
    Entry entry;
    entry.offset = offset;
    load_shared_fields(header.substr(4), entry);
    const std::size_t name_length = load_u16(header, 26);
    entry.set_text(text, header.substr(LOCAL_HEADER_SIZE, name_length),
                   header.substr(LOCAL_HEADER_SIZE + name_length));
    entry.data_offset = offset + header.size();
    return entry;
}

void add_left_out(const std::vector<Entry>& entries, LeftOutHeader::Why why,
                  std::vector<LeftOutHeader>& left_out) {
    const auto earlier = static_cast<std::ptrdiff_t>(left_out.size());
    for (const Entry& entry : entries) {
        left_out.push_back({entry.offset, entry.compressed_size, entry.uncompressed_size,
                            entry.method, entry.flags, why, std::string(entry.name())});
    }
    // Both runs are in file order; the reports want one.
    std::inplace_merge(
        left_out.begin(), left_out.begin() + earlier, left_out.end(),
        [](const LeftOutHeader& a, const LeftOutHeader& b) { return a.offset < b.offset; });
}

LocalScan _find_local_entries(std::string_view data, bool recover_descriptor_entries,
                              bool keep_missing_descriptors) {
    const MemorySource source(data);
    Window window(source);
    return _find_local_entries(window, recover_descriptor_entries, {}, keep_missing_descriptors);
}

LocalScan _find_local_entries(Window& data, bool recover_descriptor_entries,
                              const std::function<void()>& first_found,
                              bool keep_missing_descriptors, std::vector<LeftOutHeader>* left_out) {
    LocalScan scan;
    const std::uint64_t n = data.size();
    // Room for as many entries as the data could hold, up to about a
    // million: growing the list step by step would copy it and fault in
    // fresh memory again and again, and the copy and the list it leaves
    // would both be resident at once; the untouched part of the reservation
    // costs nothing.
    scan.entries.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(n / LOCAL_HEADER_SIZE, 1U << 20)));
    SearchedTail searched_tail;
    std::uint64_t pos = 0;
    for (;;) {
        // The directory's signatures are looked for in the same pass, at no
        // cost beyond the "PK" already found.
        // Where an entry's data ends the next record usually starts: that
        // place is looked at before any search.
        const std::uint64_t i =
            record_starts_at(data, pos) ? pos : data.find_signature(pos, RECORD_SECOND_HALVES);
        // A found signature has i + 4 <= n, so n - i cannot wrap.
        if (i == Window::NOT_FOUND) {
            break;
        }
        if (const std::string_view sig = data.view(i, 4); sig != LOCAL_SIG) {
            (sig == CENTRAL_SIG ? scan.sites.central : scan.sites.end).push_back(i);
            pos = i + CENTRAL_SIG.size();
            continue;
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
        Entry entry = read_local_header(header, i, scan.text);
        bool cut_off = false;
        if (descriptor) {
            const bool zip64 = find_zip64_field(entry.extra()).found;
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
                    left_out->push_back(
                        left_out_header(i, flags, entry.method, entry.compressed_size,
                                        entry.uncompressed_size, std::string(entry.name()),
                                        entry.extra(), LeftOutHeader::Why::descriptor_missing));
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

}  // namespace zip_repair::detail
