// The demo's fakes on 127.0.0.1, as the road window tests serve them: the manifest with
// the playable instances, a Java package service, a packwiz pack, the loader services
// and the sign-in agent, and the three sign-in services. Writes what the launcher needs to the file
// named by its first argument, as shell assignments (DEMO_MANIFEST_URL and the test build's
// variables), then serves until it is stopped (SIGINT or SIGTERM).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/demo_services.hpp"
#include "support/demo_signin_services.hpp"
#include "support/fake_server.hpp"

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

bool write_env(const char* file, const Environment& env, const std::string& more_lines) {
    std::ofstream out(file);
    for (const auto& [name, value] : env) out << name << "='" << value << "'\n";
    out << more_lines;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <env file to write> <scratch directory>\n", argv[0]);
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the server's threads start, so only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Workers enough for every connection the downloader opens.
    test_support::FakeServer server({.workers = 128});
    test_support::BodyTable table;
    const auto demo = test_support::serve_demo(
        server, table, test_support::DemoFiles::read(VORN_JAVA_STANDINS_DIR), argv[2]);
    table.attach(server);
    server.start();
    // The sign-in services, on a fake of their own; a device code is approved by itself
    // a few seconds after it is shown, as when the player enters it on a phone.
    test_support::SignInSettings sign_in_settings;
    sign_in_settings.microsoft_approve_after = std::chrono::seconds(5);
    test_support::SignInServices sign_in(sign_in_settings);

    Environment env = {{"DEMO_MANIFEST_URL", test_support::demo_manifest_url(demo)}};
    for (auto& kv : test_support::demo_environment(demo)) env.push_back(std::move(kv));
    if (!write_env(argv[1], env, sign_in.shell_lines())) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("Serving the demo on %s\n", server.url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    sign_in.stop();
    server.stop();
    return 0;
}
