// Deflate64 (method 9), decoded here: no Debian library reads it.
//
// Deflate64 is deflate (RFC 1951) with three changes: the window is 64 KiB
// instead of 32 KiB; length code 285 carries 16 extra bits on a base of 3
// (lengths up to 65,538) instead of standing for 258; and distance codes 30
// and 31, unused in deflate, reach back 32,769 and 49,153 bytes plus 14
// extra bits. Everything else, block types, code-length codes and the fixed
// codes, is deflate's.
//
// The decoder reads in the manner of a small textbook inflater: bits from
// the least significant end, canonical Huffman codes built from their
// lengths, a block at a time. Codes of up to FAST_BITS bits are decoded by
// one table look-up, longer ones a bit at a time. The output is written into
// one buffer that keeps the window behind it and is handed on in pieces.
#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <vector>

#include "decoder_parts.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t WINDOW = 65536;
constexpr std::size_t LONGEST_MATCH = 65538;
constexpr int MAX_CODE_BITS = 15;
constexpr int FAST_BITS = 10;
constexpr int LITERAL_CODES = 288;  // 286 and 287 take part in the fixed code only
constexpr int DISTANCE_CODES = 32;
constexpr int END_OF_BLOCK = 256;

constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, DISTANCE_CODES> DISTANCE_BASE = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, DISTANCE_CODES> DISTANCE_EXTRA = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which the code-length code's lengths are sent.
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Outcome { ok, input_ended, invalid, stopped };

// A canonical Huffman code. fast[bits] holds symbol << 4 | length for the
// codes of up to FAST_BITS bits, read least significant bit first, and 0
// where a longer code begins.
struct HuffmanCode {
    std::array<std::uint16_t, 1 << FAST_BITS> fast{};
    std::array<std::uint16_t, MAX_CODE_BITS + 1> count{};
    std::array<std::uint16_t, LITERAL_CODES> symbol{};

    // False for an over-subscribed code, and for an incomplete one unless it
    // is a single code of one bit, which deflate allows.
    bool build(const std::uint8_t* lengths, int symbols) {
        count.fill(0);
        for (int s = 0; s < symbols; ++s) {
            ++count[lengths[s]];
        }
        int left = 1;
        for (int length = 1; length <= MAX_CODE_BITS; ++length) {
            left = left * 2 - count[length];
            if (left < 0) {
                return false;
            }
        }
        const int used = symbols - count[0];
        // No codes at all is allowed too (a block of literals only needs no
        // distances); a symbol read from it fails.
        if (left > 0 && used != 0 && !(used == 1 && count[1] == 1)) {
            return false;
        }
        std::array<std::uint16_t, MAX_CODE_BITS + 2> offsets{};
        for (int length = 1; length <= MAX_CODE_BITS; ++length) {
            offsets[length + 1] = static_cast<std::uint16_t>(offsets[length] + count[length]);
        }
        for (int s = 0; s < symbols; ++s) {
            if (lengths[s] != 0) {
                symbol[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
            }
        }
        fast.fill(0);
        unsigned code = 0;
        int k = 0;
        for (int length = 1; length <= MAX_CODE_BITS; ++length) {
            for (int n = 0; n < count[length]; ++n, ++k, ++code) {
                if (length > FAST_BITS) {
                    continue;
                }
                unsigned reversed = 0;
                for (int bit = 0; bit < length; ++bit) {
                    reversed |= ((code >> bit) & 1u) << (length - 1 - bit);
                }
                for (unsigned fill = reversed; fill < fast.size(); fill += 1u << length) {
                    fast[fill] = static_cast<std::uint16_t>(symbol[k] << 4 | length);
                }
            }
            code <<= 1;
        }
        return true;
    }
};

class Deflate64Decoder final : public MethodDecoder {
public:
    Deflate64Decoder() : output_(WINDOW + DECODED_PIECE + LONGEST_MATCH) {}

    DecodeEnd decode(const Entry&, const NextPiece& next, const TakeBytes& take) override {
        next_ = &next;
        take_ = &take;
        piece_ = {};
        input_done_ = false;
        bit_buffer_ = 0;
        bit_count_ = 0;
        written_ = 0;
        handed_on_ = 0;
        total_ = 0;
        Outcome outcome = Outcome::ok;
        for (bool last = false; !last && outcome == Outcome::ok;) {
            outcome = block(last);
        }
        if (outcome == Outcome::ok && !hand_on()) {
            outcome = Outcome::stopped;
        }
        switch (outcome) {
            case Outcome::ok:
                return DecodeEnd::stream_end;
            case Outcome::input_ended:
                // What was decoded before the input ran out is handed on.
                return hand_on() ? DecodeEnd::input_ended : DecodeEnd::stopped;
            case Outcome::invalid:
                return hand_on() ? DecodeEnd::invalid : DecodeEnd::stopped;
            case Outcome::stopped:
                break;
        }
        return DecodeEnd::stopped;
    }

private:
    // Fills the bit buffer with whole bytes while there is room and input.
    void refill() {
        while (bit_count_ <= 56) {
            if (piece_.empty()) {
                if (input_done_) {
                    return;
                }
                piece_ = (*next_)();
                input_done_ = piece_.empty();
                continue;
            }
            bit_buffer_ |= std::uint64_t{piece_.front()} << bit_count_;
            bit_count_ += 8;
            piece_ = piece_.subspan(1);
        }
    }

