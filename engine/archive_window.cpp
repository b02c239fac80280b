#include "archive_window.h"

#include <algorithm>
#include <cstring>

namespace zip_repair::detail {

namespace {

// The first read of a search or a view is small: after a jump over an
// entry's data the next header is usually right there. A search that goes on
// reads ever larger pieces.
constexpr std::size_t FIRST_READ = 16 * 1024;

std::size_t find_in(std::string_view bytes, std::string_view second_halves) {
    // memchr finds the rare 'P' far faster than comparing at every byte.
    for (std::size_t i = 0;; ++i) {
        i = bytes.find('P', i);
        if (i == std::string_view::npos || bytes.size() - i < 4) {
            return std::string_view::npos;
        }
        if (bytes[i + 1] != 'K') {
            continue;
        }
        for (std::size_t k = 0; k + 1 < second_halves.size(); k += 2) {
            if (bytes[i + 2] == second_halves[k] && bytes[i + 3] == second_halves[k + 1]) {
                return i;
            }
        }
    }
}

}  // namespace

void MemorySource::read(std::uint64_t offset, char* into, std::size_t count) const {
    std::memcpy(into, bytes_.data() + offset, count);
}

Window::Window(const ByteSource& source)
    : source_(source), size_(source.size()), memory_(source.in_memory()) {
    if (!memory_) {
        // Not zeroed: only what is read is ever looked at, and a window that
        // reads a file's last bytes then touches no more memory than that.
        buffer_ = std::make_unique_for_overwrite<char[]>(WINDOW_CAPACITY);
    }
}

std::string_view Window::view_anywhere(std::uint64_t offset, std::size_t length) {
    if (offset >= size_) {
        return {};
    }
    // offset < size_ first, so size_ - offset cannot wrap.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    if (memory_) {
        return memory_->substr(static_cast<std::size_t>(offset), length);
    }
    if (offset >= start_ && offset - start_ <= filled_ && filled_ - (offset - start_) >= length) {
        return {buffer_.get() + (offset - start_), length};
    }
    return load(offset, length, next_chunk(offset));
}

std::size_t Window::next_chunk(std::uint64_t offset) {
    // Reads that go on where the window's bytes end, header after header of
    // small entries or a search through data, read ever larger pieces; a
    // jump starts small again.
    const bool goes_on = filled_ > 0 && offset >= start_ && offset - start_ <= filled_;
    chunk_ = goes_on ? std::min(chunk_ * 2, WINDOW_CAPACITY) : FIRST_READ;
    return chunk_;
}

std::string_view Window::load(std::uint64_t offset, std::size_t length, std::size_t chunk) {
    if (offset < start_ || offset - start_ > filled_ || filled_ - (offset - start_) < length) {
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max(length, chunk), size_ - offset));
        source_.read(offset, buffer_.get(), count);
        start_ = offset;
        filled_ = count;
    }
    return {buffer_.get() + (offset - start_), length};
}

std::uint64_t Window::find_signature(std::uint64_t from, std::string_view second_halves) {
    if (from > size_ || size_ - from < 4) {
        return NOT_FOUND;
    }
    if (memory_) {
        const std::size_t at = static_cast<std::size_t>(from);
        const std::size_t hit = find_in(memory_->substr(at), second_halves);
        return hit == std::string_view::npos ? NOT_FOUND : at + hit;
    }
    for (std::uint64_t at = from; size_ - at >= 4;) {
        // What the window holds already is searched first: after a header,
        // the next one is usually in it.
        std::string_view bytes;
        if (at >= start_ && at - start_ < filled_ && filled_ - (at - start_) >= 4) {
            bytes = {buffer_.get() + (at - start_), filled_ - (at - start_)};
        } else {
            const std::size_t chunk = next_chunk(at);
            bytes = load(at, static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size_ - at)),
                         chunk);
        }
        const std::size_t hit = find_in(bytes, second_halves);
        if (hit != std::string_view::npos) {
            return at + hit;
        }
        if (size_ - at == bytes.size()) {
            break;
        }
        at += bytes.size() - 3;  // a signature may start in the last three bytes
    }
    return NOT_FOUND;
}

}  // namespace zip_repair::detail
