#include "old_directory.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "data_fit.h"
#include "display_name.h"
#include "neighbours.h"
#include "wrapped_sizes.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
// Extra field lengths tried one by one where a local header's own is gone.
constexpr std::size_t TRIED_EXTRA_LENGTHS = 1024;
// What hashing stored candidates may read in all, at least one whole try.
constexpr std::uint64_t STORED_TRY_BUDGET = std::uint64_t{256} << 20;

// Where the record's local header is in the stream: its offset, or in a
// set the place of its disk's byte, if that part is present.
std::optional<std::uint64_t> header_place(std::uint32_t disk, std::uint64_t offset,
                                          const std::vector<PartPlace>& parts) {
    if (parts.empty()) {
        return offset;
    }
    return stream_place(parts, disk, offset);
}

// Whether a whole record is at: its signature, and its name, extra field
// and comment inside the data.
bool whole_record_at(Window& data, std::uint64_t at) {
    const std::uint64_t n = data.size();
    if (at > n || n - at < CENTRAL_HEADER_SIZE) {
        return false;
    }
    const std::string_view fixed = data.view(at, CENTRAL_HEADER_SIZE);
    // Compared against the room left rather than added to at.
    return fixed.substr(0, 4) == CENTRAL_SIG &&
           std::size_t{load_u16(fixed, 28)} + load_u16(fixed, 30) + load_u16(fixed, 32) <=
               n - at - CENTRAL_HEADER_SIZE;
}

// The record at, if a whole one is there whose local header has a place in
// the stream.
std::optional<OldRecord> record_at(Window& data, std::uint64_t at, RecordText& text,
                                   const std::vector<PartPlace>& parts) {
    if (!whole_record_at(data, at)) {
        return std::nullopt;
    }
    const std::string_view fixed = data.view(at, CENTRAL_HEADER_SIZE);
    const std::size_t name_length = load_u16(fixed, 28);
    const std::size_t extra_length = load_u16(fixed, 30);
    const std::string_view record = data.view(at, CENTRAL_HEADER_SIZE + name_length + extra_length);
    OldRecord found;
    found.at = at;
    Entry& entry = found.entry;
    load_shared_fields(record.substr(6), entry);
    entry.offset = load_u32(record, 42);
    std::uint32_t disk = load_u16(record, 34);
    // APPNOTE 4.5.3: the ZIP64 field holds the marked values in this order,
    // then the 4-byte disk number.
    const Zip64Field zip64 =
        find_zip64_field(record.substr(CENTRAL_HEADER_SIZE + name_length, extra_length));
    std::size_t field_at = 0;
    for (std::uint64_t* value : {&entry.uncompressed_size, &entry.compressed_size, &entry.offset}) {
        if (*value == ZIP64_MARKER && zip64.found && zip64.data.size() - field_at >= 8) {
            *value = load_u64(zip64.data, field_at);
            field_at += 8;
            entry.sizes_from_zip64 = true;
        }
    }
    if (disk == 0xFFFF && zip64.found && zip64.data.size() - field_at >= 4) {
        disk = load_u32(zip64.data, field_at);
    }
    const std::optional<std::uint64_t> place = header_place(disk, entry.offset, parts);
    if (!place) {
        return std::nullopt;
    }
    entry.offset = *place;
    entry.set_kept_text(text.keep(record.substr(CENTRAL_HEADER_SIZE)), name_length);
    return found;
}

// The records one after another from at, as a directory lays them out; a
// record on a part not present does not end them.
void read_chain(Window& data, std::uint64_t at, const std::vector<PartPlace>& parts,
                std::vector<OldRecord>& records, RecordText& text) {
    while (whole_record_at(data, at)) {
        std::optional<OldRecord> record = record_at(data, at, text, parts);
        if (!record && parts.empty()) {
            return;
        }
        const std::string_view fixed = data.view(at, CENTRAL_HEADER_SIZE);
        at += CENTRAL_HEADER_SIZE + load_u16(fixed, 28) + load_u16(fixed, 30) + load_u16(fixed, 32);
        if (record) {
            records.push_back(std::move(*record));
        }
    }
}

