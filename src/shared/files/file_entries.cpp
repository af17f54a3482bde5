/*
 * Maps the hash algorithms to the names used in JSON and back; to_json_value goes through
 * to_string, whose spellings must stay equal to those read_json accepts.
 */
#include "shared/files/file_entries.hpp"

#include <fmt/format.h>

#include "shared/base/json.hpp"

namespace shared::files {

std::string_view to_string(HashAlgo a) {
    switch (a) {
        case HashAlgo::sha1:
            return "sha1";
        case HashAlgo::sha256:
            return "sha256";
        case HashAlgo::sha512:
            return "sha512";
    }
    // Reached only with a value outside the three enumerators.
    return "sha1";
}

Status read_json(const json::Value& v, HashAlgo& out) {
    const std::string* s = v.string();
    if (!s) return fail(json::invalid_type(v, "a string"));
    // Names match exactly, so "SHA1" is an error, and a failure leaves out unchanged.
    if (*s == "sha1")
        out = HashAlgo::sha1;
    else if (*s == "sha256")
        out = HashAlgo::sha256;
    else if (*s == "sha512")
        out = HashAlgo::sha512;
    else
        return fail(json::json_error(
            fmt::format("unknown variant `{}`, expected one of `sha1`, `sha256`, `sha512`", *s)));
    return {};
}

json::Out to_json_value(HashAlgo a) {
    return std::string(to_string(a));
}

}  // namespace shared::files
