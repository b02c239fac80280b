#include "archive_set.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "archive_set_names.h"
#include "file_io.h"
#include "platform_io.h"
#include "zip_records.h"
#include "zip_repair.h"

namespace zip_repair {

namespace detail {

namespace {

char8_t lower(char8_t c) { return c >= u8'A' && c <= u8'Z' ? c - u8'A' + u8'a' : c; }

bool equal_ignoring_case(std::u8string_view a, std::u8string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char8_t x, char8_t y) { return lower(x) == lower(y); });
}

bool ends_with_ignoring_case(std::u8string_view name, std::u8string_view tail) {
    return name.size() >= tail.size() &&
           equal_ignoring_case(name.substr(name.size() - tail.size()), tail);
}

// No set has more parts than the end record's 16-bit disk numbers can
// count (APPNOTE 4.3.16). A larger number, such as a date in a copy's name,
// is no part: taken for one, it would make every number below it a
// missing part's name.
constexpr std::size_t MAX_PART_NUMBER = 0xFFFF;

// A part number as written: at least min_digits digits, not 0, and no more
// than MAX_PART_NUMBER.
std::size_t number_of(std::u8string_view digits, std::size_t min_digits) {
    if (digits.size() < min_digits || digits.size() > 9 ||
        digits.find_first_not_of(u8"0123456789") != std::u8string_view::npos) {
        return 0;
    }
    std::size_t number = 0;
    for (const char8_t digit : digits) {
        number = number * 10 + static_cast<std::size_t>(digit - u8'0');
    }
    return number <= MAX_PART_NUMBER ? number : 0;
}

}  // namespace

PartName parse_part_name(std::u8string_view name) {
    PartName part;
    if (ends_with_ignoring_case(name, u8".zip")) {
        part.kind = PartName::Kind::split_last;
        part.stem = name.substr(0, name.size() - 4);
        part.spelling = name.substr(name.size() - 4);
        return part;
    }
    const std::size_t dot = name.rfind(u8'.');
    if (dot == std::u8string_view::npos) {
        return part;
    }
    const std::u8string_view head = name.substr(0, dot);
    const std::u8string_view tail = name.substr(dot + 1);
    if (const std::size_t number = number_of(tail, 3);
        number > 0 && ends_with_ignoring_case(head, u8".zip")) {
        part.kind = PartName::Kind::slice;
        part.stem = head.substr(0, head.size() - 4);
        part.spelling = name.substr(head.size() - 4, 5);  // ".zip."
        part.number = number;
        part.digits = tail.size();
        return part;
    }
    if (tail.size() >= 3 && lower(tail.front()) == u8'z') {
        if (const std::size_t number = number_of(tail.substr(1), 2); number > 0) {
            part.kind = PartName::Kind::split_part;
            part.stem = head;
            part.spelling = name.substr(dot, 2);  // ".z"
            part.number = number;
            part.digits = tail.size() - 1;
        }
    }
    return part;
}

