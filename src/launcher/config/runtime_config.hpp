// The launcher's configuration, config.json in the data directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/lang.hpp"
#include "shared/base/error.hpp"
#include "shared/base/json.hpp"

namespace launcher::config::runtime_config {

// The account chosen for one instance.
struct AuthProfile {
    std::string auth_backend_id;
    std::string username;

    static constexpr auto fields = shared::record::table(
        "AuthProfile", shared::record::required("auth_backend_id", &AuthProfile::auth_backend_id),
        shared::record::required("username", &AuthProfile::username));

    bool operator==(const AuthProfile&) const = default;
};

// How many backups of an unusable config.json may stand side by side:
// config.json.bak, then config.json.bak.1 up to config.json.bak.<MAX_CONFIG_BACKUPS - 1>.
inline constexpr int MAX_CONFIG_BACKUPS = 100;

// What a run learned while loading that is no setting: never written, and equal in
// every configuration.
struct LoadState {
    // config.json could not be used and no copy of it could be made: it must not be
    // saved over in this run.
    bool keep_unusable_file = false;

    bool operator==(const LoadState&) const { return true; }
};

struct Config {
    std::map<std::string, std::string> java_paths;
    std::optional<std::string> assets_dir;
    std::optional<std::string> data_dir;
    std::map<std::string, std::string> xmx;
    std::map<std::string, bool> use_native_glfw;
    std::optional<std::string> selected_instance_name;
    lang::Lang lang = lang::Lang::English;
    bool hide_launcher_after_launch = true;
    std::map<std::string, AuthProfile> auth_profiles;
    std::vector<std::string> extra_version_manifest_urls;
    std::string selected_version_manifest_url;
    LoadState load_state;

    // Read by hand: a key that need not be there keeps the value of defaults().
    static constexpr auto fields = shared::record::table(
        "Config", shared::record::required("java_paths", &Config::java_paths),
        shared::record::optional("assets_dir", &Config::assets_dir),
        shared::record::optional("data_dir", &Config::data_dir),
        shared::record::required("xmx", &Config::xmx),
        shared::record::required("use_native_glfw", &Config::use_native_glfw),
        shared::record::optional("selected_instance_name", &Config::selected_instance_name),
        shared::record::required("lang", &Config::lang),
        shared::record::required("hide_launcher_after_launch", &Config::hide_launcher_after_launch),
        shared::record::required("auth_profiles", &Config::auth_profiles),
        shared::record::defaulted("extra_version_manifest_urls",
                                  &Config::extra_version_manifest_urls),
        shared::record::defaulted("selected_version_manifest_url",
                                  &Config::selected_version_manifest_url));

    bool operator==(const Config&) const = default;

    // The defaults, used when there is no usable config.json.
    static Config defaults();
    // The stored configuration, or the defaults when there is none or it is unusable.
    // A file that exists but cannot be read is an error ("Failed to read config file").
    [[nodiscard]] static shared::Result<Config> load();
    // Writes config.json in one step ("Failed to write config file" on failure); refused
    // when the file was unusable and could not be backed up.
    [[nodiscard]] shared::Status save() const;

    // Created on demand.
    [[nodiscard]] shared::Result<std::filesystem::path> get_launcher_dir() const;
    [[nodiscard]] shared::Result<std::filesystem::path> get_assets_dir() const;

    // Each setter saves; its result is the save's.
    [[nodiscard]] shared::Status add_version_manifest_url(std::string url);
    [[nodiscard]] shared::Status remove_version_manifest_url(const std::string& url);

    const AuthProfile* get_selected_auth_profile() const;
    [[nodiscard]] shared::Status set_selected_auth_profile(AuthProfile profile);
    [[nodiscard]] shared::Status clear_selected_auth_profile();
};

std::string provide_default_version_manifest_url();

// launcher.log in the logs directory of the data directory; creates both directories.
[[nodiscard]] shared::Result<std::filesystem::path> get_logs_path();

// The document form of a configuration, for load and save.
[[nodiscard]] shared::Status read_json(const shared::json::Value& v, Config& out);
[[nodiscard]] shared::Result<Config> parse_config(std::string_view text);
std::string serialize_config(const Config& config);

}  // namespace launcher::config::runtime_config

namespace launcher::config {
using runtime_config::AuthProfile;
using runtime_config::Config;
}  // namespace launcher::config
