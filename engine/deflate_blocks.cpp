#include "deflate_blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t INPUT_CHUNK = 64 * 1024;

// Bits of bytes from a bit offset, least significant first; reading past
// the end gives ok() == false.
class BitReader {
public:
    BitReader(std::string_view bytes, std::uint64_t bit, std::uint64_t flip = NO_BIT)
        : bytes_(bytes), bit_(bit), flip_(flip) {}

    std::uint32_t take(unsigned count) {
        if (bit_ + count > bytes_.size() * 8) {
            ok_ = false;
            bit_ = bytes_.size() * 8;
            return 0;
        }
        if (flip_ >= bit_ && flip_ - bit_ < count) {
            const unsigned at = static_cast<unsigned>(flip_ - bit_);
            BitReader plain(bytes_, bit_);
            const std::uint32_t value = plain.take(count) ^ (1u << at);
            bit_ = plain.bit_;
            return value;
        }
        std::uint32_t value = 0;
        for (unsigned done = 0; done < count;) {
            const auto byte = static_cast<unsigned char>(bytes_[bit_ / 8]);
            const unsigned shift = bit_ % 8;
            const unsigned count_here = std::min(8 - shift, count - done);
            value |= ((byte >> shift) & ((1u << count_here) - 1)) << done;
            done += count_here;
            bit_ += count_here;
        }
        return value;
    }
    // Up to count bits without taking them, zeros past the end; available
    // says how many are real.
    std::uint32_t peek(unsigned count, unsigned& available) const {
        const std::uint64_t left = bytes_.size() * 8 - bit_;
        available = static_cast<unsigned>(std::min<std::uint64_t>(left, count));
        BitReader copy(bytes_, bit_, flip_);
        return copy.take(available);
    }
    bool ok() const { return ok_; }
    std::uint64_t position() const { return bit_; }

private:
    std::string_view bytes_;
    std::uint64_t bit_;
    std::uint64_t flip_;  // read inverted
    bool ok_ = true;
};

// Calls visit(symbol, length, code) for each symbol with a code, its code
// as RFC 1951 3.2.2 assigns canonical codes, bit-reversed, as the bits are
// read least significant first. Lengths are at most 15.
template <typename Visit>
void for_each_code(const std::uint8_t* lengths, unsigned count, Visit visit) {
    std::array<unsigned, 16> per_length{};
    for (unsigned i = 0; i < count; ++i) {
        ++per_length[lengths[i]];
    }
    std::array<unsigned, 16> next{};
    unsigned code = 0;
    per_length[0] = 0;
    for (unsigned length = 1; length <= 15; ++length) {
        code = (code + per_length[length - 1]) << 1;
        next[length] = code;
    }
    for (unsigned symbol = 0; symbol < count; ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0) {
            continue;
        }
        const unsigned value = next[length]++;
        unsigned reversed = 0;
        for (unsigned i = 0; i < length; ++i) {
            reversed |= ((value >> i) & 1u) << (length - 1 - i);
        }
        visit(symbol, length, reversed);
    }
}

// Canonical Huffman code of at most 7-bit lengths, as the code-length code
// is: a lookup of 7 bits read least significant first.
class ShortCode {
public:
    // False unless the lengths make a complete code.
    bool build(const std::uint8_t* lengths, unsigned count) {
        std::array<unsigned, 8> per_length{};
        for (unsigned i = 0; i < count; ++i) {
            ++per_length[lengths[i]];
        }
        unsigned kraft = 0;
        for (unsigned length = 1; length <= 7; ++length) {
            kraft += per_length[length] << (7 - length);
        }
        if (kraft != 128) {
            return false;
        }
        for_each_code(lengths, count, [&](unsigned symbol, unsigned length, unsigned reversed) {
            for (unsigned fill = reversed; fill < 128; fill += 1u << length) {
                table_[fill] = static_cast<std::uint8_t>(symbol);
                lengths_[fill] = static_cast<std::uint8_t>(length);
            }
        });
        return true;
    }

