// Text written for people: names from archives and paths may hold
// characters that act on a terminal or a line instead of showing (ESC
// sequences that retitle or clear a terminal, a line break that splits a
// verdict, a bidirectional override that makes a name read backwards).
#pragma once

#include <string>
#include <string_view>

namespace zip_repair {

// text (UTF-8) with each such character written as \xhh, one escape per byte
// of its UTF-8 form: C0 controls, a line break among them, DEL, the C1
// controls U+0080 to U+009F, and the bidirectional controls U+202A to
// U+202E and U+2066 to U+2069. A byte that is no part of well-formed UTF-8
// is written as \xhh too. Everything else is kept as it is. For every line
// and cell shown to people; data for programs (JSON) keeps the text exact.
std::string printable(std::string_view text);

}  // namespace zip_repair
