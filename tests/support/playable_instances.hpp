// Two instances the real `java` can play, served by a fake: "Plain", a version of its
// own with 300 asset objects whose game ends with status 1, and "Loader", a loader-style
// child of a second version (3 asset objects) whose game ends with status 0. Their client jar is
// the stand-in game, which prints its arguments and runs on while a file "hang" is in its game
// directory. No sign-in backend is required, so any account plays them; the sign-in agent is served
// too, for the sync of an instance that is not tied to Microsoft.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shared/version/version_manifest.hpp"
#include "support/fake_server.hpp"

namespace test_support {

struct PlayableInstances {
    std::vector<shared::version::version_manifest::VersionInfo> versions;
    std::string manifest_path = "/manifest.json";
    std::string agent_url;
    std::string agent_sha256;
};

// Puts everything under `base` (the fake's URL) into `table`; `scratch` holds the
// archives it builds.
PlayableInstances serve_playable_instances(BodyTable& table, const std::string& base,
                                           const std::string& game_jar,
                                           const std::string& agent_jar,
                                           const std::filesystem::path& scratch);

}  // namespace test_support
