// Small text helpers shared by the record modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shared::text {

// Every piece between `sep`s, empty ones included: "a::b" gives "a", "", "b".
inline std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// `s` as a case-insensitive volume (macOS's default) tells names apart: letters of
// the Latin, Greek and Cyrillic scripts lower-cased (simple Unicode case folding),
// everything else, ill-formed UTF-8 included, unchanged. Two names or paths with the
// same fold are one file there.
std::string fold_case(std::string_view s);
inline bool same_folded(std::string_view a, std::string_view b) {
    return fold_case(a) == fold_case(b);
}

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// `s` with each maximal ill-formed UTF-8 subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view s);

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);

// The length in bytes of the white-space character (the Unicode White_Space
// property) that starts at `s[i]`, or 0 when none does (ill-formed UTF-8 included).
std::size_t space_at(std::string_view s, std::size_t i);

}  // namespace shared::text
