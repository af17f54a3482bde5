#include "shared/utils.hpp"

#include <array>

#include "shared/http/http.hpp"
#include "shared/loader_generator/vanilla_error.hpp"
#include "shared/paths.hpp"
#include "shared/text.hpp"

namespace shared::utils {

namespace {

constexpr std::array<std::string_view, 10> CONNECTION_PHRASES = {
    "peer closed connection without sending TLS close_notify",
    "connection closed",
    "connection reset",
    "connection aborted",
    "broken pipe",
    "SendRequest",
    "connection error",
    "Connection refused",
    "Network is unreachable",
    "Connection timed out",
};

// What may stand unescaped in a URL path: RFC 3986 pchar and the separator.
bool path_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

bool is_connect_error(const Error& e) {
    if (const http::HttpError* h = http::as_http_error(e)) {
        if (h->is_connect()) return true;
        if (h->status) return *h->status == 523;
        return false;
    }
    // The message in its display and debug forms and the causes; never the
    // backtrace, whose function names must not count as a phrase.
    std::string text = e.display() + "\n" + e.chain();
    for (std::string_view phrase : CONNECTION_PHRASES)
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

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

Result<version::version_manifest::VersionInfo> get_vanilla_version_info(
    const version::version_manifest::VersionManifest& manifest, std::string_view id) {
    for (const auto& info : manifest.versions)
        if (info.id == id) return info;
    return fail(Error(loader_generator::vanilla::VanillaGeneratorError::VersionNotFound));
}

}  // namespace shared::utils