// How far the archive moved from where its records say it is: the shift
// most names shared with a local header agree on, 0 where none is shared.
std::int64_t shift_of(const std::vector<OldRecord>& records, const std::vector<Entry>& entries,
                      const std::vector<LeftOutHeader>& left_out) {
    std::map<std::string_view, std::uint64_t> offset_by_name;
    for (const Entry& entry : entries) {
        offset_by_name.emplace(entry.name(), entry.offset);
    }
    for (const LeftOutHeader& header : left_out) {
        offset_by_name.emplace(header.name, header.offset);
    }
    std::map<std::int64_t, std::size_t> votes;
    for (const OldRecord& record : records) {
        if (const auto found = offset_by_name.find(record.entry.name());
            found != offset_by_name.end()) {
            ++votes[static_cast<std::int64_t>(found->second - record.entry.offset)];
        }
    }
    std::int64_t shift = 0;
    std::size_t most = votes.count(0) ? votes[0] : 0;
    for (const auto& [candidate, count] : votes) {
        if (count > most) {
            shift = candidate;
            most = count;
        }
    }
    return shift;
}

bool same_data_fields(const Entry& a, const Entry& b) {
    return a.method == b.method && a.crc32 == b.crc32 && a.compressed_size == b.compressed_size &&
           a.uncompressed_size == b.uncompressed_size;
}

// The record's fields for the entry whose local header is at offset, its
// data at data_offset; name and local_extra kept in text.
Entry entry_from_record(const Entry& recorded, std::string_view name, std::string_view local_extra,
                        std::uint64_t data_offset, RecordText& text) {
    Entry entry = recorded;
    entry.set_text(text, name, local_extra);
    entry.data_offset = data_offset;
    entry.sizes_from_zip64 = recorded.sizes_from_zip64 && find_zip64_field(local_extra).found;
    return entry;
}

// Where the data of the entry the record describes starts: past a local
// header whose name and extra lengths are the header's own where they are
// readable, else the record's name and an extra length found by trying,
// taken where the data agrees with the record. Under salvage, a deflate
// start that decodes furthest before failing, or a stored one behind a name
// that is still the record's, is taken too.
std::optional<Entry> locate_data(const ByteSource& source, Window& data, const Entry& recorded,
                                 const WitnessOptions& options, RecordText& text) {
    const std::uint64_t n = source.size();
    const std::uint64_t offset = recorded.offset;
    if (offset > n || n - offset < LOCAL_HEADER_SIZE) {
        return std::nullopt;
    }
    const std::string_view fixed = data.view(offset, LOCAL_HEADER_SIZE);
    const std::size_t local_name = load_u16(fixed, 26);
    const std::size_t local_extra = load_u16(fixed, 28);
    const std::size_t name = recorded.name().size();
    std::vector<std::pair<std::size_t, std::size_t>> tries = {
        {local_name, local_extra}, {name, local_extra}, {name, 0}};
    for (std::size_t extra = 1; extra < TRIED_EXTRA_LENGTHS; ++extra) {
        tries.emplace_back(name, extra);
    }
    const bool with_crc = options.check || recorded.method == STORED;
    std::uint64_t budget = STORED_TRY_BUDGET;
    // The best start under salvage: its data's offset and extra field's length.
    std::optional<std::pair<std::uint64_t, std::size_t>> best;
    std::uint64_t best_reach = 0;
    const auto entry_at = [&](std::uint64_t start, std::size_t extra_length) {
        return entry_from_record(recorded, recorded.name(),
                                 data.view(start - extra_length, extra_length), start, text);
    };
    std::vector<std::uint64_t> tried;
    for (const auto& [name_length, extra_length] : tries) {
        const std::uint64_t header = LOCAL_HEADER_SIZE + name_length + extra_length;
        if (header > n - offset) {
            continue;
        }
        const std::uint64_t start = offset + header;
        if (std::find(tried.begin(), tried.end(), start) != tried.end()) {
            continue;
        }
        tried.push_back(start);
        if (recorded.method == STORED) {
            if (budget < recorded.compressed_size && tried.size() > 1) {
                break;
            }
            budget -= std::min(budget, recorded.compressed_size);
        }
        if (recorded.compressed_size > n - start) {
            continue;
        }
        const DataFit fit = fit_data(source, start, recorded.compressed_size, recorded.method,
                                     recorded.uncompressed_size);
        if (fit.ended && fit.consumed == recorded.compressed_size &&
            fit.produced == recorded.uncompressed_size &&
            (!with_crc || fit.crc32 == recorded.crc32)) {
            return entry_at(start, extra_length);
        }
        if (!options.salvage) {
            continue;
        }
        const bool named = data.view(offset + LOCAL_HEADER_SIZE, name_length) == recorded.name();
        const std::uint64_t reach = recorded.method == DEFLATED ? fit.produced : named;
        if (reach > best_reach) {
            best_reach = reach;
            best.emplace(start, extra_length);
        }
    }
    if (best) {
        return entry_at(best->first, best->second);
    }
    // Nothing decodes from any start: the record's own lengths, for salvage
    // to pick up what it can.
    const std::uint64_t header = LOCAL_HEADER_SIZE + name + recorded.extra().size();
    if (options.salvage && header <= n - offset) {
        return entry_at(offset + header, recorded.extra().size());
    }
    return std::nullopt;
}

