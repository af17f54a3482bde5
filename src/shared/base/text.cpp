/*
 * Decodes UTF-8 by hand and builds case folding, validation, white-space tests and trimming on one
 * strict decoder. Its length of 0 marks ill-formed input, and each caller settles what follows:
 * folding copies the byte, validation fails, trimming stops. The lossy repair scans with byte
 * ranges of its own instead, because it must know how far an ill-formed run reaches. Positions are
 * byte offsets throughout, and no state is kept between calls.
 */
#include "shared/base/text.hpp"

#include <array>

namespace shared::text {

namespace {

// Decodes one well-formed UTF-8 sequence at `s[i]`; length 0 when there is none.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) return {c, 1};
    if ((c & 0xE0) == 0xC0)
        len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        len = 4, cp = c & 0x07;
    else
        return {0, 0};
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + len > s.size()) return {0, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to 0
    // with length 2, below 0x80, so this overlong form is refused.
    static constexpr std::array<char32_t, 5> min_for_len = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Simple case folding (one character to one) of the scripts a player's names and
// file names are likely to be written in: Latin, Greek and Cyrillic.
char32_t fold(char32_t c) {
    // For blocks where capital and small letter are neighbours: here the capital is even (0x100
    // gives 0x101, 0x101 stays), in pair_odd it is odd (0x139 gives 0x13A).
    const auto pair_even = [&] { return c % 2 == 0 ? c + 1 : c; };
    const auto pair_odd = [&] { return c % 2 == 1 ? c + 1 : c; };
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    if (c < 0x100) {
        if (c == 0xB5) return 0x3BC;  // micro sign: Greek mu
        // 0xD7 is the multiplication sign, which sits among the capitals but has no small form.
        return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c;
    }
    if (c < 0x180) {
        // U+0130, U+0131, U+0138 and U+0149 have no simple folding.
        if (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return pair_even();
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pair_odd();
        if (c == 0x178) return 0xFF;
        if (c == 0x17F) return 's';
        return c;
    }
    if (c >= 0x370 && c < 0x400) {
        if (c == 0x386) return 0x3AC;
        // The accented Greek capitals lie at irregular distances from their small letters, hence
        // the separate offsets: 0x388 + 0x25 is 0x3AD, 0x38E + 0x3F is 0x3CD.
        if (c >= 0x388 && c <= 0x38A) return c + 0x25;
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return c + 0x3F;
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
        if (c == 0x3C2) return 0x3C3;  // final sigma
        if (c >= 0x3D8 && c <= 0x3EF) return pair_even();
        return c;
    }
    if (c >= 0x400 && c < 0x530) {
        if (c <= 0x40F) return c + 0x50;
        if (c <= 0x42F) return c + 0x20;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0)
            return pair_even();
        // This letter's small form is at 0x4CF, not beside it, which shifts the pairs after it to
        // odd capitals.
        if (c == 0x4C0) return 0x4CF;
        if (c >= 0x4C1 && c <= 0x4CE) return pair_odd();
        return c;
    }
    if (c >= 0x1E00 && c <= 0x1EFF) {
        if (c == 0x1E9E) return 0xDF;  // capital sharp s
        if (c <= 0x1E95 || c >= 0x1EA0) return pair_even();
        return c;
    }
    return c;
}

// Expects a valid code point and checks nothing. 0x3BC takes the two-byte form: 0xC0 | 0xE and
// 0x80 | 0x3C give CE BC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string fold_case(std::string_view s) {
    // Most text is ASCII, which folds in place; the rest goes character by character.
    std::string out(s);
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) break;
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 0x20);
    }
    if (i == s.size()) return out;
    // Keeps the folded ASCII prefix and drops the copied rest, which is appended anew because
    // folding can change the byte length: U+1E9E takes three bytes, its fold U+00DF two.
    out.resize(i);
    while (i < s.size()) {
        auto [cp, len] = decode(s, i);
        if (len == 0) {
            out += s[i++];  // not UTF-8: the byte as it is
            continue;
        }
        append_utf8(out, fold(cp));
        i += len;
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = decode(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// An index at or past the end gives 0, which ends the first loop of trim on a text of nothing but
// white space.
std::size_t space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    auto [cp, len] = decode(s, i);
    return len != 0 && is_space(cp) ? len : 0;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (std::size_t len = space_at(s, start)) start += len;
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last character.
        std::size_t i = end - 1;
        while (i > start && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        auto [cp, len] = decode(s, i);
        // The character must end exactly at `end`: in a space followed by a stray 0x80, the step
        // back lands on the space, whose length 1 falls short, so both bytes stay.
        if (len == 0 || i + len != end || !is_space(cp)) break;
        end = i;
    }
    // The result is a view into the caller's text and must not outlive it.
    return s.substr(start, end - start);
}

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Continuation bytes the lead byte calls for; it stays 0 for bytes that cannot lead, 0x80
        // to 0xC1 and above 0xF4. The bounds apply to the second byte alone and shut out overlong
        // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        int need = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            need = 1;
        else if (b == 0xE0)
            need = 2, lower = 0xA0;
        else if (b == 0xED)
            need = 2, upper = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF)
            need = 2;
        else if (b == 0xF0)
            need = 3, lower = 0x90;
        else if (b == 0xF4)
            need = 3, upper = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3)
            need = 3;
        // Stops at the first byte that does not fit and leaves it for the next round: E2 82
        // followed by "A" gives one replacement, then "A". Starting at i + 1 guarantees progress.
        std::size_t j = i + 1;
        for (int k = 0; k < need && j < s.size(); ++k, ++j) {
            auto c = static_cast<unsigned char>(s[j]);
            if (c < (k == 0 ? lower : 0x80) || c > (k == 0 ? upper : 0xBF)) break;
        }
        if (need > 0 && j - i == static_cast<std::size_t>(need) + 1)
            out.append(s.substr(i, j - i));
        else
            out += REPLACEMENT;
        i = j;
    }
    return out;
}

}  // namespace shared::text
