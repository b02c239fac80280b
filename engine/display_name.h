// Entry names as readers show them to people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zip_repair::detail {

// A name's raw bytes as UTF-8 text: UTF-8 where the header's flag bit 11
// says so (invalid sequences become U+FFFD) or where the bytes are valid
// UTF-8 anyway, as many writers omit the flag; otherwise code page 437
// (APPNOTE appendix D).
std::string display_name(std::string_view raw, std::uint16_t flags);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace zip_repair::detail
