#include "launcher/launcher/launch.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/base/text.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"

namespace launcher::launcher::launch {

namespace vm = shared::version::version_metadata;
namespace evm = shared::version::extra_version_metadata;

std::string error_display(const LaunchError& e) {
    switch (e.kind) {
        case LaunchError::Kind::MissingAuthlibInjector:
            return "Missing authlib injector";
        case LaunchError::Kind::MissingLibrary:
            return fmt::format("Missing library {}", shared::text::lossy_utf8(e.path.native()));
        case LaunchError::Kind::JavaPathNotFound:
            return fmt::format("Java path for version {} not found", e.instance);
    }
    return "Unknown launch error";
}

std::string error_debug(const LaunchError& e) {
    switch (e.kind) {
        case LaunchError::Kind::MissingAuthlibInjector:
            return "MissingAuthlibInjector";
        case LaunchError::Kind::MissingLibrary:
            return fmt::format("MissingLibrary({:?})", shared::text::lossy_utf8(e.path.native()));
        case LaunchError::Kind::JavaPathNotFound:
            return fmt::format("JavaPathNotFound({:?})", e.instance);
    }
    return "Unknown";
}

namespace {

constexpr std::string_view LAUNCHER_NAME = "dezu-duduvover-ozazodiv";
constexpr std::string_view LAUNCHER_VERSION = "1.6.84-j";
constexpr unsigned DEFAULT_XMX_MIB = 4096;

std::string path_text(const fs::path& p) {
    return shared::text::lossy_utf8(p.native());
}

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool anything_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A list as the debug records show it: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:?}", items[i]);
    }
    return out + "]";
}

std::vector<std::string> masked(std::vector<std::string> items, std::string_view token) {
    if (token.empty()) return items;
    for (auto& item : items) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at; (at = item.find(token, from)) != std::string::npos;
             from = at + token.size())
            out.append(item, from, at - from).append(TOKEN_MASK);
        out.append(item, from);
        item = std::move(out);
    }
    return items;
}

std::string without_hyphens(std::string_view uuid) {
    std::string out;
    for (char c : uuid)
        if (c != '-') out += c;
    return out;
}

}  // namespace

std::string substitute(std::string_view argument, const SubstitutionTable& table) {
    std::string out;
    out.reserve(argument.size());
    std::size_t pos = 0;
    while (pos < argument.size()) {
        const std::size_t open = argument.find("${", pos);
        if (open == std::string_view::npos) break;
        out.append(argument.substr(pos, open - pos));
        const std::size_t close = argument.find('}', open + 2);
        if (close == std::string_view::npos) {
            pos = open;
            break;
        }
        const std::string_view key = argument.substr(open + 2, close - open - 2);
        const auto entry = std::find_if(table.begin(), table.end(),
                                        [&](const auto& kv) { return kv.first == key; });
        if (entry != table.end()) {
            out += entry->second;
            pos = close + 1;
        } else {
            // Unknown: keep "${" and look for the next placeholder right after it.
            out += "${";
            pos = open + 2;
        }
    }
    out.append(argument.substr(pos));
    return out;
}

std::vector<std::string> process_args(const std::vector<VariableArgument>& args,
                                      const SubstitutionTable& table) {
    std::vector<std::string> out;
    for (const auto& arg : args)
        for (std::string_view value : arg.get_matching_values(vm::TARGET_OS, vm::TARGET_ARCH))
            out.push_back(substitute(value, table));
    return out;
}

unsigned parse_java_major(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    unsigned value = 0;
    if (text.empty()) return 8;
    for (char c : text)
        if (c < '0' || c > '9') return 8;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return 8;
    return value;
}

