// The account store with many accounts, for timing as a whole process: the launcher
// loads it before its first frame and saves it after every sign-in, on the window's
// thread. The tokens go to the file store credentials.json, as where no keyring answers.
//
//   auth_store_bench prepare DIR N   writes N accounts (auth_data.json, credentials.json)
//   auth_store_bench load DIR        loads the store
//   auth_store_bench add DIR         loads the store and signs one account in
//   auth_store_bench signin DIR      loads the store and signs an account in again with
//                                    new tokens, as a sign-in does: both files are written
//
// `add` stores the same account every time, so repeated runs keep the store's size;
// `signin` changes the tokens of a stored account, so its size stays too.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "launcher/auth/auth_storage.hpp"
#include "launcher/config/runtime_config.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/json.hpp"

namespace fs = std::filesystem;
namespace auth = launcher::auth;
namespace evm = shared::version::extra_version_metadata;

namespace {

auth::AuthData account(std::size_t i) {
    const std::string name = fmt::format("Player{:05}", i);
    return auth::AuthData{
        fmt::format("access-token-{:040}", i), fmt::format("refresh-token-{:040}", i),
        auth::UserInfo{fmt::format("{:08x}-0000-0000-0000-000000000000", i), name}};
}

int prepare(const fs::path& dir, std::size_t n) {
    auth::auth_storage::RecordMap records;
    nlohmann::json items = nlohmann::json::object();
    auto& service = items[auth::auth_storage::credential_service()];
    for (std::size_t i = 0; i < n; ++i) {
        const auth::AuthData a = account(i);
        records["microsoft"][a.user_info.username] = {a.user_info, std::nullopt, std::nullopt};
        service[auth::auth_storage::credential_account("microsoft", a.user_info.username)] =
            auth::auth_storage::encode_tokens(a);
    }
    fs::create_directories(dir);
    if (!shared::files::write_private_file_atomic(
            dir / "auth_data.json", auth::auth_storage::serialize_auth_data(records)) ||
        !shared::files::write_private_file_atomic(dir / "credentials.json", items.dump())) {
        fmt::print(stderr, "auth_store_bench: could not write into {}\n", dir.string());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr,
                   "usage: auth_store_bench prepare DIR N | load DIR | add DIR | signin DIR\n");
        return 2;
    }
    const std::string what = argv[1];
    const fs::path dir = fs::absolute(argv[2]);
    if (what == "prepare" && argc == 4) return prepare(dir, std::stoul(argv[3]));
    if (what != "load" && what != "add" && what != "signin") return 2;

    launcher::config::Config config = launcher::config::Config::defaults();
    config.data_dir = dir.string();
    const auto start = std::chrono::steady_clock::now();
    auto storage = auth::AuthStorage::load(
        config, shared::platform::open_file_store(dir / "credentials.json"));
    if (!storage) {
        fmt::print(stderr, "auth_store_bench: {}\n", storage.error().debug());
        return 1;
    }
    const auto loaded = std::chrono::steady_clock::now();
    const evm::AuthBackend microsoft{evm::MicrosoftAuthBackend{}};
    if (what == "add") storage->insert(config, microsoft, account(0));
    if (what == "signin") {
        // Tokens no earlier run stored, so the item really changes.
        auth::AuthData fresh = account(0);
        fresh.access_token = fmt::format("access-token-{}", start.time_since_epoch().count());
        storage->insert(config, microsoft, std::move(fresh));
    }
    const auto done = std::chrono::steady_clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    fmt::print("{} accounts: load {:.1f} ms, {} {:.1f} ms\n", storage->get_all_entries().size(),
               ms(loaded - start), what == "signin" ? "signin" : "add", ms(done - loaded));
    return 0;
}