namespace {

// The names of one folder that may form one set: a stem and a kind of set.
struct Family {
    // By number, a split set's STEM.zip as 0; the first name of a number in
    // code point order, when a case-sensitive folder holds two spellings.
    std::map<std::size_t, std::size_t> members;  // number -> index into the names
    bool has_numbered() const {
        return !members.empty() && members.rbegin()->first > 0;
    }
    bool is_set() const { return members.size() >= 2 && has_numbered(); }
};

using FamilyKey = std::pair<bool, std::u8string>;  // (sliced, stem)

FamilyKey key_of(const PartName& part) {
    return {part.kind == PartName::Kind::slice, part.stem};
}

std::map<FamilyKey, Family> families_of(const std::vector<std::u8string>& names,
                                        const std::vector<std::size_t>& order) {
    std::map<FamilyKey, Family> families;
    for (const std::size_t index : order) {
        const PartName part = parse_part_name(names[index]);
        if (part.kind != PartName::Kind::none) {
            families[key_of(part)].members.emplace(part.number, index);
        }
    }
    return families;
}

std::vector<std::size_t> code_point_order(const std::vector<std::u8string>& names) {
    std::vector<std::size_t> order(names.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return order;
}

std::u8string padded(std::size_t number, std::size_t digits) {
    std::u8string text;
    for (std::size_t rest = number; rest > 0; rest /= 10) {
        text.insert(text.begin(), static_cast<char8_t>(u8'0' + rest % 10));
    }
    if (text.size() < digits) {
        text.insert(0, digits - text.size(), u8'0');
    }
    return text;
}

std::string text_of(const std::u8string& name) { return {name.begin(), name.end()}; }

// How many parts a split set's STEM.zip says the set has: its end record's
// "number of this disk" + 1 (APPNOTE 4.3.16), where the record can be found
// at the file's end; 0 where not, or where only a ZIP64 record would tell.
std::size_t parts_recorded_in(const std::filesystem::path& last_part) {
    try {
        const InputFile file(last_part);
        const std::uint64_t tail =
            std::min<std::uint64_t>(file.size(), END_RECORD_SIZE + 0xFFFF);
        std::string bytes(static_cast<std::size_t>(tail), '\0');
        file.read(file.size() - tail, bytes.data(), bytes.size());
        for (std::size_t at = bytes.rfind(EOCD_SIG); at != std::string::npos;
             at = at == 0 ? std::string::npos : bytes.rfind(EOCD_SIG, at - 1)) {
            // A record is taken only where its comment ends the file.
            if (bytes.size() - at >= END_RECORD_SIZE &&
                bytes.size() - at - END_RECORD_SIZE == load_u16(bytes, at + 20)) {
                const std::uint16_t disk = load_u16(bytes, at + 4);
                return disk == 0xFFFF ? 0 : std::size_t{disk} + 1;
            }
        }
    } catch (const ZipRepairError&) {
        // Unreadable here: the repair reports it when it opens the part.
    }
    return 0;
}

// The extensions of documents and packages that are ZIP archives under
// another name: they repair as any archive and keep their extension.
constexpr std::u8string_view ZIP_DOCUMENT_EXTENSIONS[] = {
    u8".docx", u8".xlsx", u8".pptx", u8".odt", u8".ods", u8".odp", u8".epub", u8".jar", u8".apk",
    u8".war",  u8".xpi",  u8".vsix", u8".nupkg", u8".whl", u8".cbz", u8".kmz", u8".3mf"};

bool is_zip_document(std::u8string_view name) {
    return std::any_of(std::begin(ZIP_DOCUMENT_EXTENSIONS), std::end(ZIP_DOCUMENT_EXTENSIONS),
                       [&](std::u8string_view extension) {
                           return ends_with_ignoring_case(name, extension);
                       });
}

}  // namespace

std::vector<std::size_t> archives_among(const std::vector<std::u8string>& names) {
    const std::vector<std::size_t> order = code_point_order(names);
    const std::map<FamilyKey, Family> families = families_of(names, order);
    std::vector<std::size_t> listed;
    for (const std::size_t index : order) {
        const PartName part = parse_part_name(names[index]);
        if (part.kind == PartName::Kind::none) {
            if (is_zip_document(names[index])) {
                listed.push_back(index);
            }
            continue;
        }
        const Family& family = families.at(key_of(part));
        if (!family.is_set()) {
            listed.push_back(index);  // a plain archive, or a lone part repaired as one
            continue;
        }
        // A set once: by its STEM.zip where it has one, else its first part.
        if (family.members.begin()->second == index) {
            listed.push_back(index);
        }
    }
    return listed;
}

}  // namespace detail

namespace detail {

namespace {

namespace fs = std::filesystem;

// The names of a folder that belong to some family, by family.
using FolderFamilies = std::map<FamilyKey, std::vector<std::u8string>>;

FolderFamilies families_in(const fs::path& folder) {
    FolderFamilies families;
    std::error_code error;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::u8string name = entries->path().filename().u8string();
        const PartName part = parse_part_name(name);
        if (part.kind != PartName::Kind::none) {
            families[key_of(part)].push_back(std::move(name));
        }
    }
    if (error) {
        throw ZipRepairError("cannot list the folder \"" + utf8(folder) + "\": " + error.message());
    }
    return families;
}

std::optional<ArchiveSet> set_among(const fs::path& any_part, const PartName& given_part,
                                    const std::vector<std::u8string>& names);

}  // namespace

}  // namespace detail

