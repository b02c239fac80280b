// Byte counts as people read them: decimal units (1 KB = 1,000 bytes) with
// one decimal, as file managers and drive makers give sizes.
#pragma once

#include <QString>
#include <cstdint>

// "512 B", "1.5 KB", "2.1 MB", "5.3 GB".
QString format_size(std::uint64_t bytes);

// The part done of a whole, in the whole's unit, which is named once:
// "2.1 of 5.3 GB", "512 of 900 B".
QString format_amount_of(std::uint64_t done, std::uint64_t total);