    // The next symbol, or -1 where the bits run out first.
    int decode(BitReader& bits) const {
        unsigned available = 0;
        const unsigned peeked = bits.peek(7, available);
        const unsigned length = lengths_[peeked];
        if (length > available) {
            return -1;
        }
        bits.take(length);
        return table_[peeked];
    }

private:
    std::array<std::uint8_t, 128> table_{};
    std::array<std::uint8_t, 128> lengths_{};
};

// Whether lengths make a code zlib's inflate accepts: not over-subscribed,
// and complete unless its longest code has one bit.
bool usable_code(const std::uint8_t* lengths, unsigned count, bool may_be_empty) {
    std::array<unsigned, 16> per_length{};
    unsigned longest = 0;
    for (unsigned i = 0; i < count; ++i) {
        ++per_length[lengths[i]];
        longest = std::max<unsigned>(longest, lengths[i]);
    }
    if (longest == 0) {
        return may_be_empty;
    }
    std::uint32_t kraft = 0;
    for (unsigned length = 1; length <= 15; ++length) {
        kraft += per_length[length] << (15 - length);
    }
    return kraft == (1u << 15) || (kraft < (1u << 15) && longest == 1);
}

// What a code of each length takes of a 7-bit code space.
constexpr std::array<unsigned, 8> CODE_LENGTH_KRAFT = {0, 64, 32, 16, 8, 4, 2, 1};

// The same for four lengths at once, the first in the low three bits.
const std::array<std::uint16_t, 4096> KRAFT_OF_FOUR = [] {
    std::array<std::uint16_t, 4096> table{};
    for (unsigned i = 0; i < 4096; ++i) {
        for (unsigned field = 0; field < 4; ++field) {
            table[i] =
                static_cast<std::uint16_t>(table[i] + CODE_LENGTH_KRAFT[(i >> (3 * field)) & 7]);
        }
    }
    return table;
}();

constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code of lengths up to 15 decoded by one lookup of as
// many bits as its longest code takes: retrying every bit of a block
// decodes each of its symbols many times.
class TableCode {
public:
    void build(const std::uint8_t* lengths, unsigned count) {
        unsigned longest = 1;
        for (unsigned i = 0; i < count; ++i) {
            longest = std::max<unsigned>(longest, lengths[i]);
        }
        bits_ = longest;
        table_.assign(std::size_t{1} << longest, 0);
        for_each_code(lengths, count, [&](unsigned symbol, unsigned length, unsigned reversed) {
            for (std::size_t fill = reversed; fill < table_.size();
                 fill += std::size_t{1} << length) {
                table_[fill] = symbol | length << 16;
            }
        });
    }

    // The next symbol, or -1 where no code matches or the bits run out.
    int decode(BitReader& bits) const {
        unsigned available = 0;
        const std::uint32_t entry = table_[bits.peek(bits_, available)];
        const unsigned length = entry >> 16;
        if (length == 0 || length > available) {
            return -1;
        }
        bits.take(length);
        return static_cast<int>(entry & 0xFFFF);
    }

    // The symbol whose code the low bits of word start with, its length
    // added to used; -1 where none does.
    int lookup(std::uint64_t word, unsigned& used) const {
        const std::uint32_t entry =
            table_[static_cast<std::size_t>(word & ((std::uint64_t{1} << bits_) - 1))];
        if ((entry >> 16) == 0) {
            return -1;
        }
        used += entry >> 16;
        return static_cast<int>(entry & 0xFFFF);
    }

private:
    unsigned bits_ = 1;
    std::vector<std::uint32_t> table_;  // symbol | code length << 16; 0: no code
};

struct BlockCodes {
    TableCode literals;
    TableCode distances;
};