std::optional<ArchiveSet> find_archive_set(const std::filesystem::path& any_part) {
    return std::move(find_archive_sets({any_part}).front());
}

std::vector<std::optional<ArchiveSet>> find_archive_sets(
    const std::vector<std::filesystem::path>& paths) {
    std::vector<std::optional<ArchiveSet>> sets(paths.size());
    std::map<std::filesystem::path, detail::FolderFamilies> folders;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const detail::PartName given_part = detail::parse_part_name(paths[k].filename().u8string());
        if (given_part.kind == detail::PartName::Kind::none) {
            continue;
        }
        const std::filesystem::path folder = paths[k].parent_path();
        auto listed = folders.find(folder);
        if (listed == folders.end()) {
            listed = folders.emplace(folder, detail::families_in(folder)).first;
        }
        const auto family = listed->second.find(detail::key_of(given_part));
        if (family != listed->second.end()) {
            sets[k] = detail::set_among(paths[k], given_part, family->second);
        }
    }
    return sets;
}

namespace detail {

namespace {

std::optional<ArchiveSet> set_among(const fs::path& any_part, const PartName& given_part,
                                    const std::vector<std::u8string>& names) {
    const std::u8string given = any_part.filename().u8string();
    const fs::path folder = any_part.parent_path();
    const std::vector<std::size_t> order = detail::code_point_order(names);
    const auto families = detail::families_of(names, order);
    const auto family = families.find(detail::key_of(given_part));
    if (family == families.end() || !family->second.is_set()) {
        return std::nullopt;
    }
    const auto& members = family->second.members;
    const auto own = members.find(given_part.number);
    if (own == members.end() || names[own->second] != given) {
        return std::nullopt;  // not in the folder, or a second spelling of a number
    }

    ArchiveSet set;
    const bool sliced = given_part.kind == detail::PartName::Kind::slice;
    set.kind = sliced ? ArchiveSet::Kind::sliced : ArchiveSet::Kind::split;
    // The first numbered part present sets the spelling of missing names.
    const detail::PartName model =
        detail::parse_part_name(names[members.upper_bound(0)->second]);
    const std::size_t last_numbered = members.rbegin()->first;
    set.count = sliced ? last_numbered : last_numbered + 1;
    // Parts missing just before STEM.zip leave no gap in the names; its end
    // record tells.
    if (const auto zip = members.find(0); !sliced && zip != members.end()) {
        set.count = std::max(set.count, detail::parts_recorded_in(folder / fs::path(names[zip->second])));
    }
    const std::u8string& stem = model.stem;
    for (std::size_t number = 1; number <= set.count; ++number) {
        const bool directory_part = !sliced && number == set.count;
        const auto found = members.find(directory_part ? 0 : number);
        if (found != members.end()) {
            set.parts.push_back(folder / fs::path(names[found->second]));
            set.numbers.push_back(number);
            continue;
        }
        std::u8string missing = stem;
        if (directory_part) {
            missing += model.spelling[1] == u8'Z' ? u8".ZIP" : u8".zip";
        } else {
            missing += model.spelling + detail::padded(number, sliced ? model.digits : 2);
        }
        set.missing_parts.push_back(detail::text_of(missing));
    }
    if (sliced) {
        set.output_name = fs::path(stem + model.spelling.substr(0, 4));
    } else if (const auto zip = members.find(0); zip != members.end()) {
        set.output_name = fs::path(names[zip->second]);
    } else {
        set.output_name = fs::path(stem + (model.spelling[1] == u8'Z' ? u8".ZIP" : u8".zip"));
    }
    return set;
}

}  // namespace

}  // namespace detail

}  // namespace zip_repair
