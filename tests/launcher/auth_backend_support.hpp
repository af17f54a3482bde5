// What the sign-in backend tests share: a recording link opener, a pause that only
// records, and log capture over every target a sign-in writes to.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/auth/web.hpp"
#include "support/net_test_support.hpp"

namespace auth_test {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::chrono::milliseconds> pauses;

    launcher::auth::web::UrlOpener opener() {
        return [this](std::string_view url) -> shared::Status {
            std::lock_guard lock(mutex);
            opened.emplace_back(url);
            return {};
        };
    }
    launcher::auth::web::Sleeper sleeper() {
        return [this](std::chrono::milliseconds d, std::stop_token) -> shared::Status {
            std::lock_guard lock(mutex);
            pauses.push_back(d);
            return {};
        };
    }
};

class Logs {
  public:
    Logs() {
        for (const char* t :
             {"launcher::auth::web", "launcher::auth::telegram", "launcher::auth::microsoft",
              "launcher::auth::minecraft_msa_auth", "launcher::auth::elyby",
              "launcher::app::auth_state", "launcher::auth::auth_storage", "shared::http"})
            captures_.push_back(std::make_unique<net_test::LogCapture>(t));
    }
    std::string all() const {
        std::string out;
        for (const auto& c : captures_)
            for (const auto& r : c->records()) out += r.text + "\n";
        return out;
    }
    // Fails the test when any secret shows up in a log record or in `extra`.
    void expect_absent(const std::vector<std::string>& secrets, const std::string& extra = {}) {
        std::string text = all() + extra;
        for (const auto& s : secrets)
            EXPECT_EQ(text.find(s), std::string::npos) << s << " in:\n" << text;
    }

  private:
    std::vector<std::unique_ptr<net_test::LogCapture>> captures_;
};

}  // namespace auth_test