std::vector<std::string> gc_flags(unsigned major) {
    if (major < 21)
        return {"-XX:+UnlockExperimentalVMOptions", "-XX:+UseG1GC",
                "-XX:G1NewSizePercent=20",          "-XX:G1ReservePercent=20",
                "-XX:MaxGCPauseMillis=50",          "-XX:G1HeapRegionSize=32M",
                "-XX:+DisableExplicitGC",           "-XX:+AlwaysPreTouch",
                "-XX:+ParallelRefProcEnabled"};
    if (major <= 22) return {"-XX:+UseZGC", "-XX:+ZGenerational", "-XX:+UseStringDeduplication"};
    return {"-XX:+UseZGC", "-XX:+UseStringDeduplication"};
}

Result<LaunchDirs> prepare_dirs(const CompleteVersionMetadata& metadata, const Config& config) {
    LaunchDirs d;
    d.launcher_dir = TRY(config.get_launcher_dir());
    d.game_dir = TRY(shared::paths::get_minecraft_dir(d.launcher_dir, metadata.name));
    d.libraries_dir = TRY(shared::paths::get_libraries_dir(d.launcher_dir));
    d.natives_dir = TRY(shared::paths::get_natives_dir(d.launcher_dir, metadata.get_parent_id()));
    d.assets_dir = TRY(config.get_assets_dir());
    d.client_jar = TRY(shared::paths::get_client_jar_path(d.launcher_dir, metadata.get_id()));
    d.authlib_injector = TRY(shared::paths::get_authlib_injector_path(d.launcher_dir));
    d.launch_log = TRY(shared::paths::get_logs_dir(d.launcher_dir)) / fs::path(LAUNCH_LOG_NAME);
    return d;
}

std::vector<std::string> LaunchPlan::args() const {
    std::vector<std::string> out = jvm_args;
    out.push_back(main_class);
    out.insert(out.end(), game_args.begin(), game_args.end());
    return out;
}

Result<std::string> build_classpath(const CompleteVersionMetadata& metadata,
                                    const LaunchDirs& dirs) {
    const auto libraries = TRY(metadata.get_libraries_with_overrides());
    std::vector<std::string> entries;
    std::unordered_set<std::string> seen;
    for (const auto& library : libraries) {
        const auto path = library.get_library_path(dirs.libraries_dir);
        if (!path) {
            // Natives-only libraries have no jar of their own; a name that would lead
            // outside the libraries directory is never used.
            if (!library.has_safe_paths())
                shared::logs::get(LOG_TARGET)
                    ->warn("Skipping library with unusable name {}", library.name);
            continue;
        }
        if (!regular_file_at(*path))
            return shared::fail(LaunchError{LaunchError::Kind::MissingLibrary, *path, {}});
        std::string text = path_text(*path);
        if (seen.insert(text).second) entries.push_back(std::move(text));
    }
    if (!anything_at(dirs.client_jar))
        return shared::fail(LaunchError{LaunchError::Kind::MissingLibrary, dirs.client_jar, {}});
    entries.push_back(path_text(dirs.client_jar));
    return fmt::format("{}", fmt::join(entries, ":"));
}