bool dynamic_header_at(std::string_view bytes, std::uint64_t bit, BlockCodes* codes = nullptr,
                       std::uint64_t* header_end = nullptr) {
    BitReader bits(bytes, bit + 3);
    const unsigned hlit = bits.take(5);
    const unsigned hdist = bits.take(5);
    const unsigned hclen = bits.take(4) + 4;
    if (hlit > 29 || hdist > 29) {
        return false;
    }
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < hclen; ++i) {
        code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(bits.take(3));
    }
    ShortCode code;
    if (!bits.ok() || !code.build(code_lengths.data(), 19)) {
        return false;
    }
    const unsigned literal_count = hlit + 257;
    const unsigned total = literal_count + hdist + 1;
    std::array<std::uint8_t, 320> lengths{};
    // Over-subscription of the literal/length code shows early in garbage.
    std::uint32_t kraft = 0;
    for (unsigned at = 0; at < total;) {
        const int symbol = code.decode(bits);
        if (symbol < 0) {
            return false;
        }
        unsigned repeat = 1;
        std::uint8_t value = 0;
        if (symbol < 16) {
            value = static_cast<std::uint8_t>(symbol);
        } else if (symbol == 16) {
            if (at == 0) {
                return false;
            }
            value = lengths[at - 1];
            repeat = 3 + bits.take(2);
        } else if (symbol == 17) {
            repeat = 3 + bits.take(3);
        } else {
            repeat = 11 + bits.take(7);
        }
        if (!bits.ok() || at + repeat > total) {
            return false;
        }
        for (unsigned i = 0; i < repeat; ++i, ++at) {
            lengths[at] = value;
            if (at < literal_count && value != 0) {
                kraft += 1u << (15 - value);
                if (kraft > (1u << 15)) {
                    return false;
                }
            }
        }
    }
    const bool usable = lengths[256] != 0 && usable_code(lengths.data(), literal_count, false) &&
                        usable_code(lengths.data() + literal_count, hdist + 1, true);
    if (usable && codes != nullptr) {
        codes->literals.build(lengths.data(), literal_count);
        codes->distances.build(lengths.data() + literal_count, hdist + 1);
        *header_end = bits.position();
    }
    return usable;
}

constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> DISTANCE_EXTRA = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The longest symbol: a 15-bit length code and its 5 extra bits, a 15-bit
// distance code and its 13.
constexpr std::uint64_t LONGEST_SYMBOL = 15 + 5 + 15 + 13;

// The bits at which symbols start when decoding from bit on, up to limit
// bits; stops at the block's end, and says false at an invalid code (a
// decoding that cannot be the data's). With meet, stops at the first bit in
// it (sorted) instead, which is then the last of starts.
bool symbol_starts(std::string_view bytes, const BlockCodes& codes, std::uint64_t bit,
                   std::uint64_t limit, std::vector<std::uint64_t>& starts,
                   const std::vector<std::uint64_t>* meet = nullptr) {
    BitReader bits(bytes, bit);
    starts.clear();
    while (bits.ok() && bits.position() < limit) {
        starts.push_back(bits.position());
        if (meet != nullptr && std::binary_search(meet->begin(), meet->end(), bits.position())) {
            return true;
        }
        const int symbol = codes.literals.decode(bits);
        if (symbol == 256) {
            return true;
        }
        if (symbol < 0 || symbol > 285) {
            return false;
        }
        if (symbol > 256) {
            bits.take(LENGTH_EXTRA[static_cast<std::size_t>(symbol - 257)]);
            const int distance = codes.distances.decode(bits);
            if (distance < 0 || distance > 29) {
                return false;
            }
            bits.take(DISTANCE_EXTRA[static_cast<std::size_t>(distance)]);
        }
    }
    return true;
}

// The code tables of the fixed or dynamic Huffman block whose header starts
// at header_bit, and where its first symbol starts.
bool read_block_codes(std::string_view bytes, std::uint64_t header_bit, BlockCodes& codes,
                      std::uint64_t& first_symbol) {
    BitReader head(bytes, header_bit);
    head.take(1);
    const unsigned type = head.take(2);
    if (!head.ok()) {
        return false;
    }
    if (type == 1) {
        std::array<std::uint8_t, 288> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        codes.literals.build(lengths.data(), 288);
        std::array<std::uint8_t, 30> distances{};
        distances.fill(5);
        codes.distances.build(distances.data(), 30);
        first_symbol = header_bit + 3;
        return true;
    }
    return type == 2 && dynamic_header_at(bytes, header_bit, &codes, &first_symbol);
}

}  // namespace

