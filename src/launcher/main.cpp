// The program's entry: prepare the environment, log, read the command line, make
// sure no other launcher runs, read the configuration, then hand over to the window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "launcher/app/unified_app.hpp"
#include "launcher/config/directories.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/interrupt.hpp"
#include "launcher/run_lock.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/base/error.hpp"
#include "shared/logs.hpp"

int main(int argc, char** argv) {
    using namespace launcher;

    if (::setenv(shared::BACKTRACE_ENV, "1", 1) != 0) {
        std::perror("Failed to set the backtrace variable");
        return 1;
    }
    ::unsetenv("DYLD_FALLBACK_LIBRARY_PATH");
    // Meant for this process alone, not for the game or a later start.
    const bool restarted = std::getenv(utils::RESTART_ENV) != nullptr;
    ::unsetenv(utils::RESTART_ENV);
    // The start-up road: what the launcher cannot run without ends the process here.
    if (auto handled = utils::set_sigint_handler(); !handled)
        shared::exit_with_error(handled.error());

    auto log_path = config::runtime_config::get_logs_path();
    if (!log_path) shared::exit_with_error(log_path.error());
    if (auto opened = shared::logs::setup_logger(*log_path); !opened)
        shared::exit_with_error(opened.error());

    CLI::App cli{"Generates instances based on a specification file"};
    cli.name(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "generate-instance");
    bool launch = false;
    cli.add_flag("-l,--launch", launch, "Launch the game in the last used configuration");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(cli.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "error: %s\n\n%s", e.what(), cli.help().c_str());
        return 2;
    }

    // Held until the process ends, before any shared file is read.
    auto data_dir = utils::get_data_dir();
    if (!data_dir) shared::exit_with_error(data_dir.error());
    auto run_lock =
        utils::lock_run(*data_dir, restarted ? utils::RESTART_WAIT : std::chrono::milliseconds{0});
    if (!run_lock) shared::exit_with_error(run_lock.error());

    auto config = config::Config::load();
    if (!config) shared::exit_with_error(config.error());
    update_app::app::UpdateSettings updater;
    app::launcher_app::Services services;
#ifdef VORN_TEST_BUILD
    // A build for the tests talks to their fake update server, never to the maker's.
    const char* test_base = std::getenv("VORN_TEST_UPDATE_API_BASE");
    updater.api_base = test_base != nullptr ? test_base : "";
    // The game maker's manifest, the loaders' documents and installers (for the
    // new-instance window and the packwiz build) and the Java package service come from
    // the test's fake as well; without one they fail at once.
    const char* loader_base = std::getenv("VORN_TEST_LOADER_BASE");
    const std::string base = loader_base != nullptr ? loader_base : "http://127.0.0.1:0";
    const char* java_base = std::getenv("VORN_TEST_JAVA_API_BASE");
    services.java_download.api_base = java_base != nullptr ? java_base : base;
    services.new_instance.game_manifest_url = base + "/mc/game/version_manifest_v2.json";
    services.new_instance.fabric_meta_base = base;
    services.new_instance.forge = {base, base, base};
    services.new_instance.installer.java_download = services.java_download;
    services.packwiz.game_manifest_url = services.new_instance.game_manifest_url;
    services.packwiz.fabric_meta_base = base;
    services.packwiz.forge = services.new_instance.forge;
    services.packwiz.installer = services.new_instance.installer;
    // Instances without an asset server of their own take the test's.
    if (const char* resources = std::getenv("VORN_TEST_RESOURCES_BASE"))
        services.sync.assets_base_url = resources;
    // Its instances may fetch their sign-in agent from the test's (or the demo's) fake.
    if (const char* url = std::getenv("VORN_TEST_AUTHLIB_INJECTOR_URL")) {
        const char* sha256 = std::getenv("VORN_TEST_AUTHLIB_INJECTOR_SHA256");
        services.sync.agent = {.url = url, .sha1 = "", .sha256 = sha256 != nullptr ? sha256 : ""};
    }
    // Its sign-ins may talk to the test's (or the demo's) fakes of the services.
    for (const auto& [name, field] :
         {std::pair{"VORN_TEST_MS_LOGIN_BASE", &auth::base::ServiceHosts::microsoft_login_base},
          std::pair{"VORN_TEST_MC_SERVICES_BASE", &auth::base::ServiceHosts::game_services_base},
          std::pair{"VORN_TEST_XBOX_USER_AUTH_BASE",
                    &auth::base::ServiceHosts::xbox_user_auth_base},
          std::pair{"VORN_TEST_XSTS_AUTH_BASE", &auth::base::ServiceHosts::xsts_base},
          std::pair{"VORN_TEST_ELYBY_ACCOUNT_BASE", &auth::base::ServiceHosts::elyby_account_base},
          std::pair{"VORN_TEST_ELYBY_BASE_URL", &auth::base::ServiceHosts::elyby_base_url}})
        if (const char* value = std::getenv(name)) services.sign_in.*field = value;
    // It also writes down the widgets of every frame, so the tests find them on screen.
    std::function<void()> after_frame;
    if (const char* file = std::getenv("VORN_TEST_WIDGETS_FILE")) {
        app::widgets::recorder().start();
        after_frame = [path = std::string(file)] { app::widgets::write_frame(path); };
    }
#else
    std::function<void()> after_frame;
#endif
    if (auto shown = app::unified_app::run_gui(std::move(*config), launch, std::move(updater),
                                               std::move(after_frame), std::move(services));
        !shown)
        shared::exit_with_error(shown.error());
    return 0;
}
