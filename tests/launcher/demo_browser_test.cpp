// The demo's stand-in browser and the fake Ely.by page that sends it on: both go by the
// link's parsed host, so user info before the host or a redirect elsewhere reaches nothing
// but this machine's own servers, and a scheme in capitals is still http.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/demo_signin_services.hpp"
#include "support/fake_server.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class DemoBrowserTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        // The system's opener, replaced: it writes down what it was handed.
        fs::create_directories(home() / "system");
        write_file(home() / "system" / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + system_log().string() + "'\n");
        fs::permissions(home() / "system" / "xdg-open", fs::perms::owner_all);
        for (const char* path : {"/a", "/b", "/c", "/d", "/e", "/f", "/g"})
            server.serve(path, "page");
        server.http().Get("/to-b", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server.url("/b"));
        });
        // Away through user info: the host is localhost, not 127.0.0.1.
        server.http().Get("/to-d", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:1@localhost:" + std::to_string(server.port()) +
                             "/d");
        });
        server.http().Get("/to-e", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("HTTP://localhost:" + std::to_string(server.port()) + "/e");
        });
        // A space left in the link, as the launcher's own redirect server leaves one.
        server.http().Get("/to-g", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server.url("/g?appName=Vorn Hub"));
        });
        server.start();
    }

    fs::path system_log() const { return home() / "system.log"; }

    // Opens `link` with the stand-in browser as the launcher would; its exit status.
    int open(const std::string& link) {
        const std::string dir = VORN_DEMO_BROWSER_DIR;
        const std::string command = "PATH='" + dir + ":" + (home() / "system").string() +
                                    ":/usr/bin:/bin' '" + dir + "/xdg-open' '" + link + "' 2>>'" +
                                    (home() / "said.log").string() + "'";
        return std::system(command.c_str());
    }

    test_support::FakeServer server;
};

TEST_F(DemoBrowserTest, FetchesOnlyLinksAndRedirectsOnThisMachine) {
    REQUIRE_TOOLS("curl");
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string link;
        std::vector<std::pair<std::string, std::size_t>> requests;
        std::string to_system;  // what the system's opener was handed, if anything
    };
    const Case cases[] = {
        {server.url("/a"), {{"/a", 1}}, ""},
        {server.url("/to-b"), {{"/to-b", 1}, {"/b", 1}}, ""},
        // User info before the host: the host is localhost, which this is not.
        {"http://127.0.0.1:1@localhost:" + port + "/c", {{"/c", 0}}, ""},
        {server.url("/to-d"), {{"/to-d", 1}, {"/d", 0}}, ""},
        {server.url("/to-e"), {{"/to-e", 1}, {"/e", 1}}, ""},
        {server.url("/to-g"), {{"/to-g", 1}, {"/g", 1}}, ""},
        {"HTTP://127.0.0.1:" + port + "/f", {{"/f", 1}}, ""},
        {"HTTPS://example.test/x", {}, ""},
        {"/some/file.txt", {}, "/some/file.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::size_t before = server.requests();
        std::size_t expected = 0;
        std::vector<std::size_t> earlier;
        for (const auto& [path, n] : c.requests) {
            earlier.push_back(server.requests(path));
            expected += n;
        }
        fs::remove(system_log());
        EXPECT_EQ(open(c.link), 0) << read_file(home() / "said.log");
        for (std::size_t i = 0; i < c.requests.size(); ++i)
            EXPECT_EQ(server.requests(c.requests[i].first) - earlier[i], c.requests[i].second)
                << c.requests[i].first;
        EXPECT_EQ(server.requests() - before, expected) << "nothing else was fetched";
        EXPECT_EQ(fs::exists(system_log()) ? read_file(system_log()) : "", c.to_system);
    }
}

// The fake Ely.by page sends the browser on only to the launcher's own server.
TEST_F(DemoBrowserTest, TheFakeElyByPageRedirectsOnlyToThisMachine) {
    test_support::SignInServices services;
    std::string account;
    for (const auto& [key, value] : services.launcher_env())
        if (key == "VORN_TEST_ELYBY_ACCOUNT_BASE") account = value;
    ASSERT_FALSE(account.empty());
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string redirect_uri;
        bool sent_on;
    };
    for (const Case& c : {Case{"http://127.0.0.1:" + port + "/", true},
                          Case{"HTTP://localhost:" + port + "/", true},
                          Case{"http://127.0.0.1:1@localhost:" + port + "/", false},
                          Case{"http://localhost:1@example.test/", false},
                          Case{"https://127.0.0.1:" + port + "/", false},
                          Case{"http://example.test:" + port + "/", false}}) {
        SCOPED_TRACE(c.redirect_uri);
        httplib::Client client(account.substr(0, account.find('/', 7)));
        const std::string path = account.substr(account.find('/', 7)) +
                                 "/oauth2/v1?response_type=code&state=s&client_id=" +
                                 test_support::SignInServices::ELYBY_CLIENT_ID + "&redirect_uri=" +
                                 httplib::detail::encode_query_param(c.redirect_uri);
        const auto res = client.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.sent_on ? 302 : 400);
        if (c.sent_on) {
            EXPECT_EQ(res->get_header_value("Location").rfind(c.redirect_uri + "?code=", 0), 0u)
                << res->get_header_value("Location");
        }
    }
}

}  // namespace