Result<LaunchPlan> plan_launch(const CompleteVersionMetadata& metadata, const Config& config,
                               const AuthData& auth_data, bool online,
                               const std::optional<std::string>& agent_url,
                               const LaunchDirs& dirs) {
    const std::string classpath = TRY(build_classpath(metadata, dirs));
    const auto asset_index = TRY(metadata.get_asset_index());

    SubstitutionTable table;
    table.reserve(20);
    table.emplace_back("natives_directory", path_text(dirs.natives_dir));
    table.emplace_back("launcher_name", LAUNCHER_NAME);
    table.emplace_back("launcher_version", LAUNCHER_VERSION);
    table.emplace_back("classpath", classpath);
    table.emplace_back("classpath_separator", ":");
    table.emplace_back("library_directory", path_text(dirs.libraries_dir));
    table.emplace_back("auth_player_name", auth_data.user_info.username);
    table.emplace_back("version_name", metadata.get_id());
    table.emplace_back("game_directory", path_text(dirs.game_dir));
    table.emplace_back("assets_root", path_text(dirs.assets_dir));
    table.emplace_back("assets_index_name", asset_index.id);
    table.emplace_back("auth_uuid", without_hyphens(auth_data.user_info.uuid));
    table.emplace_back("auth_access_token", auth_data.access_token);
    table.emplace_back("clientid", "");
    table.emplace_back("auth_xuid", "");
    table.emplace_back("user_type", online ? "mojang" : "offline");
    table.emplace_back("version_type", "release");
    table.emplace_back("resolution_width", "925");
    table.emplace_back("resolution_height", "530");
    table.emplace_back("user_properties", "{}");

    std::string xmx;
    if (auto it = config.xmx.find(metadata.name); it != config.xmx.end()) {
        xmx = it->second;
    } else {
        shared::logs::get(LOG_TARGET)->warn("No Xmx value found for version {}", metadata.name);
        xmx = fmt::format("{}M", DEFAULT_XMX_MIB);
    }

    LaunchPlan plan;
    plan.jvm_args = gc_flags(parse_java_major(metadata.get_java_version()));
    plan.jvm_args.push_back("-Xms512M");
    plan.jvm_args.push_back(fmt::format("-Xmx{}", xmx));
    plan.jvm_args.push_back("-Duser.language=en");
    plan.jvm_args.push_back("-Dfile.encoding=UTF-8");
    if (online && agent_url) {
        if (!anything_at(dirs.authlib_injector))
            return shared::fail(LaunchError{LaunchError::Kind::MissingAuthlibInjector, {}, {}});
        plan.jvm_args.insert(
            plan.jvm_args.begin(),
            fmt::format("-javaagent:{}={}", path_text(dirs.authlib_injector), *agent_url));
    }

    const auto arguments = TRY(metadata.get_arguments());
    auto jvm = process_args(arguments.jvm, table);
    plan.jvm_args.insert(plan.jvm_args.end(), std::make_move_iterator(jvm.begin()),
                         std::make_move_iterator(jvm.end()));
    plan.game_args = process_args(arguments.game, table);

    const auto java = config.java_paths.find(metadata.name);
    if (java == config.java_paths.end())
        return shared::fail(LaunchError{LaunchError::Kind::JavaPathNotFound, {}, metadata.name});
    plan.java = fs::path(java->second);
    plan.main_class = metadata.get_main_class();
    plan.cwd = dirs.game_dir;
    return plan;
}

std::vector<std::string> debug_records(const LaunchPlan& plan, std::string_view access_token) {
    return {
        fmt::format("Launching java {} with arguments {}", path_text(plan.java),
                    debug_list(masked(plan.jvm_args, access_token))),
        fmt::format("Main class: {}", plan.main_class),
        fmt::format("Game arguments: {}", debug_list(masked(plan.game_args, access_token))),
    };
}

Result<shared::process::Child> launch(const CompleteVersionMetadata& metadata, const Config& config,
                                      const AuthData& auth_data, bool online,
                                      const ProviderFactory& make_provider) {
    // The agent is only asked for when the game plays online; an offline start needs
    // no sign-in backend at all.
    std::optional<std::string> agent_url;
    const auto* profile = config.get_selected_auth_profile();
    const LaunchDirs dirs = TRY(prepare_dirs(metadata, config));
    if (online && profile) {
        const auto provider =
            TRY(make_provider(evm::AuthBackend::from_id(profile->auth_backend_id)));
        agent_url = provider->get_auth_url();
    }
    const LaunchPlan plan = TRY(plan_launch(metadata, config, auth_data, online, agent_url, dirs));

    const auto log = shared::logs::get(LOG_TARGET);
    for (const auto& record : debug_records(plan, auth_data.access_token)) log->debug(record);

    shared::process::Command command;
    command.program = plan.java;
    command.args = plan.args();
    command.cwd = plan.cwd;
    command.output = shared::process::Output::LogFile;
    command.log_file = dirs.launch_log;
    // Ctrl+C in the launcher's terminal ends the launcher, never the game.
    command.own_process_group = true;
    return shared::process::Child::spawn(command);
}

}  // namespace launcher::launcher::launch