// The whole local header at offset as the scan reads one, if there is one
// there with the record's name.
std::optional<Entry> local_entry_at(Window& data, std::uint64_t offset, const Entry& recorded,
                                    RecordText& text) {
    const std::uint64_t n = data.size();
    const std::string_view fixed = data.view(offset, LOCAL_HEADER_SIZE);
    if (fixed.size() < LOCAL_HEADER_SIZE || fixed.substr(0, 4) != LOCAL_SIG) {
        return std::nullopt;
    }
    const std::size_t name_length = load_u16(fixed, 26);
    const std::size_t extra_length = load_u16(fixed, 28);
    if (name_length + extra_length > n - offset - LOCAL_HEADER_SIZE) {
        return std::nullopt;
    }
    const std::string_view header =
        data.view(offset, LOCAL_HEADER_SIZE + name_length + extra_length);
    if (header.substr(LOCAL_HEADER_SIZE, name_length) != recorded.name()) {
        return std::nullopt;
    }
    Entry entry = read_local_header(header, offset, text);
    take_zip64_sizes(entry);
    return entry;
}

// The entries the scan finds between from and to, placed as in the file.
std::vector<Entry> entries_between(const ByteSource& source, std::uint64_t from, std::uint64_t to,
                                   RecordText& text) {
    const Stretch stretch(source, from, to - from);
    Window window(stretch);
    LocalScan scan = _find_local_entries(window, false);
    text.take(std::move(scan.text));
    std::vector<Entry> found = std::move(scan.entries);
    for (Entry& entry : found) {
        entry.offset += from;
        entry.data_offset += from;
    }
    return found;
}

bool salvage_can_rebuild(const Entry& entry) {
    return (entry.flags & ENCRYPTED_FLAG) == 0 &&
           (entry.method == STORED || entry.method == DEFLATED);
}

}  // namespace

bool name_looks_damaged(std::string_view name, std::uint16_t flags) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return (flags & UTF8_FLAG) != 0 && !is_utf8(name);
}

