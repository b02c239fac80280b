// A build without libbz2, liblzma and libzstd (the Windows build): those
// methods stay unchecked.
#include "decoder_parts.h"

namespace zip_repair::detail {

std::unique_ptr<MethodDecoder> make_bzip2_decoder() { return nullptr; }
std::unique_ptr<MethodDecoder> make_lzma_decoder() { return nullptr; }
std::unique_ptr<MethodDecoder> make_xz_decoder() { return nullptr; }
std::unique_ptr<MethodDecoder> make_zstandard_decoder() { return nullptr; }

StreamUnits find_xz_units(const ByteSource&, std::uint64_t, std::uint64_t) { return {}; }
void decode_xz_unit(const ByteSource&, std::uint64_t, std::uint64_t, const TakeBytes&) {}
StreamUnits find_zstandard_units(const ByteSource&, std::uint64_t, std::uint64_t) { return {}; }
void decode_zstandard_unit(const ByteSource&, std::uint64_t, std::uint64_t, const TakeBytes&) {}

}  // namespace zip_repair::detail
