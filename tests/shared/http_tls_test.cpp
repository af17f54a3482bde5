/*
 * Runs the HTTP client and the file downloader against a real TLS server on loopback, with
 * certificates issued during the test, to pin down which ones are accepted. The extra root
 * certificates are shared by the whole process: a test sets them before its request, and the
 * fixture empties them afterwards so that they don't leak into the next test. A refusal is checked
 * down to the curl code, so a connection that failed for another reason can't pass for a refused
 * certificate.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/http/http.hpp"
#include "shared/http/trust.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificates.hpp"

using namespace shared;
using test_support::Identity;
using test_support::TestCa;

namespace {

// An HTTPS fake on 127.0.0.1 that answers "/hello" with "hi".
class TlsServer {
  public:
    explicit TlsServer(const Identity& id) : server_(id.cert.get(), id.key.get()) {
        EXPECT_TRUE(server_.is_valid());
        server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hi", "text/plain");
        });
        // Bound before the thread starts, so port_ is settled by the time url() can be called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The thread keeps a pointer to this object. The wait below matters too: a stop() that
        // came before the server was running would have no effect, and the join would hang.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~TlsServer() {
        // Closed first, since a connection the client keeps alive could hold a server worker, and
        // so the join, until it times out.
        http::close_idle_connections();
        server_.stop();
        thread_.join();
    }
    // The host is the name the certificate is checked against; the server itself stays on
    // 127.0.0.1.
    std::string url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + "/hello";
    }

  private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

class Trust : public ::testing::Test {
  protected:
    void TearDown() override { http::set_extra_root_certificates({}); }
};

}  // namespace

TEST_F(Trust, TheBuiltInRootsAreAPemBundle) {
    std::string_view roots = http::builtin_root_certificates();
    EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----")) << roots.substr(0, 80);
    EXPECT_GT(roots.size(), 10'000u);
    EXPECT_EQ(roots.find('\0'), std::string_view::npos);
}

// Verification is on for every transfer: only a certificate for the host, from a CA the client
// trusts, gets through; anything else is a TLS failure before a byte of the request is sent.
TEST_F(Trust, OnlyATrustedCertificateForTheHostIsAccepted) {
    TestCa ca;
    TestCa other_ca;
    // trust_test_ca decides whether ca joins the roots; other_ca never does.
    struct Case {
        const char* what;
        Identity identity;
        bool trust_test_ca;
        const char* host;
        bool ok;
    };
    std::vector<Case> cases;
    cases.push_back({"signed by the test CA, trusted", ca.issue({"127.0.0.1", "localhost"}), true,
                     "127.0.0.1", true});
    cases.push_back(
        {"the same by host name", ca.issue({"127.0.0.1", "localhost"}), true, "localhost", true});
    cases.push_back({"signed by the test CA, built-in roots only",
                     ca.issue({"127.0.0.1", "localhost"}), false, "127.0.0.1", false});
    cases.push_back(
        {"signed by another CA", other_ca.issue({"127.0.0.1"}), true, "127.0.0.1", false});
    // Names the right host, so only the missing trusted issuer can refuse it; the next case is the
    // reverse.
    cases.push_back(
        {"self-signed", test_support::self_signed({"127.0.0.1"}), true, "127.0.0.1", false});
    cases.push_back({"for another host", ca.issue({"other.example"}), true, "127.0.0.1", false});

    // Built once, before the roots are set, so changed roots must also reach an existing client.
    auto client = http::Client::build().value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        http::set_extra_root_certificates(c.trust_test_ca ? ca.pem() : std::string());
        TlsServer server(c.identity);
        auto r = client.get(server.url(c.host));
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error().debug();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "hi");
            continue;
        }
        ASSERT_FALSE(r.has_value());
        const http::HttpError* e = http::as_http_error(r.error());
        ASSERT_NE(e, nullptr) << r.error().debug();
        EXPECT_TRUE(e->is_connect()) << r.error().debug();
        EXPECT_EQ(e->curl_code, CURLE_PEER_FAILED_VERIFICATION) << r.error().debug();
        EXPECT_EQ(e->detail, "invalid peer certificate");
    }
}

TEST_F(Trust, TheDownloaderChecksCertificatesToo) {
    TestCa ca;
    test_support::TempDir dir;
    http::set_extra_root_certificates(ca.pem());
    {
        TlsServer server(test_support::self_signed({"127.0.0.1"}));
        Status st = adaptive_download::download_files(
            {{server.url(), dir.path() / "refused", std::nullopt}}, progress::no_progress_bar());
        ASSERT_FALSE(st.has_value());
        // A refused transfer must not leave even an empty file at its destination.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "refused"));
    }
    TlsServer server(ca.issue({"127.0.0.1"}));
    Status st = adaptive_download::download_files(
        {{server.url(), dir.path() / "hello", std::nullopt}}, progress::no_progress_bar());
    ASSERT_TRUE(st.has_value()) << st.error().debug();
    EXPECT_EQ(test_support::read_file(dir.path() / "hello"), "hi");
}
