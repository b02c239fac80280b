/*
 * Turns the raw bytes of names into UTF-8 text and spells out what a terminal should not receive
 * as it is. Both jobs rest on one decoder that walks the bytes sequence by sequence: a positive
 * result is the length of a good sequence, a negative one the size of a bad piece to step over.
 * display_name() settles the encoding first and converts, while printable() takes any text and
 * escapes control characters and bad bytes. Nothing is kept between calls.
 */
#include "display_name.h"

#include "printable.h"
#include "zip_records.h"

namespace zip_repair::detail {

namespace {

// Code page 437's upper half, 0x80 to 0xFF; its lower half is ASCII.
constexpr char32_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr char32_t REPLACEMENT = 0xFFFD;

// Puts the top bits of c in the lead byte and six bits in each byte after it: U+2591 becomes E2 96
// 91. Surrogates and values above U+10FFFF are not filtered here, so callers pass only real
// characters.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence (RFC 3629) at the start of
// bytes, or, as a negative number, how many bytes of an ill-formed one make
// up its longest valid start (at least one), which becomes one U+FFFD.
int sequence_length(std::string_view bytes) {
    // Reads the first byte unasked, so bytes must not be empty; the loops that call this stop at
    // the end of their text.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall to
    // the last branch, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (static_cast<std::size_t>(k) >= bytes.size()) {
            // The text ends inside the sequence: E2 82 at the very end gives -2, so both bytes
            // count as one error.
            return -k;
        }
        const auto next = static_cast<unsigned char>(bytes[static_cast<std::size_t>(k)]);
        // Only the second byte has the narrowed range. E0 80 fails at k = 1 and gives -1, and the
        // 80 is then judged afresh as a lead byte.
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
            return -k;
        }
    }
    return length;
}

// Each error moves on by at least one byte, so the loop ends. E2 82 41 becomes one U+FFFD followed
// by the letter A.
std::string utf8_replacing_errors(std::string_view bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        const int length = sequence_length(bytes.substr(at));
        if (length > 0) {
            out.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            append_utf8(out, REPLACEMENT);
            at += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

// Whether the well-formed sequence at the start of bytes, length bytes
// long, is a character printable() escapes.
bool is_control(std::string_view bytes, int length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    switch (length) {
        case 1:
            return byte(0) < 0x20 || byte(0) == 0x7F;
        case 2:
            return byte(0) == 0xC2 && byte(1) <= 0x9F;  // U+0080 to U+009F
        case 3:
            // U+202A to U+202E and U+2066 to U+2069, which change the direction of the text around
            // them and could make a name look like another.
            return byte(0) == 0xE2 && ((byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE) ||
                                       (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9));
        default:
            return false;
    }
}

void append_escaped(std::string& out, std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]};
    }
}

}  // namespace

// Stops at the first ill-formed sequence. Empty input and pure ASCII count as UTF-8.
bool is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const int length = sequence_length(bytes.substr(at));
        if (length < 0) {
            return false;
        }
        at += static_cast<std::size_t>(length);
    }
    return true;
}


std::string display_name(std::string_view raw, std::uint16_t flags) {
    if ((flags & UTF8_FLAG) != 0) {
        return utf8_replacing_errors(raw);
    }
    if (is_utf8(raw)) {
        return std::string(raw);
    }
    std::string out;
    out.reserve(raw.size() * 2);
    for (const char c : raw) {
        // Plain char may be signed, and a negative value would miss both the comparison and the
        // table. Byte 0x81 takes entry 1, U+00FC, and is written as C3 BC.
        const auto byte = static_cast<unsigned char>(c);
        append_utf8(out, byte < 0x80 ? char32_t{byte} : CP437_HIGH[byte - 0x80]);
    }
    return out;
}

}  // namespace zip_repair::detail

namespace zip_repair {

// Ill-formed bytes keep their values here, as escapes, where utf8_replacing_errors() would lose
// them: a lone FF comes out as the four characters \xff.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const int length = detail::sequence_length(text.substr(at));
        const auto taken = static_cast<std::size_t>(length < 0 ? -length : length);
        const std::string_view sequence = text.substr(at, taken);
        // The sign is tested first, since is_control() expects a well-formed sequence of the given
        // length.
        if (length < 0 || detail::is_control(sequence, length)) {
            detail::append_escaped(out, sequence);
        } else {
            out.append(sequence);
        }
        at += taken;
    }
    return out;
}

}  // namespace zip_repair
