#include "shared/utils/file_urls.hpp"

#include "shared/base/text.hpp"
#include "shared/paths/paths.hpp"

namespace shared::utils {

namespace {

// What may stand unescaped in a URL path: RFC 3986 pchar and the separator.
bool path_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

std::string url_from_rel_path(const std::filesystem::path& rel_path, std::string_view base_url) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string rel;
    for (char ch : text::lossy_utf8(rel_path.native())) {
        const auto c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
        if (path_char(c)) {
            rel += static_cast<char>(c);
        } else {
            // A file named "a #1?.zip" must not turn into a fragment and a query.
            rel += '%';
            rel += HEX[c >> 4];
            rel += HEX[c & 0xF];
        }
    }
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    url += '/';
    url += rel;
    return url;
}

Result<std::string> url_from_path(const std::filesystem::path& path,
                                  const std::filesystem::path& dir, std::string_view base_url) {
    auto rel = paths::relative_below(path, dir);
    if (!rel) return fail("prefix not found");
    return url_from_rel_path(*rel, base_url);
}

}  // namespace shared::utils
