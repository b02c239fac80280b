// The decoders of the compression methods the check reads (APPNOTE 4.4.5):
// deflate through the inflate backend, Deflate64 by an inflater of our own,
// BZip2, LZMA, XZ and Zstandard through their libraries where the build has
// them. Each decodes one entry's data from pieces of input into pieces of
// output, in a small fixed amount of memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "zip_records.h"

namespace zip_repair::detail {

inline constexpr std::uint16_t STORED_METHOD = 0;
inline constexpr std::uint16_t DEFLATE_METHOD = 8;
inline constexpr std::uint16_t DEFLATE64_METHOD = 9;
inline constexpr std::uint16_t BZIP2_METHOD = 12;
inline constexpr std::uint16_t LZMA_METHOD = 14;
inline constexpr std::uint16_t ZSTANDARD_METHOD = 93;
inline constexpr std::uint16_t XZ_METHOD = 95;
// General purpose bit 1 under LZMA: the data ends with an end-of-stream
// marker (APPNOTE 4.4.4).
inline constexpr std::uint16_t LZMA_END_MARKER_FLAG = 2;

using Bytes = std::span<const unsigned char>;
// The entry's compressed data, piece after piece; an empty piece: no more.
using NextPiece = std::function<Bytes()>;
// Receives the decoded bytes in order; false stops the decoding there.
using TakeBytes = std::function<bool(Bytes)>;

enum class DecodeEnd {
    stream_end,   // the stream ended where its format says; bytes after it are not its own
    input_ended,  // the data ended inside the stream
    invalid,      // not data of the method, or its own check failed
    stopped,      // take asked to stop
};

class MethodDecoder {
public:
    virtual ~MethodDecoder() = default;
    // Decodes one entry's data from its start; a decoder is reused from
    // entry to entry. The entry's flags and recorded size are read where the
    // method needs them (LZMA without an end marker ends at the size).
    virtual DecodeEnd decode(const Entry& entry, const NextPiece& next, const TakeBytes& take) = 0;
};

// The name a method goes by (APPNOTE 4.4.5), "BZip2"; empty for a number
// no method has.
const char* method_name(std::uint16_t method);

// A decoder of method, or null where this build has none (stored data is no
// method to decode).
std::unique_ptr<MethodDecoder> make_method_decoder(std::uint16_t method);

}  // namespace zip_repair::detail