    // The next count bits (count <= 32), least significant first.
    Outcome bits(int count, std::uint32_t& value) {
        if (bit_count_ < count) {
            refill();
            if (bit_count_ < count) {
                return Outcome::input_ended;
            }
        }
        value = static_cast<std::uint32_t>(bit_buffer_ & ((std::uint64_t{1} << count) - 1));
        bit_buffer_ >>= count;
        bit_count_ -= count;
        return Outcome::ok;
    }

    Outcome decode_symbol(const HuffmanCode& code, int& symbol) {
        if (bit_count_ < MAX_CODE_BITS) {
            refill();
        }
        const std::uint16_t entry = code.fast[bit_buffer_ & ((1u << FAST_BITS) - 1)];
        const int length = entry & 15;
        if (entry != 0 && length <= bit_count_) {
            symbol = entry >> 4;
            bit_buffer_ >>= length;
            bit_count_ -= length;
            return Outcome::ok;
        }
        // A long code, or the input ends inside one: a bit at a time.
        int first = 0;  // the first code of the current length
        int index = 0;  // its symbol's place in code.symbol
        int value = 0;
        for (int length_now = 1; length_now <= MAX_CODE_BITS; ++length_now) {
            std::uint32_t bit = 0;
            if (const Outcome outcome = bits(1, bit); outcome != Outcome::ok) {
                return outcome;
            }
            value |= static_cast<int>(bit);
            const int count = code.count[length_now];
            if (value - count < first) {
                symbol = code.symbol[index + (value - first)];
                return Outcome::ok;
            }
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return Outcome::invalid;  // past the longest code: incomplete code
    }

    // Hands on what was written since the last time; keeps the window.
    bool hand_on() {
        if (written_ > handed_on_ &&
            !(*take_)(Bytes(output_.data() + handed_on_, written_ - handed_on_))) {
            return false;
        }
        handed_on_ = written_;
        return true;
    }

    // Makes room for the longest match once a piece's worth is written.
    bool make_room() {
        if (written_ < WINDOW + DECODED_PIECE) {
            return true;
        }
        if (!hand_on()) {
            return false;
        }
        std::memmove(output_.data(), output_.data() + written_ - WINDOW, WINDOW);
        written_ = handed_on_ = WINDOW;
        return true;
    }

    Outcome block(bool& last) {
        std::uint32_t header = 0;
        if (const Outcome outcome = bits(3, header); outcome != Outcome::ok) {
            return outcome;
        }
        last = (header & 1) != 0;
        switch (header >> 1) {
            case 0:
                return stored();
            case 1:
                return fixed();
            case 2:
                return dynamic();
            default:
                return Outcome::invalid;
        }
    }

    Outcome stored() {
        // The rest of the current byte is padding.
        bit_buffer_ >>= bit_count_ % 8;
        bit_count_ -= bit_count_ % 8;
        std::uint32_t length = 0;
        std::uint32_t complement = 0;
        if (const Outcome outcome = bits(16, length); outcome != Outcome::ok) {
            return outcome;
        }
        if (const Outcome outcome = bits(16, complement); outcome != Outcome::ok) {
            return outcome;
        }
        if ((length ^ 0xFFFF) != complement) {
            return Outcome::invalid;
        }
        for (; length > 0; --length) {
            std::uint32_t byte = 0;
            if (const Outcome outcome = bits(8, byte); outcome != Outcome::ok) {
                return outcome;
            }
            if (!make_room()) {
                return Outcome::stopped;
            }
            output_[written_++] = static_cast<unsigned char>(byte);
            ++total_;
        }
        return Outcome::ok;
    }

    Outcome fixed() {
        if (!fixed_built_) {
            std::array<std::uint8_t, LITERAL_CODES> lengths{};
            std::fill(lengths.begin(), lengths.begin() + 144, 8);
            std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
            std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
            std::fill(lengths.begin() + 280, lengths.end(), 8);
            fixed_literals_.build(lengths.data(), LITERAL_CODES);
            std::array<std::uint8_t, DISTANCE_CODES> distances{};
            distances.fill(5);
            fixed_distances_.build(distances.data(), DISTANCE_CODES);
            fixed_built_ = true;
        }
        return codes(fixed_literals_, fixed_distances_);
    }

    Outcome dynamic() {
        std::uint32_t literal_count = 0;
        std::uint32_t distance_count = 0;
        std::uint32_t code_length_count = 0;
        for (auto [count, width, base] :
             {std::tuple{&literal_count, 5, 257u}, std::tuple{&distance_count, 5, 1u},
              std::tuple{&code_length_count, 4, 4u}}) {
            if (const Outcome outcome = bits(width, *count); outcome != Outcome::ok) {
                return outcome;
            }
            *count += base;
        }
        if (literal_count > 286) {
            return Outcome::invalid;
        }
        std::array<std::uint8_t, LITERAL_CODES + DISTANCE_CODES> lengths{};
        for (std::uint32_t k = 0; k < code_length_count; ++k) {
            std::uint32_t length = 0;
            if (const Outcome outcome = bits(3, length); outcome != Outcome::ok) {
                return outcome;
            }
            lengths[CODE_LENGTH_ORDER[k]] = static_cast<std::uint8_t>(length);
        }
        HuffmanCode& code_lengths = literals_;  // used up before the literals are built
        if (!code_lengths.build(lengths.data(), 19) || code_lengths.count[0] == 19) {
            return Outcome::invalid;
        }
        std::array<std::uint8_t, LITERAL_CODES + DISTANCE_CODES> code{};
        for (std::uint32_t k = 0; k < literal_count + distance_count;) {
            int symbol = 0;
            if (const Outcome outcome = decode_symbol(code_lengths, symbol);
                outcome != Outcome::ok) {
                return outcome;
            }
            if (symbol < 16) {
                code[k++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t repeated = 0;
            std::uint32_t times = 0;
            if (symbol == 16) {
                if (k == 0) {
                    return Outcome::invalid;  // nothing to repeat
                }
                repeated = code[k - 1];
                if (const Outcome outcome = bits(2, times); outcome != Outcome::ok) {
                    return outcome;
                }
                times += 3;
            } else if (symbol == 17) {
                if (const Outcome outcome = bits(3, times); outcome != Outcome::ok) {
                    return outcome;
                }
                times += 3;
            } else {
                if (const Outcome outcome = bits(7, times); outcome != Outcome::ok) {
                    return outcome;
                }
                times += 11;
            }
            if (k + times > literal_count + distance_count) {
                return Outcome::invalid;
            }
            std::fill_n(code.begin() + k, times, repeated);
            k += times;
        }
        if (code[END_OF_BLOCK] == 0) {
            return Outcome::invalid;  // a block that could never end
        }
        std::array<std::uint8_t, LITERAL_CODES> literal_lengths{};
        std::copy_n(code.begin(), literal_count, literal_lengths.begin());
        std::array<std::uint8_t, DISTANCE_CODES> distance_lengths{};
        std::copy_n(code.begin() + literal_count, distance_count, distance_lengths.begin());
        if (!literals_.build(literal_lengths.data(), static_cast<int>(literal_count)) ||
            !distances_.build(distance_lengths.data(), static_cast<int>(distance_count))) {
            return Outcome::invalid;
        }
        return codes(literals_, distances_);
    }

    Outcome codes(const HuffmanCode& literals, const HuffmanCode& distances) {
        for (;;) {
            if (!make_room()) {
                return Outcome::stopped;
            }
            int symbol = 0;
            if (const Outcome outcome = decode_symbol(literals, symbol); outcome != Outcome::ok) {
                return outcome;
            }
            if (symbol < END_OF_BLOCK) {
                output_[written_++] = static_cast<unsigned char>(symbol);
                ++total_;
                continue;
            }
            if (symbol == END_OF_BLOCK) {
                return Outcome::ok;
            }
            symbol -= END_OF_BLOCK + 1;
            if (symbol >= static_cast<int>(LENGTH_BASE.size())) {
                return Outcome::invalid;
            }
            std::uint32_t extra = 0;
            if (const Outcome outcome = bits(LENGTH_EXTRA[symbol], extra); outcome != Outcome::ok) {
                return outcome;
            }
            const std::size_t length = LENGTH_BASE[symbol] + extra;
            int distance_symbol = 0;
            if (const Outcome outcome = decode_symbol(distances, distance_symbol);
                outcome != Outcome::ok) {
                return outcome;
            }
            if (const Outcome outcome = bits(DISTANCE_EXTRA[distance_symbol], extra);
                outcome != Outcome::ok) {
                return outcome;
            }
            const std::size_t distance = DISTANCE_BASE[distance_symbol] + extra;
            if (distance > total_) {
                return Outcome::invalid;  // before the start of the data
            }
            // Byte by byte: the source may overlap what is being written.
            unsigned char* to = output_.data() + written_;
            const unsigned char* from = to - distance;
            for (std::size_t k = 0; k < length; ++k) {
                to[k] = from[k];
            }
            written_ += length;
            total_ += length;
        }
    }

    std::vector<unsigned char> output_;
    std::size_t written_ = 0;    // bytes in output_
    std::size_t handed_on_ = 0;  // of them, handed to take
    std::uint64_t total_ = 0;    // decoded in the whole stream
    const NextPiece* next_ = nullptr;
    const TakeBytes* take_ = nullptr;
    Bytes piece_;
    bool input_done_ = false;
    std::uint64_t bit_buffer_ = 0;
    int bit_count_ = 0;
    HuffmanCode literals_;
    HuffmanCode distances_;
    HuffmanCode fixed_literals_;
    HuffmanCode fixed_distances_;
    bool fixed_built_ = false;
};

}  // namespace

std::unique_ptr<MethodDecoder> make_deflate64_decoder() {
    return std::make_unique<Deflate64Decoder>();
}

}  // namespace zip_repair::detail
