// Points the downloads of a real version document at a fake server.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shared/files/hashing.hpp"
#include "support/fake_server.hpp"

namespace test_support {

// Every object with a "url" and a "sha1" gets a body of our own under "/mirror/<the
// original path>" in `table`, and the URL, digest and (where it gives one) size of
// that body.
inline void mirror_downloads(nlohmann::json& j, const std::string& base, BodyTable& table) {
    if (j.is_object()) {
        if (j.contains("url") && j["url"].is_string() && j.contains("sha1")) {
            const std::string url = j["url"];
            const std::string path = "/mirror" + url.substr(url.find('/', 8));
            const std::string body = "file " + path;
            j["url"] = base + path;
            j["sha1"] = shared::files::hash_bytes(body, shared::files::HashAlgo::sha1);
            if (j.contains("size")) j["size"] = body.size();
            table.put(path, body);
        }
        for (auto& [k, v] : j.items()) mirror_downloads(v, base, table);
    } else if (j.is_array()) {
        for (auto& v : j) mirror_downloads(v, base, table);
    }
}

}  // namespace test_support
