// One instance sync as the launcher runs it, for timing: adds a vanilla instance of a
// manifest entry to a launcher directory (when it is not there yet), fetches its
// metadata with the offline fallback and syncs it. Prints the seconds of the metadata
// fetch and the sync together (the manifest fetch and the instance store come before,
// as they do in the launcher) and the number of files the sync fetched; run it again
// on the same directory for the no-op re-sync.
//
// Run through scripts/bench-sync; `sync_bench --help` lists the options.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "launcher/app/metadata_state.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/lang.hpp"
#include "launcher/version/instance_storage.hpp"
#include "launcher/version/sync.hpp"
#include "shared/loader_generator/vanilla_lookup.hpp"
#include "shared/version/version_manifest.hpp"

namespace fs = std::filesystem;
using launcher::lang::LangMessage;
namespace metadata_state = launcher::app::metadata_state;
namespace instance_sync = launcher::version::sync;

namespace {

// Counts the files of the download step: the length it announces after the sync's
// "downloading" message.
class FetchCounter final : public shared::progress::ProgressBar<LangMessage> {
  public:
    void set_message(LangMessage m) override {
        downloading_ = m.kind() == LangMessage::Kind::DownloadingFiles;
    }
    void set_length(std::uint64_t n) override {
        if (downloading_) fetched_ = n;
    }
    void inc(std::uint64_t) override {}
    void finish() override {}
    void set_unit(shared::progress::ProgressUnit) override {}
    std::uint64_t fetched() const { return fetched_; }

  private:
    std::atomic<bool> downloading_ = false;
    std::atomic<std::uint64_t> fetched_ = 0;
};

int report_failure(const std::string& what, const shared::Error& e) {
    fmt::print(stderr, "sync_bench: {}: {}\n", what, e.debug());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string manifest_url, version, dir, assets_base, agent_url, agent_sha1, agent_sha256;
    bool force = false;
    CLI::App cli{"Times one instance sync of a manifest entry"};
    cli.add_option("--manifest-url", manifest_url, "version manifest to take the entry from")
        ->required();
    cli.add_option("--version", version, "id of the manifest entry")->required();
    cli.add_option("--dir", dir, "launcher directory (assets go under it too)")->required();
    cli.add_option("--assets-base", assets_base, "base URL of the asset objects");
    auto* url = cli.add_option("--agent-url", agent_url, "URL of the sign-in agent jar");
    auto* sha = cli.add_option("--agent-sha1", agent_sha1, "SHA-1 of the sign-in agent jar");
    auto* sha256 =
        cli.add_option("--agent-sha256", agent_sha256, "SHA-256 of the sign-in agent jar");
    sha->needs(url);
    sha256->needs(url);
    cli.add_flag("--force", force, "restore every include and verify every asset object");
    CLI11_PARSE(cli, argc, argv);
    if (!agent_url.empty() && agent_sha1.empty() && agent_sha256.empty()) {
        fmt::print(stderr, "sync_bench: --agent-url needs --agent-sha1 or --agent-sha256\n");
        return 2;
    }

    launcher::config::Config config = launcher::config::Config::defaults();
    config.data_dir = dir;
    config.assets_dir = (fs::path(dir) / "assets").string();
    auto launcher_dir = config.get_launcher_dir();
    if (!launcher_dir) return report_failure("launcher directory", launcher_dir.error());
    auto assets_dir = config.get_assets_dir();
    if (!assets_dir) return report_failure("assets directory", assets_dir.error());

    auto manifest = shared::version::version_manifest::VersionManifest::fetch(manifest_url);
    if (!manifest) return report_failure("manifest", manifest.error());
    auto info = shared::utils::get_vanilla_version_info(*manifest, version);
    if (!info) return report_failure(fmt::format("version {}", version), info.error());

    auto storage = launcher::version::instance_storage::InstanceStorage::load(config);
    if (!storage) return report_failure("instance store", storage.error());
    const std::string name = info->get_name();
    bool known = false;
    for (const auto& record : storage->instances) known = known || record.get_name() == name;
    if (!known) {
        if (auto added = storage->add_local_instance(*info, config); !added)
            return report_failure("adding the instance", added.error());
    }

    const auto start = std::chrono::steady_clock::now();
    auto fetched = metadata_state::get_metadata(*info, *launcher_dir, std::nullopt);
    if (!fetched.metadata) {
        fmt::print(stderr, "sync_bench: no metadata for {} (status {})\n", name,
                   static_cast<int>(fetched.status));
        return 1;
    }

    instance_sync::SyncServices services;
    if (!assets_base.empty()) services.assets_base_url = assets_base;
    if (!agent_url.empty())
        services.agent = instance_sync::AgentJar{agent_url, agent_sha1, agent_sha256};
    auto counter = std::make_shared<FetchCounter>();
    if (auto synced = instance_sync::sync_instance(*launcher_dir, *assets_dir, *fetched.metadata,
                                                   force, counter, services);
        !synced)
        return report_failure("sync", synced.error());

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("{:.3f} s, {} files fetched\n", seconds, counter->fetched());
    return 0;
}
