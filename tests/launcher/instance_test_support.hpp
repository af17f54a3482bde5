// Shared by the instance store tests: a launcher directory in a temporary HOME,
// record builders and a look at what is on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/config/runtime_config.hpp"
#include "launcher/version/instance_storage.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace launcher::version::instance_storage {
// Failures show records as their meta.json text.
inline void PrintTo(const LocalInstance& r, std::ostream* os) {
    *os << write_local_instance(r);
}
}  // namespace launcher::version::instance_storage

namespace instance_test {

namespace fs = std::filesystem;
using launcher::config::Config;
using launcher::version::instance_storage::AuthBackend;
using launcher::version::instance_storage::InstanceStatus;
using launcher::version::instance_storage::InstanceStorage;
using launcher::version::instance_storage::LocalInstance;
using launcher::version::instance_storage::VersionInfo;

// Spelled exactly like the namespace of the store under test, with no leading or trailing colons.
inline constexpr const char* TARGET = "launcher::version::instance_storage";

inline VersionInfo version(std::string id, std::optional<std::string> name = std::nullopt,
                           std::string sha1 = "0123") {
    VersionInfo v;
    // The URL must be built before the next line moves the id away. For the id "a" it ends in
    // "/v/a.json", so two versions with different ids also differ in URL.
    v.url = "https://example.org/v/" + id + ".json";
    v.id = std::move(id);
    v.sha1 = std::move(sha1);
    v.name = std::move(name);
    return v;
}

inline LocalInstance record(VersionInfo v, InstanceStatus status = InstanceStatus::Outdated,
                            std::optional<std::string> manifest_url = std::nullopt) {
    LocalInstance r;
    r.version_info = std::move(v);
    r.status = status;
    r.manifest_url = std::move(manifest_url);
    return r;
}

inline LocalInstance packwiz(VersionInfo v, std::string pack_url, std::string hash) {
    // A pack's URL travels in manifest_url, the same field an ordinary record uses; only the index
    // hash set below tells the two apart.
    LocalInstance r = record(std::move(v), InstanceStatus::Outdated, std::move(pack_url));
    r.packwiz_index_hash = std::move(hash);
    return r;
}

inline std::vector<std::string> names_of(const std::vector<LocalInstance>& records) {
    std::vector<std::string> out;
    // Order and duplicates are kept, so comparing the result with a list also checks the order of
    // the records.
    for (const auto& r : records) out.push_back(r.get_name());
    return out;
}

class InstanceStoreTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        // The base comes first, because instances_dir() is derived from its data_dir().
        TempHome::SetUp();
        config_ = Config::defaults();
        // The launcher directory is made on demand; the tests lay files out first.
        fs::create_directories(instances_dir());
    }

    const Config& config() const { return config_; }
    fs::path launcher_dir() const { return data_dir(); }
    fs::path instances_dir() const { return launcher_dir() / "instances"; }
    fs::path meta(const std::string& dir) const { return instances_dir() / dir / "meta.json"; }
    fs::path temp_root() const { return tmp_dir() / "vorn_hub"; }

    InstanceStorage load() {
        auto store = InstanceStorage::load(config_);
        // A failed load is reported without ending the test, and the caller then goes on with a
        // default store. ASSERT_TRUE cannot be used here, since it returns void.
        EXPECT_TRUE(store) << store.error().debug();
        return store ? std::move(*store) : InstanceStorage{};
    }
    void put_meta(const std::string& dir, const LocalInstance& r) {
        test_support::write_file(meta(dir),
                                 launcher::version::instance_storage::write_local_instance(r));
    }
    // Every path below `root`, relative to it, with "/" after directories.
    static std::set<std::string> tree(const fs::path& root) {
        std::set<std::string> out;
        std::error_code ec;
        // The error code replaces exceptions: a root that does not exist gives an empty set, and
        // an error on the way ends the walk.
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::string rel = fs::relative(it->path(), root).string();
            // is_directory() follows links, so the second check keeps the slash for real
            // directories.
            if (it->is_directory() && !it->is_symlink()) rel += "/";
            out.insert(rel);
        }
        return out;
    }

    // Not const: a test may change it before load(), which reads it anew on each call.
    Config config_;
};

}  // namespace instance_test
