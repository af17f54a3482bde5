// The three sign-in services of the demo and of the sign-in road tests, on a fake of their
// own: a Microsoft account service that hands out device codes, with Xbox Live, XSTS and
// the game services behind it; an Ely.by account service with its authorization page and
// its token and profile answers; and a Telegram-bot login service. Each checks what the real
// one checks as far as a sign-in needs it (the client, the code, the token it handed out),
// so a launcher that sends the wrong thing does not get in.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.hpp"

namespace test_support {

struct SignInSettings {
    // A device code is approved this long after it was handed out, as when the player
    // enters it on another device; without it, only opening the verification page with
    // the code approves it.
    std::optional<std::chrono::milliseconds> microsoft_approve_after;
    // A Telegram login is confirmed this long after it started, as by the player in the
    // bot, which the fake has none of.
    std::chrono::milliseconds telegram_confirm_after{std::chrono::seconds(2)};
    // Every sign-in waits at the player's side until release(): the Microsoft tokens
    // stay pending, the Ely.by page and the Telegram poll answer only then (so a test
    // sees the sign-in window while it shows).
    bool held = false;
};

class SignInServices {
  public:
    // The one Ely.by client the fake knows, typed into the add-account window.
    static constexpr const char* ELYBY_CLIENT_ID = "vorn-hub-demo";
    static constexpr const char* ELYBY_CLIENT_SECRET = "demo-client-secret";
    // The player each service signs in.
    static constexpr const char* MICROSOFT_PLAYER = "MsDemo";
    static constexpr const char* ELYBY_PLAYER = "ElyDemo";
    static constexpr const char* TELEGRAM_PLAYER = "TgDemo";

    // Serves at once.
    explicit SignInServices(SignInSettings settings = {});
    ~SignInServices();
    SignInServices(const SignInServices&) = delete;
    SignInServices& operator=(const SignInServices&) = delete;

    // Ends every service; a held request is answered with an error first.
    void stop();
    // Lets the held sign-ins go on.
    void release();

    // What the Telegram login service is at: the add-account window's "Auth Base URL:".
    std::string telegram_url() const;
    // Where the game's sign-in agent is pointed for an Ely.by account.
    std::string elyby_base_url() const;
    // The test build's variables that point its Microsoft and Ely.by sign-ins here.
    std::vector<std::pair<std::string, std::string>> launcher_env() const;
    // The same as shell lines that export them, and DEMO_TELEGRAM_URL, DEMO_ELYBY_CLIENT_ID
    // and DEMO_ELYBY_CLIENT_SECRET for what the demo prints.
    std::string shell_lines() const;

    // How many codes the Microsoft verification page approved, and how many requests
    // reached `path` (one of the fake's paths).
    std::size_t approved_on_page() const;
    std::size_t requests(const std::string& path) const;
    // Every token and code handed out so far, which no log may show.
    std::vector<std::string> secrets() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    FakeServer server_;
};

}  // namespace test_support