std::uint64_t find_symbol_sync(std::string_view bytes, std::uint64_t header_bit,
                               std::uint64_t from) {
    constexpr std::uint64_t REACH = 4096 * 8;
    BlockCodes codes;
    std::uint64_t header_end = 0;
    if (!read_block_codes(bytes, header_bit, codes, header_end)) {
        return NO_BIT;
    }
    if (header_end > from) {
        return NO_BIT;
    }
    // The data's own symbols start again somewhere in the longest symbol's
    // reach after from: the decoding begun there is among these, and a bit
    // every one that stays valid passes through is one of the data's
    // symbol starts. Eight starts alone can agree on a bit the data's
    // symbols step over, and what follows is garbage until they meet.
    // Two decodings that meet at a bit go on alike: the rest of the first's
    // starts are the ones they share.
    std::vector<std::uint64_t> common;
    std::vector<std::uint64_t> starts;
    bool any = false;
    for (std::uint64_t shift = 0; shift < LONGEST_SYMBOL && (!any || !common.empty()); ++shift) {
        if (!symbol_starts(bytes, codes, from + shift, from + REACH, starts,
                           any ? &common : nullptr)) {
            continue;
        }
        if (!any) {
            common = starts;
            any = true;
            continue;
        }
        const auto met = std::lower_bound(common.begin(), common.end(), starts.back());
        common.erase(common.begin(),
                     met != common.end() && *met == starts.back() ? met : common.end());
    }
    return common.empty() ? NO_BIT : common.front();
}

std::optional<unsigned> stored_block_length(std::string_view bytes, std::uint64_t bit) {
    const std::uint64_t at = (bit + 3 + 7) / 8;
    if (at + 4 > bytes.size()) {
        return std::nullopt;
    }
    const auto byte = [&](std::uint64_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
    };
    const unsigned length = byte(at) | byte(at + 1) << 8;
    const unsigned check = byte(at + 2) | byte(at + 3) << 8;
    if ((length ^ check) != 0xFFFF) {
        return std::nullopt;
    }
    return length;
}

bool could_be_block_header(std::string_view bytes, std::uint64_t bit) {
    BitReader bits(bytes, bit);
    bits.take(1);
    const unsigned type = bits.take(2);
    if (!bits.ok()) {
        return false;
    }
    if (type == 0) {
        return stored_block_length(bytes, bit).has_value();
    }
    return type == 2 && dynamic_header_at(bytes, bit);
}

