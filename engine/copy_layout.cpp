/*
 * Turns the first local header, read once in for_input, into a rewritten header and one insertion
 * point, which the other methods apply to entries and file spans. Where for_input returns early,
 * inserted_ stays 0 and the copy is the input unchanged. The offsets from placed() point at the
 * entries' headers only where holds() is true for the same entries.
 */
#include "copy_layout.h"

#include <algorithm>
#include <span>
#include <utility>

namespace zip_repair::detail {

namespace {

// An empty extra block: header ID 0 and a data size of 0.
constexpr std::size_t EMPTY_BLOCK = 4;

}  // namespace

CopyLayout CopyLayout::for_input(const ArchiveInput& input) {
    CopyLayout layout;
    if (!input.marker_left_out() || input.size() < LOCAL_HEADER_SIZE) {
        return layout;
    }
    std::string fixed(LOCAL_HEADER_SIZE, '\0');
    input.read(0, fixed.data(), fixed.size());
    if (std::string_view(fixed).substr(0, 4) != LOCAL_SIG) {
        return layout;
    }
    const std::uint16_t name_length = load_u16(fixed, 26);
    const std::uint16_t extra_length = load_u16(fixed, 28);
    // With a 5-byte name and no extra field, end is 30 + 5 = 35, and the rewritten header takes 39
    // bytes.
    const std::uint64_t end = LOCAL_HEADER_SIZE + std::uint64_t{name_length} + extra_length;
    // The length field has 16 bits, so 0xFFFB is the longest extra field that can still grow by 4.
    if (end > input.size() || extra_length > 0xFFFF - EMPTY_BLOCK) {
        return layout;
    }
    layout.header_.resize(static_cast<std::size_t>(end));
    input.read(0, layout.header_.data(), layout.header_.size());
    // The header must count the block, or readers would take its 4 bytes for entry data.
    store_u16(std::span<char>(layout.header_), 28,
              static_cast<std::uint16_t>(extra_length + EMPTY_BLOCK));
    layout.header_.append(EMPTY_BLOCK, '\0');
    layout.inserted_at_ = end;
    layout.inserted_ = EMPTY_BLOCK;
    return layout;
}

bool CopyLayout::holds(const std::vector<Entry>& entries) const {
    return inserted_ == 0 ||
           std::none_of(entries.begin(), entries.end(), [this](const Entry& entry) {
               // Offset 0 is fine, as the header's start does not move.
               return entry.offset > 0 && entry.offset < inserted_at_;
           });
}

std::vector<Entry> CopyLayout::placed(std::vector<Entry> entries) const {
    for (Entry& entry : entries) {
        entry.offset = place(entry.offset);
    }
    return entries;
}

std::vector<FileSpan> CopyLayout::spans(const ArchiveInput& input) const {
    if (inserted_ == 0) {
        return input.spans();
    }
    std::vector<FileSpan> spans{{nullptr, 0, header_.size(), header_}};
    for (FileSpan& span : input.spans(inserted_at_)) {
        spans.push_back(std::move(span));
    }
    return spans;
}

}  // namespace zip_repair::detail
