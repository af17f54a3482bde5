// The demo's fakes on 127.0.0.1: the manifest, two playable instances and the sign-in
// agent, as the whole-road window test serves them, and the three sign-in services.
// Writes the addresses the launcher needs to the file named by its one argument, as shell
// assignments, then serves until it is stopped (SIGINT or SIGTERM).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/demo_signin_services.hpp"
#include "support/fake_server.hpp"
#include "support/playable_instances.hpp"
#include "support/temp_home.hpp"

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

    const std::filesystem::path standins = VORN_JAVA_STANDINS_DIR;
    test_support::BodyTable table;
    test_support::FakeServer server;
    table.attach(server);
    server.start();
    const auto served = test_support::serve_playable_instances(
        table, server.url(), test_support::read_file(standins / "game.jar"),
        test_support::read_file(standins / "agent.jar"), argv[2]);
    // The sign-in services, on a fake of their own; a device code is approved by itself
    // a few seconds after it is shown, as when the player enters it on a phone.
    test_support::SignInSettings sign_in_settings;
    sign_in_settings.microsoft_approve_after = std::chrono::seconds(5);
    test_support::SignInServices sign_in(sign_in_settings);

    {
        std::ofstream env(argv[1]);
        env << "DEMO_MANIFEST_URL='" << server.url(served.manifest_path) << "'\n"
            << "DEMO_AGENT_URL='" << served.agent_url << "'\n"
            << "DEMO_AGENT_SHA256='" << served.agent_sha256 << "'\n"
            << sign_in.shell_lines();
        if (!env) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    }
    std::printf("Serving the demo instances on %s\n", server.url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    sign_in.stop();
    server.stop();
    return 0;
}
