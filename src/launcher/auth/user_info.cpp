#include "launcher/auth/user_info.hpp"

namespace launcher::auth::user_info {

shared::Status read_json(const shared::json::Value& v, UserInfo& out) {
    return shared::json::Fields("UserInfo")
        .required("uuid", out.uuid)
        .required("username", out.username)
        .read(v);
}

shared::json::Out to_json_value(const UserInfo& x) {
    shared::json::Out o = shared::json::Out::object();
    o["uuid"] = x.uuid;
    o["username"] = x.username;
    return o;
}

}  // namespace launcher::auth::user_info