std::uint64_t find_block_header(std::string_view bytes, std::uint64_t from, std::uint64_t to) {
    to = std::min<std::uint64_t>(to, bytes.size() * 8);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // A byte's eight bits at a time. A dynamic header: HLIT and HDIST at
    // most 29 and a complete code-length code, read from whole words, before
    // the full parse. A stored header: LEN == ~NLEN at the first whole byte
    // after its three bits.
    std::uint64_t bit = from;
    const auto stored_at = [&](std::uint64_t at) {
        return (data[at] ^ data[at + 2]) == 0xFF && (data[at + 1] ^ data[at + 3]) == 0xFF;
    };
    // Whole words a byte at a time while 17 bytes are left, then the end
    // through the bounded reader.
    for (; bit < to && bit / 8 + 17 <= bytes.size();) {
        const std::uint64_t byte = bit / 8;
        std::uint64_t head = 0;    // bit k: byte * 8 + k
        std::uint64_t fields = 0;  // bit k: byte * 8 + 16 + k
        std::uint64_t last = 0;    // bit k: byte * 8 + 64 + k
        std::memcpy(&head, data + byte,
                    8);  // little-endian hosts only, as the engine's targets are
        std::memcpy(&fields, data + byte + 2, 8);
        std::memcpy(&last, data + byte + 8, 8);
        // The byte's eight bits as candidates at once: a dynamic block's
        // type (bit 1 clear, bit 2 set) with HLIT and HDIST not 30 or 31
        // (their top four bits not all set), or a stored block's type with
        // LEN == ~NLEN where its bits align: the next byte for bits 0-5,
        // the one after for bits 6 and 7.
        const std::uint64_t h = head;
        const std::uint64_t dynamic = (~h >> 1) & (h >> 2) &
                                      ~((h >> 4) & (h >> 5) & (h >> 6) & (h >> 7)) &
                                      ~((h >> 9) & (h >> 10) & (h >> 11) & (h >> 12));
        const std::uint64_t stored =
            (~h >> 1) & (~h >> 2) &
            ((stored_at(byte + 1) ? 0x3Fu : 0u) | (stored_at(byte + 2) ? 0xC0u : 0u));
        const unsigned first = static_cast<unsigned>(bit % 8);
        const unsigned stop = static_cast<unsigned>(std::min<std::uint64_t>(to - byte * 8, 8));
        std::uint64_t candidates = (dynamic | stored) & ((1u << stop) - 1) & ~((1u << first) - 1);
        bit = byte * 8 + stop;
        for (; candidates != 0; candidates &= candidates - 1) {
            const unsigned shift = static_cast<unsigned>(std::countr_zero(candidates));
            if (((stored >> shift) & 1) != 0) {
                return byte * 8 + shift;
            }
            const std::uint64_t word = head >> shift;
            const unsigned count = static_cast<unsigned>((word >> 13) & 15) + 4;
            // Four 3-bit lengths at a time: the first 18 fit one word.
            const unsigned whole = std::min(count, 18u);
            const std::uint64_t lengths =
                (fields >> (shift + 1)) & ((std::uint64_t{1} << (3 * whole)) - 1);
            unsigned kraft = KRAFT_OF_FOUR[lengths & 4095] + KRAFT_OF_FOUR[(lengths >> 12) & 4095] +
                             KRAFT_OF_FOUR[(lengths >> 24) & 4095] +
                             KRAFT_OF_FOUR[(lengths >> 36) & 4095] +
                             KRAFT_OF_FOUR[(lengths >> 48) & 4095];
            if (count == 19) {
                // The nineteenth length, 3 + 5 + 5 + 4 + 18 * 3 = 71 bits in.
                kraft += CODE_LENGTH_KRAFT[(last >> (shift + 7)) & 7];
            }
            if (kraft == 128 && dynamic_header_at(bytes, byte * 8 + shift)) {
                return byte * 8 + shift;
            }
        }
    }
    for (; bit < to; ++bit) {
        if (could_be_block_header(bytes, bit)) {
            return bit;
        }
    }
    return NO_BIT;
}

BitInflater::BitInflater(const ByteSource& source, std::uint64_t data_offset,
                         std::uint64_t data_size)
    : source_(source),
      memory_(source.in_memory()),
      data_offset_(data_offset),
      data_size_(data_size),
      input_(std::make_unique<unsigned char[]>(INPUT_CHUNK)) {
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
}

// The fast backend's part in a decoding of whole blocks: the block it
// decoded last, and how much of it is handed out.
struct BitInflater::WholeBlocks {
    BlockInflater blocks;
    bool leading = false;   // the current block is the fast backend's
    std::uint64_t bit = 0;  // where the current block starts
    std::string history;    // the output's last 32 KiB before it
    std::string block;      // its output, once decoded
    bool decoded = false;
    std::size_t given = 0;  // of block
    std::uint64_t end_bit = 0;
    bool last = false;
    bool ended = false;  // the stream's end was given
};

BitInflater::~BitInflater() { inflateEnd(&stream_); }

void BitInflater::decode_whole_blocks(bool on) {
    if (!on) {
        whole_.reset();
    } else if (!whole_ && BlockInflater::available()) {
        whole_ = std::make_unique<WholeBlocks>();
    }
}