OldDirectory read_old_directory(Window& data, const RecordSites& sites,
                                const std::vector<Entry>& entries, RecordText& text,
                                const std::vector<LeftOutHeader>& left_out,
                                const std::vector<PartPlace>& parts) {
    OldDirectory directory;
    std::vector<OldRecord> records;
    for (const std::uint64_t at : sites.central) {
        if (std::optional<OldRecord> record = record_at(data, at, text, parts)) {
            records.push_back(std::move(*record));
        }
    }
    // The last whole end record: its comment, and the directory it points
    // to, which the scan may have jumped over behind a size too large.
    const std::uint64_t n = data.size();
    for (auto at = sites.end.rbegin(); at != sites.end.rend(); ++at) {
        if (n - *at < END_RECORD_SIZE) {
            continue;
        }
        const std::string_view end = data.view(*at, END_RECORD_SIZE);
        const std::size_t comment_length = load_u16(end, 20);
        if (comment_length > n - *at - END_RECORD_SIZE) {
            continue;
        }
        directory.comment.emplace(data.view(*at + END_RECORD_SIZE, comment_length));
        const std::uint64_t size = load_u32(data.view(*at, END_RECORD_SIZE), 12);
        if (size <= *at) {
            read_chain(data, *at - size, parts, records, text);
        }
        break;
    }
    std::sort(records.begin(), records.end(),
              [](const OldRecord& a, const OldRecord& b) { return a.at < b.at; });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const OldRecord& a, const OldRecord& b) { return a.at == b.at; }),
                  records.end());
    const std::int64_t shift = shift_of(records, entries, left_out);
    for (OldRecord& record : records) {
        record.entry.offset += static_cast<std::uint64_t>(shift);
    }
    // Records that lie inside the data of an entry another record describes
    // belong to an archive stored in it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const OldRecord& record : records) {
        const Entry& entry = record.entry;
        spans.emplace_back(entry.offset, entry.offset + LOCAL_HEADER_SIZE + entry.name().size() +
                                             entry.extra().size() + entry.compressed_size);
    }
    std::sort(spans.begin(), spans.end());
    std::uint64_t reach = 0;
    std::vector<std::uint64_t> reach_until;  // the furthest end among spans[0..k]
    for (const auto& span : spans) {
        reach = std::max(reach, span.second);
        reach_until.push_back(reach);
    }
    std::erase_if(records, [&](const OldRecord& record) {
        const auto after = std::upper_bound(spans.begin(), spans.end(),
                                            std::make_pair(record.at, Window::NOT_FOUND));
        return after != spans.begin() &&
               reach_until[static_cast<std::size_t>(after - spans.begin()) - 1] > record.at;
    });
    if (!records.empty()) {
        directory.start = records.front().at;
    }
    directory.records = std::move(records);
    return directory;
}

