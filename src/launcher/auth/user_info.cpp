/*
 * Converts the identity part of an account to and from JSON; one field table serves both
 * directions, so a key added there is required on reading and also written.
 */
#include "launcher/auth/user_info.hpp"

namespace launcher::auth::user_info {

namespace {
constexpr auto USER_INFO_FIELDS =
    shared::json::table("UserInfo", shared::json::required("uuid", &UserInfo::uuid),
                        shared::json::required("username", &UserInfo::username));
}  // namespace

shared::Status read_json(const shared::json::Value& v, UserInfo& out) {
    return shared::json::read_record(v, USER_INFO_FIELDS, out);
}

shared::json::Out to_json_value(const UserInfo& x) {
    return shared::json::write_record(USER_INFO_FIELDS, x);
}

}  // namespace launcher::auth::user_info
