// A signed-in account: the tokens a backend issued and the player's identity.
#pragma once

#include <optional>
#include <string>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"

namespace launcher::auth::user_info {

struct UserInfo {
    std::string uuid;
    std::string username;

    // Other keys are ignored.
    static constexpr auto fields =
        shared::record::table("UserInfo", shared::record::required("uuid", &UserInfo::uuid),
                              shared::record::required("username", &UserInfo::username));

    bool operator==(const UserInfo&) const = default;
};

struct AuthData {
    std::string access_token;
    std::optional<std::string> refresh_token;
    UserInfo user_info;
    bool operator==(const AuthData&) const = default;
};

}  // namespace launcher::auth::user_info

namespace launcher::auth {
using user_info::AuthData;
using user_info::UserInfo;
}  // namespace launcher::auth