std::vector<std::uint64_t> weigh_old_directory(const ByteSource& source,
                                               std::vector<Entry>& entries,
                                               const OldDirectory& directory,
                                               const WitnessOptions& options, RecordText& text) {
    std::vector<std::uint64_t> taken;
    if (directory.records.empty()) {
        return taken;
    }
    Window data(source);
    const std::uint64_t n = source.size();
    // Where each entry's data must end at the latest: the next local header
    // either witness knows of, the directory, or the end of the file.
    std::vector<std::uint64_t> starts;
    for (const Entry& entry : entries) {
        starts.push_back(entry.offset);
    }
    for (const OldRecord& record : directory.records) {
        starts.push_back(record.entry.offset);
    }
    starts.push_back(std::min(directory.start, n));
    std::sort(starts.begin(), starts.end());
    const auto bound_after = [&](std::uint64_t offset) {
        const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
        return next == starts.end() ? n : std::min(*next, n);
    };
    const auto by_offset = [](const Entry& entry, std::uint64_t offset) {
        return entry.offset < offset;
    };
    std::vector<Entry> added;
    std::unordered_set<std::uint64_t> seen;
    for (const OldRecord& old : directory.records) {
        const Entry& recorded = old.entry;
        if (recorded.offset >= n || !seen.insert(recorded.offset).second) {
            continue;
        }
        const auto found =
            std::lower_bound(entries.begin(), entries.end(), recorded.offset, by_offset);
        if (found != entries.end() && found->offset == recorded.offset) {
            Entry& local = *found;
            if (same_data_fields(local, recorded)) {
                if (local.name() != recorded.name() &&
                    name_looks_damaged(local.name(), local.flags)) {
                    local.set_text(text, recorded.name(), local.extra());
                    taken.push_back(local.offset);
                }
                continue;
            }
            if (local.from_descriptor || local.descriptor_missing) {
                continue;
            }
            const std::uint64_t bound = bound_after(local.offset);
            const bool cannot_be_right =
                (local.compressed_size == 0 && local.uncompressed_size == 0 &&
                 recorded.compressed_size > 0) ||
                local.data_offset > bound || local.compressed_size > bound - local.data_offset;
            if (!cannot_be_right && data_agrees(source, local, true)) {
                continue;
            }
            Entry amended = entry_from_record(
                recorded,
                name_looks_damaged(local.name(), local.flags) ? recorded.name() : local.name(),
                local.extra(), local.data_offset, text);
            const bool agrees = data_agrees(source, amended, options.check);
            if (agrees || (cannot_be_right && options.salvage && salvage_can_rebuild(amended))) {
                local = std::move(amended);
                taken.push_back(local.offset);
            }
            continue;
        }
        // No entry where the record says one starts. A whole header there
        // that the scan passed over for its data descriptor is the scan's
        // business, as is one inside an entry whose data agrees.
        const std::string_view fixed = data.view(recorded.offset, LOCAL_HEADER_SIZE);
        if (fixed.size() == LOCAL_HEADER_SIZE && fixed.substr(0, 4) == LOCAL_SIG &&
            (load_u16(fixed, 6) & DATA_DESCRIPTOR_FLAG) != 0) {
            continue;
        }
        if (found != entries.begin()) {
            const Entry& before = *(found - 1);
            if (before.compressed_size <= n - before.data_offset &&
                before.data_offset + before.compressed_size > recorded.offset &&
                data_agrees(source, before, true)) {
                continue;
            }
        }
        // A whole header the scan jumped over, behind a size too large.
        if (std::optional<Entry> local = local_entry_at(data, recorded.offset, recorded, text);
            local && same_data_fields(*local, recorded) && data_agrees(source, *local, true)) {
            added.push_back(std::move(*local));
            continue;
        }
        if (std::optional<Entry> located = locate_data(source, data, recorded, options, text)) {
            taken.push_back(located->offset);
            added.push_back(std::move(*located));
        }
    }
    if (taken.empty()) {
        return taken;
    }
    // Headers the scan found inside the data of an entry taken from the
    // old directory belong to that data (a stored archive inside, or bytes
    // that look like one) unless a record vouches for them.
    std::sort(taken.begin(), taken.end());
    std::vector<Entry> kept;
    for (Entry& entry : entries) {
        kept.push_back(std::move(entry));
    }
    for (Entry& entry : added) {
        kept.push_back(std::move(entry));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    const auto vouched = [&](std::uint64_t offset) { return seen.count(offset) > 0; };
    entries.clear();
    std::uint64_t covered_until = 0;
    for (Entry& entry : kept) {
        if (entry.offset < covered_until && !vouched(entry.offset)) {
            continue;
        }
        if (std::binary_search(taken.begin(), taken.end(), entry.offset) &&
            entry.compressed_size <= n - entry.data_offset) {
            covered_until = std::max(covered_until, entry.data_offset + entry.compressed_size);
        }
        entries.push_back(std::move(entry));
    }
    // Behind an entry that now ends earlier than its header said, the
    // headers it swallowed are looked for up to whatever comes next.
    std::vector<Entry> uncovered;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& entry = entries[k];
        if (!std::binary_search(taken.begin(), taken.end(), entry.offset) ||
            entry.compressed_size > n - entry.data_offset) {
            continue;
        }
        const std::uint64_t end = entry.data_offset + entry.compressed_size;
        const std::uint64_t next = std::min(k + 1 < entries.size() ? entries[k + 1].offset : n,
                                            std::min(directory.start, n));
        if (end < next) {
            for (Entry& found : entries_between(source, end, next, text)) {
                uncovered.push_back(std::move(found));
            }
        }
    }
    if (!uncovered.empty()) {
        for (Entry& entry : uncovered) {
            entries.push_back(std::move(entry));
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    }
    return taken;
}

}  // namespace zip_repair::detail

