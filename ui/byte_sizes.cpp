#include "byte_sizes.h"

#include <array>
#include <cmath>

namespace {

struct Unit {
    double bytes;
    const char* name;
};

constexpr std::array<Unit, 4> UNITS{{{1, "B"}, {1e3, "KB"}, {1e6, "MB"}, {1e9, "GB"}}};

// The largest unit in which the value, as shown, stays below 1000: 999,960
// bytes are "1.0 MB", not "1000.0 KB".
const Unit& unit_for(std::uint64_t bytes) {
    std::size_t k = 0;
    while (k + 1 < UNITS.size() &&
           std::round(static_cast<double>(bytes) / UNITS[k].bytes * 10) / 10 >= 1000) {
        ++k;
    }
    return UNITS[k];
}

QString number_in(std::uint64_t bytes, const Unit& unit) {
    // Whole bytes need no decimal.
    if (unit.bytes == 1) return QString::number(bytes);
    return QString::number(static_cast<double>(bytes) / unit.bytes, 'f', 1);
}

}  // namespace

QString format_size(std::uint64_t bytes) {
    const Unit& unit = unit_for(bytes);
    return number_in(bytes, unit) + ' ' + QLatin1String(unit.name);
}

QString format_amount_of(std::uint64_t done, std::uint64_t total) {
    const Unit& unit = unit_for(total);
    return number_in(done, unit) + QLatin1String(" of ") + number_in(total, unit) + ' ' +
           QLatin1String(unit.name);
}