void BitInflater::start(std::uint64_t bit, std::string_view history, std::uint64_t end_bit,
                        std::uint64_t flip_bit) {
    inflateReset(&stream_);
    end_byte_ = std::min(end_bit / 8, data_size_);
    flip_bit_ = flip_bit;
    output_ = 0;
    last_boundary_ = NO_BIT;
    go_to(bit);
    if (!history.empty()) {
        history = history.substr(history.size() - std::min(history.size(), DEFLATE_WINDOW));
        inflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(history.data()),
                             static_cast<uInt>(history.size()));
    }
    if (whole_) {
        whole_->leading = flip_bit == NO_BIT;
        whole_->bit = bit;
        whole_->history.assign(history);
        whole_->decoded = false;
        whole_->ended = false;
    }
}

void BitInflater::go_to(std::uint64_t bit) {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    next_byte_ = bit / 8;
    const unsigned skip = bit % 8;
    if (skip != 0 && next_byte_ < end_byte_) {
        // The byte's first bits are not part of it: the rest go in by hand.
        unsigned char byte = 0;
        source_.read(data_offset_ + next_byte_, reinterpret_cast<char*>(&byte), 1);
        if (flip_bit_ / 8 == next_byte_) {
            byte = static_cast<unsigned char>(byte ^ (1u << (flip_bit_ % 8)));
        }
        inflatePrime(&stream_, static_cast<int>(8 - skip), byte >> skip);
        ++next_byte_;
    }
}

bool BitInflater::start_inside(std::uint64_t header_bit, std::uint64_t bit,
                               std::string_view history, std::uint64_t end_bit,
                               std::uint64_t flip_bit) {
    start(header_bit, history, end_bit, flip_bit);
    if (whole_) {
        whole_->leading = false;
    }
    // Z_TREES returns once the header is read, its tables built.
    unsigned char unused = 0;
    stream_.next_out = &unused;
    stream_.avail_out = 1;
    for (;;) {
        if (stream_.avail_in == 0) {
            if (next_byte_ >= end_byte_) {
                return false;
            }
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(end_byte_ - next_byte_, LONGEST_BLOCK_HEADER));
            source_.read(data_offset_ + next_byte_, reinterpret_cast<char*>(input_.get()), count);
            stream_.next_in = input_.get();
            stream_.avail_in = static_cast<uInt>(count);
            next_byte_ += count;
        }
        const int status = inflate(&stream_, Z_TREES);
        if (status != Z_OK && status != Z_BUF_ERROR) {
            return false;
        }
        if ((stream_.data_type & 256) != 0) {
            break;
        }
        if ((stream_.data_type & 128) != 0 && stream_.avail_out == 0) {
            return false;
        }
    }
    // Now at the tables' first symbol: drop what zlib holds and go on at bit.
    inflatePrime(&stream_, -1, 0);
    go_to(bit);
    return true;
}

std::string BitInflater::window() {
    if (whole_ && whole_->leading) {
        std::string out = whole_->history;
        if (whole_->decoded) {
            out.append(whole_->block, 0, whole_->given);
        }
        return out.substr(out.size() - std::min(out.size(), DEFLATE_WINDOW));
    }
    std::string out(DEFLATE_WINDOW, '\0');
    uInt length = 0;
    inflateGetDictionary(&stream_, reinterpret_cast<Bytef*>(out.data()), &length);
    out.resize(length);
    return out;
}

std::uint64_t BitInflater::bit() const {
    if (whole_ && whole_->leading) {
        return whole_->bit;
    }
    return (next_byte_ - stream_.avail_in) * 8 - static_cast<unsigned>(stream_.data_type & 7);
}

BitInflater::Event BitInflater::next(std::span<char> out, std::size_t& produced) {
    if (whole_ && whole_->leading) {
        if (const std::optional<Event> event = next_whole(out, produced)) {
            return *event;
        }
        std::size_t more = 0;
        const Event event = next_from_zlib(out.subspan(produced), more);
        produced += more;
        return event;
    }
    return next_from_zlib(out, produced);
}