namespace zip_repair::detail {

namespace {

// Whether every record at the sites is whole and names an entry at its
// offset with the entry's method, CRC-32, sizes and name: read in place,
// without a copy.
bool records_agree(Window& data, const std::vector<std::uint64_t>& central,
                   const std::vector<Entry>& entries, const std::vector<PartPlace>& parts) {
    const std::uint64_t n = data.size();
    for (const std::uint64_t at : central) {
        if (n - at < CENTRAL_HEADER_SIZE) {
            return false;
        }
        const std::string_view fixed = data.view(at, CENTRAL_HEADER_SIZE);
        const std::size_t name_length = load_u16(fixed, 28);
        const std::optional<std::uint64_t> place =
            header_place(load_u16(fixed, 34), load_u32(fixed, 42), parts);
        if (!place) {
            return false;
        }
        const std::uint64_t offset = *place;
        const auto found = std::lower_bound(
            entries.begin(), entries.end(), offset,
            [](const Entry& entry, std::uint64_t value) { return entry.offset < value; });
        if (found == entries.end() || found->offset != offset ||
            found->method != load_u16(fixed, 10) || found->crc32 != load_u32(fixed, 16) ||
            // Modulo 2^32: an entry whose wrapped sizes were widened still
            // agrees with the record its writer wrapped the same way.
            static_cast<std::uint32_t>(found->compressed_size) != load_u32(fixed, 20) ||
            static_cast<std::uint32_t>(found->uncompressed_size) != load_u32(fixed, 24) ||
            found->name().size() != name_length || n - at - CENTRAL_HEADER_SIZE < name_length ||
            data.view(at + CENTRAL_HEADER_SIZE, name_length) != found->name()) {
            return false;
        }
    }
    return true;
}

// The comment of the last whole end record among the sites, if any.
std::optional<std::string> last_comment(Window& data, const std::vector<std::uint64_t>& ends) {
    const std::uint64_t n = data.size();
    for (auto at = ends.rbegin(); at != ends.rend(); ++at) {
        if (n - *at < END_RECORD_SIZE) {
            continue;
        }
        const std::size_t length = load_u16(data.view(*at, END_RECORD_SIZE), 20);
        if (length <= n - *at - END_RECORD_SIZE) {
            return std::string(data.view(*at + END_RECORD_SIZE, length));
        }
    }
    return std::nullopt;
}

// Every central header's and end record's signature from from on, added to
// sites, which stay ascending and hold each once.
void find_sites(Window& data, std::uint64_t from, RecordSites& sites) {
    for (std::uint64_t at = from;; at += CENTRAL_SIG.size()) {
        at = data.find_signature(at, std::string_view("\x01\x02\x05\x06", 4));
        if (at == Window::NOT_FOUND) {
            break;
        }
        (data.view(at, 4) == CENTRAL_SIG ? sites.central : sites.end).push_back(at);
    }
    for (std::vector<std::uint64_t>* found : {&sites.central, &sites.end}) {
        std::sort(found->begin(), found->end());
        found->erase(std::unique(found->begin(), found->end()), found->end());
    }
}

}  // namespace

OldDirectoryFindings consult_old_directory(const ByteSource& source, LocalScan& scan,
                                           const std::vector<LeftOutHeader>& left_out,
                                           const WitnessOptions& options,
                                           const std::vector<PartPlace>& parts) {
    OldDirectoryFindings findings;
    Window window(source);
    const std::uint64_t n = source.size();
    RecordSites sites = scan.sites;
    // A last entry whose data runs past the end of the file may have
    // swallowed the directory, and with it the end record, which the scan
    // then never reached: its data is searched, and the file's last bytes,
    // where an end record with the longest comment would start.
    if (!scan.entries.empty() &&
        scan.entries.back().compressed_size > n - std::min(n, scan.entries.back().data_offset)) {
        find_sites(window, scan.entries.back().data_offset, sites);
    } else if (sites.end.empty() && sites.central.empty()) {
        find_sites(window, n - std::min<std::uint64_t>(n, END_RECORD_SIZE + 0xFFFF), sites);
    }
    // Sizes wrapped at 4 GiB look alike in a header and its record.
    findings.wrapped = widen_wrapped_sizes(source, scan.entries, sites, options.check);
    if (!sites.central.empty() && records_agree(window, sites.central, scan.entries, parts)) {
        // The common case, an intact archive: nothing to weigh.
        findings.comment = last_comment(window, sites.end);
        return findings;
    }
    if (!sites.central.empty() || !sites.end.empty()) {
        const OldDirectory directory =
            read_old_directory(window, sites, scan.entries, scan.text, left_out, parts);
        findings.comment = directory.comment;
        findings.taken = weigh_old_directory(source, scan.entries, directory, options, scan.text);
        if (!directory.records.empty()) {
            return findings;
        }
    }
    findings.from_neighbours = weigh_neighbours(source, scan.entries, sites, scan.text);
    return findings;
}

}  // namespace zip_repair::detail
