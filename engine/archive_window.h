// Random access to an archive's bytes through a bounded window, so that an
// archive of any size is scanned in the same small amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zip_repair::detail {

// The bytes of an archive, held in memory or read from a file.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills into with the count bytes at offset; offset + count <= size().
    // Safe from several threads at once. Throws ZipRepairError when the bytes
    // cannot be read, or are no longer there.
    virtual void read(std::uint64_t offset, char* into, std::size_t count) const = 0;
    // The whole content, where it is in memory already and need not be copied.
    virtual std::optional<std::string_view> in_memory() const { return std::nullopt; }
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read(std::uint64_t offset, char* into, std::size_t count) const override;
    std::optional<std::string_view> in_memory() const override { return bytes_; }

private:
    std::string_view bytes_;
};

// The bytes [start, start + length) of a source, from 0.
class Stretch final : public ByteSource {
public:
    Stretch(const ByteSource& source, std::uint64_t start, std::uint64_t length)
        : source_(source), start_(start), length_(length) {}
    std::uint64_t size() const override { return length_; }
    void read(std::uint64_t offset, char* into, std::size_t count) const override {
        source_.read(start_ + offset, into, count);
    }

private:
    const ByteSource& source_;
    const std::uint64_t start_;
    const std::uint64_t length_;
};

// One reader's bounded view of a source. A view returned stays valid until
// the next call; the window holds at most WINDOW_CAPACITY bytes.
class Window {
public:
    static constexpr std::uint64_t NOT_FOUND = UINT64_MAX;
    // As much as the longest view: larger reads would save few calls, and
    // each page of the buffer costs its first touch in every window made.
    static constexpr std::size_t WINDOW_CAPACITY = 256 * 1024;
    // Enough for a local header with the longest name and extra field.
    static constexpr std::size_t MAX_VIEW = 256 * 1024;

    explicit Window(const ByteSource& source);
    std::uint64_t size() const { return size_; }

    // The length bytes at offset, or fewer where the data ends first.
    // length <= MAX_VIEW. Bytes the window holds already are given inline,
    // as the scan asks for a few of them per header.
    std::string_view view(std::uint64_t offset, std::size_t length) {
        if (!memory_ && offset >= start_ && offset - start_ < filled_ &&
            filled_ - (offset - start_) >= length) {
            return {buffer_.get() + (offset - start_), length};
        }
        return view_anywhere(offset, length);
    }

    // The first position at or after from where "PK" starts, followed by one
    // of the two-byte pairs in second_halves, with all four bytes inside the
    // data; NOT_FOUND if there is none.
    std::uint64_t find_signature(std::uint64_t from, std::string_view second_halves);

private:
    std::string_view view_anywhere(std::uint64_t offset, std::size_t length);
    // Makes [offset, offset + length) resident, reading at least chunk bytes.
    std::string_view load(std::uint64_t offset, std::size_t length, std::size_t chunk);
    // The size of the next read, at offset.
    std::size_t next_chunk(std::uint64_t offset);

    const ByteSource& source_;
    const std::uint64_t size_;
    std::optional<std::string_view> memory_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t start_ = 0;  // file position of buffer_[0]
    std::size_t filled_ = 0;
    std::size_t chunk_ = 0;  // the last read's size where it had to read
};

}  // namespace zip_repair::detail