std::optional<BitInflater::Event> BitInflater::next_whole(std::span<char> out,
                                                          std::size_t& produced) {
    WholeBlocks& whole = *whole_;
    produced = 0;
    for (;;) {
        if (whole.ended) {
            return Event::stream_end;
        }
        if (whole.decoded) {
            const std::size_t count =
                std::min(out.size() - produced, whole.block.size() - whole.given);
            std::memcpy(out.data() + produced, whole.block.data() + whole.given, count);
            produced += count;
            whole.given += count;
            output_ += count;
            if (whole.given < whole.block.size()) {
                return Event::output_full;
            }
            whole.decoded = false;
            whole.bit = whole.end_bit;
            if (whole.block.size() >= DEFLATE_WINDOW) {
                whole.history.assign(whole.block, whole.block.size() - DEFLATE_WINDOW);
            } else {
                whole.history += whole.block;
                whole.history.erase(
                    0, whole.history.size() - std::min(whole.history.size(), DEFLATE_WINDOW));
            }
            // As zlib, the final block's end is the stream's, and the
            // stream's end the byte boundary after it.
            if (whole.last) {
                whole.bit = (whole.bit + 7) / 8 * 8;
                whole.ended = true;
                return Event::stream_end;
            }
            last_boundary_ = whole.bit;
            return Event::block_end;
        }
        const auto read = [this](std::uint64_t offset, unsigned char* into, std::size_t count) {
            source_.read(data_offset_ + offset, reinterpret_cast<char*>(into), count);
        };
        const BlockInflater::Outcome outcome = whole.blocks.decode(
            read, end_byte_, whole.bit, whole.history, whole.block, whole.end_bit);
        if (outcome == BlockInflater::Outcome::not_whole) {
            // zlib decodes this block from its start, and says what it is.
            whole.leading = false;
            inflateReset(&stream_);
            go_to(whole.bit);
            if (!whole.history.empty()) {
                inflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(whole.history.data()),
                                     static_cast<uInt>(whole.history.size()));
            }
            return std::nullopt;
        }
        whole.decoded = true;
        whole.given = 0;
        whole.last = outcome == BlockInflater::Outcome::last_block;
    }
}

BitInflater::Event BitInflater::next_from_zlib(std::span<char> out, std::size_t& produced) {
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        if (stream_.avail_in == 0 && next_byte_ < end_byte_) {
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(end_byte_ - next_byte_, INPUT_CHUNK));
            unsigned char* piece = input_.get();
            const bool flip_here =
                flip_bit_ / 8 >= next_byte_ && flip_bit_ / 8 < next_byte_ + count;
            if (memory_ && !flip_here) {
                piece = const_cast<unsigned char*>(
                    reinterpret_cast<const unsigned char*>(memory_->data()) + data_offset_ +
                    next_byte_);
            } else {
                source_.read(data_offset_ + next_byte_, reinterpret_cast<char*>(piece), count);
                if (flip_here) {
                    piece[flip_bit_ / 8 - next_byte_] ^=
                        static_cast<unsigned char>(1u << (flip_bit_ % 8));
                }
            }
            stream_.next_in = piece;
            stream_.avail_in = static_cast<uInt>(count);
            next_byte_ += count;
        }
        const uInt before_out = stream_.avail_out;
        const int status = inflate(&stream_, Z_BLOCK);
        produced = out.size() - stream_.avail_out;
        output_ += before_out - stream_.avail_out;
        if (status == Z_STREAM_END) {
            return Event::stream_end;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            return Event::error;
        }
        // 128: between blocks; 64 as well: the last block has ended, and the
        // next call ends the stream.
        if ((stream_.data_type & 128) != 0 && (stream_.data_type & 64) == 0 &&
            bit() != last_boundary_) {
            last_boundary_ = bit();
            if (whole_ && flip_bit_ == NO_BIT) {
                // zlib decoded a block the fast backend could not: it
                // takes the next one again.
                whole_->history = window();
                whole_->leading = true;
                whole_->bit = last_boundary_;
                whole_->decoded = false;
            }
            return Event::block_end;
        }
        if (stream_.avail_out == 0) {
            return Event::output_full;
        }
        if (stream_.avail_in == 0 && next_byte_ >= end_byte_ && status == Z_BUF_ERROR) {
            return Event::input_end;
        }
    }
}

