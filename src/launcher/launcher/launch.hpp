// Starting the game: a pure planner turns an instance's resolved metadata, the
// configuration and an account into the Java command line, and a thin executor
// starts it with its output in the launch log.
//
// Every outside value (player name, token, paths, metadata arguments) ends up as
// one element of an argv vector; nothing goes through a shell, and a value that
// itself holds "${...}" is never expanded a second time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/auth/base.hpp"
#include "launcher/auth/user_info.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "shared/base/error.hpp"
#include "shared/base/process.hpp"
#include "shared/version/version_metadata.hpp"

namespace launcher::launcher::launch {

namespace fs = std::filesystem;
using ::launcher::auth::AuthData;
using ::launcher::config::Config;
using ::launcher::version::complete_version_metadata::CompleteVersionMetadata;
using shared::Result;
using shared::version::version_metadata::VariableArgument;

inline constexpr std::string_view LOG_TARGET = "launcher::launcher::launch";
inline constexpr std::string_view LAUNCH_LOG_NAME = "latest_minecraft_launch.log";
inline constexpr std::string_view TOKEN_MASK = "********";

struct LaunchError {
    enum class Kind { MissingAuthlibInjector, MissingLibrary, JavaPathNotFound };
    Kind kind;
    fs::path path;         // MissingLibrary
    std::string instance;  // JavaPathNotFound
};
std::string error_display(const LaunchError& e);
std::string error_debug(const LaunchError& e);

// Placeholder key and value, in the order they were inserted.
using SubstitutionTable = std::vector<std::pair<std::string, std::string>>;

// Replaces each "${key}" whose key is in the table, scanning once from left to
// right: the text of an inserted value is never looked at again. Unknown keys stay.
std::string substitute(std::string_view argument, const SubstitutionTable& table);

// The strings of each argument that apply on the target platform, substituted.
std::vector<std::string> process_args(const std::vector<VariableArgument>& args,
                                      const SubstitutionTable& table);

// The required Java major version as a number; a text that is not a plain
// unsigned decimal (an optional "+" allowed) counts as 8.
unsigned parse_java_major(std::string_view text);
// The garbage-collector flags for that Java major version.
std::vector<std::string> gc_flags(unsigned major);

// Where the launch reads and writes; made by prepare_dirs (which creates the
// directories), or by a test.
struct LaunchDirs {
    fs::path launcher_dir;
    fs::path game_dir;
    fs::path libraries_dir;
    fs::path natives_dir;
    fs::path assets_dir;
    fs::path client_jar;
    fs::path authlib_injector;
    fs::path launch_log;
};
[[nodiscard]] Result<LaunchDirs> prepare_dirs(const CompleteVersionMetadata& metadata,
                                              const Config& config);

struct LaunchPlan {
    fs::path java;
    std::vector<std::string> jvm_args;
    std::string main_class;
    std::vector<std::string> game_args;
    fs::path cwd;

    // argv[1...]: the JVM arguments, the main class, the game arguments.
    std::vector<std::string> args() const;
};

// The classpath: each library file once (first place kept), the client jar last.
// Reads only whether the files exist.
[[nodiscard]] Result<std::string> build_classpath(const CompleteVersionMetadata& metadata,
                                                  const LaunchDirs& dirs);

// The command line. `agent_url` is the sign-in server of an online account whose
// backend wants the authlib-injector agent. Logs the warning for a missing heap
// size; writes nothing.
[[nodiscard]] Result<LaunchPlan> plan_launch(const CompleteVersionMetadata& metadata,
                                             const Config& config, const AuthData& auth_data,
                                             bool online,
                                             const std::optional<std::string>& agent_url,
                                             const LaunchDirs& dirs);

// The two argument debug records' texts, the access token masked in both lists.
std::vector<std::string> debug_records(const LaunchPlan& plan, std::string_view access_token);

using ProviderFactory = std::function<Result<std::unique_ptr<::launcher::auth::AuthProvider>>(
    const shared::version::extra_version_metadata::AuthBackend&)>;

// Plans the launch and starts the game in the instance's game directory, its
// standard output and error in the truncated launch log. Never waits for the game.
[[nodiscard]] Result<shared::process::Child> launch(
    const CompleteVersionMetadata& metadata, const Config& config, const AuthData& auth_data,
    bool online, const ProviderFactory& make_provider = ::launcher::auth::base::get_auth_provider);

}  // namespace launcher::launcher::launch
