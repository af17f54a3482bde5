// The sign-in backend an instance names in its extra metadata, apart from the rest
// of that metadata so that sign-in code needs no version records.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"

namespace shared::version::extra_version_metadata {

struct TelegramAuthBackend {
    std::string auth_base_url{};

    static constexpr auto fields =
        record::table("TelegramAuthBackend",
                      record::required("auth_base_url", &TelegramAuthBackend::auth_base_url));

    bool operator==(const TelegramAuthBackend&) const = default;
};

struct ElyByAuthBackend {
    std::string client_id{};
    std::string client_secret{};

    static constexpr auto fields = record::table(
        "ElyByAuthBackend", record::required("client_id", &ElyByAuthBackend::client_id),
        record::required("client_secret", &ElyByAuthBackend::client_secret));

    bool operator==(const ElyByAuthBackend&) const = default;
};

struct MicrosoftAuthBackend {
    bool operator==(const MicrosoftAuthBackend&) const = default;
};

struct OfflineAuthBackend {
    bool operator==(const OfflineAuthBackend&) const = default;
};

// One sign-in backend. JSON: an object with the tag `type` ("telegram", "ely.by",
// "microsoft", "offline") beside the variant's fields.
struct AuthBackend {
    std::variant<TelegramAuthBackend, ElyByAuthBackend, MicrosoftAuthBackend, OfflineAuthBackend>
        value = MicrosoftAuthBackend{};

    // The text that keys stored accounts: "microsoft", "offline", "telegram_" + URL,
    // "elyby_" + client id + "_" + secret. Ely.by credentials holding "_" get the
    // escaped form "elyby_%_" + id + "_" + secret, with "%" as "%25" and "_" as "%5F",
    // so that from_id gives back exactly this backend.
    std::string get_id() const;
    // Never fails: an id that names no backend is logged and gives Microsoft.
    static AuthBackend from_id(std::string_view id);

    bool operator==(const AuthBackend&) const = default;
};

// A backend id as log lines may show it: an Ely.by id holds the client secret, so it
// becomes "elyby #" and the first four hexadecimal digits of its hash.
std::string loggable_id(std::string_view id);

[[nodiscard]] Status read_json(const json::Value& v, AuthBackend& out);
json::Out to_json_value(const AuthBackend& x);

}  // namespace shared::version::extra_version_metadata