std::size_t decode_into(BitInflater& inflater, std::span<char> out, bool& ended) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        std::size_t produced = 0;
        const auto event = inflater.next(out.subspan(filled), produced);
        filled += produced;
        if (event != BitInflater::Event::output_full && event != BitInflater::Event::block_end) {
            ended = true;
            break;
        }
    }
    return filled;
}

struct HuffmanBlock::Codes {
    BlockCodes codes;
};

HuffmanBlock::HuffmanBlock() : codes_(std::make_unique<Codes>()) {}
HuffmanBlock::~HuffmanBlock() = default;

bool HuffmanBlock::read(std::string_view bytes, std::uint64_t header_bit) {
    bytes_ = bytes;
    return read_block_codes(bytes, header_bit, codes_->codes, first_symbol_);
}

HuffmanBlock::Symbol HuffmanBlock::decode(std::uint64_t bit, std::uint64_t flip) const {
    // A symbol takes at most 48 bits (a 15-bit code and 5 extra bits, a
    // 15-bit distance code and 13 extra bits): all of them from one word,
    // zeros past the end, the flip applied.
    const std::uint64_t byte = bit / 8;
    const std::size_t have =
        byte < bytes_.size()
            ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size() - byte, 8))
            : 0;
    std::uint64_t word = 0;
    std::memcpy(&word, bytes_.data() + byte, have);  // little-endian hosts only, as elsewhere
    const unsigned skip = static_cast<unsigned>(bit % 8);
    word >>= skip;
    if (flip >= bit && flip - bit < 64 - skip) {
        word ^= std::uint64_t{1} << (flip - bit);
    }
    const std::uint64_t available = have * 8 > skip ? have * 8 - skip : 0;
    unsigned used = 0;
    const auto take = [&](unsigned count) {
        const auto value = static_cast<unsigned>((word >> used) & ((1u << count) - 1));
        used += count;
        return value;
    };
    Symbol symbol;
    const int code = codes_->codes.literals.lookup(word, used);
    if (code < 0 || code > 285) {
        return symbol;
    }
    if (code < 256) {
        symbol.length = 1;
        symbol.literal = static_cast<std::uint8_t>(code);
    } else if (code == 256) {
        symbol.end_of_block = true;
    } else {
        const std::size_t index = static_cast<std::size_t>(code - 257);
        static constexpr std::array<std::uint16_t, 29> BASE = {
            3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        symbol.length = static_cast<std::uint16_t>(BASE[index] + take(LENGTH_EXTRA[index]));
        const int distance = codes_->codes.distances.lookup(word >> used, used);
        if (distance < 0 || distance > 29) {
            return {};
        }
        static constexpr std::array<std::uint16_t, 30> DISTANCE_BASE = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        const auto extra =
            static_cast<std::uint16_t>(take(DISTANCE_EXTRA[static_cast<std::size_t>(distance)]));
        symbol.distance =
            static_cast<std::uint16_t>(DISTANCE_BASE[static_cast<std::size_t>(distance)] + extra);
    }
    if (used > available) {
        return {};
    }
    symbol.valid = true;
    symbol.end_bit = bit + used;
    return symbol;
}

bool HuffmanBlock::symbols(std::vector<SymbolStart>& out) const {
    out.clear();
    for (std::uint64_t bit = first_symbol_;;) {
        const Symbol symbol = decode(bit);
        if (!symbol.valid) {
            return false;
        }
        out.push_back({bit, symbol.length, symbol.distance});
        if (symbol.end_of_block) {
            return true;
        }
        bit = symbol.end_bit;
    }
}

}  // namespace zip_repair::detail
