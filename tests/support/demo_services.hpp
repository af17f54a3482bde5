// Everything the demo serves, as scripts/demo and the road window tests run it: the
// playable instances, one whose game needs a Java major that this machine lacks (with
// the package service that offers a stand-in runtime of that major), a packwiz pack on
// a Fabric loader, and the game maker's manifest with one game version for which the
// Fabric lists, the Forge and NeoForge documents and the stand-in installers are served,
// so a new instance of every loader can be created, synced and played.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.hpp"
#include "support/playable_instances.hpp"

namespace test_support {

// The files the Java stand-ins build leaves (support/java).
struct DemoFiles {
    std::string game_jar, agent_jar;
    std::string installer_jar;  // the stand-in installer of mode "play"
    // The machine's own `java`, which the stand-in runtime runs.
    std::filesystem::path real_java;

    // Read from `standins_dir`; the real `java` is looked up along PATH.
    static DemoFiles read(const std::filesystem::path& standins_dir);
};

struct DemoOptions {
    // Called before the stand-in runtime's archive is sent (a test holds it there to
    // look at the download window).
    std::function<void()> before_java_archive;
};

struct DemoServices {
    PlayableInstances playable;  // its manifest lists the Java and the packwiz instance too
    std::string base;
    std::string java_instance = "Java 21";
    std::string java_major = "21";
    std::string pack_instance = "Pack";
    std::string pack_url;
    std::string game_version = "1.99.1";
    std::string fabric_version = "0.16.10";
    std::string forge_recommended = "99.1.0", forge_latest = "99.1.2";
    std::string neoforge_version = "99.1.5";
    // The packwiz pack's files, by path in the game directory.
    std::vector<std::pair<std::string, std::string>> pack_files;
};

// Puts it all on `server` (which must not be started yet: one handler answers by the
// query) and into `table`; `scratch` holds the archives it builds.
DemoServices serve_demo(FakeServer& server, BodyTable& table, const DemoFiles& files,
                        const std::filesystem::path& scratch, DemoOptions options = {});

// The variables that point the launcher's test build at the demo's services.
std::vector<std::pair<std::string, std::string>> demo_environment(const DemoServices& demo);

// The manifest URL a config.json selects for the demo.
std::string demo_manifest_url(const DemoServices& demo);

}  // namespace test_support
