// A small Java program, compiled with the build (support/java/Installer.java), that
// stands in for the Forge and NeoForge installers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/fake_java.hpp"

namespace test_support {

// The stand-in installer jars, one per mode, as bytes. The mode comes from
// `mode.txt` inside the jar: "normal" installs, "play" installs a version whose main
// class is the stand-in game's, "old" rejects the client switch as
// old installers do, "hang" never ends, "fail" fails, "noprofile" installs but
// leaves no profile, "evil" names a version id that would leave the versions
// directory. Each start appends its arguments to `installer-runs.log` and its pid
// to `installer.pid`; a second one in a directory where one runs fails ("overlap").
//
// The installer's own file name tells it the game and loader versions. It writes
// `versions/<id>/<id>.json` (id "<game>-forge-<version>" or "neoforge-<version>";
// its client library has an empty download URL, as real ones do), a few files
// under `libraries` (three lower-case .jar files among them) and a profile naming
// the id.
struct FakeForgeInstallers {
    FakeForgeInstallers();
    FakeForgeInstallers(const FakeForgeInstallers&) = delete;
    FakeForgeInstallers& operator=(const FakeForgeInstallers&) = delete;

    std::map<std::string, std::string> jars;  // by mode
    bool ok = false;                          // the build had a JDK to make them
};

// The installers, read once per test process and kept until it ends.
const FakeForgeInstallers& forge_installers();

// What a Maven repository serves at `<artifact>.sha1`, as the installers' are checked
// against: the artifact's SHA-1 in hex.
std::string maven_sha1(std::string_view artifact);

}  // namespace test_support
