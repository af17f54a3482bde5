// The account panel driven frame by frame, headless: the account row in its three
// cases, the add-account, message and nickname windows, and where a sign-in's result
// goes. Offline sign-ins run for real on a small pool; nothing leaves the machine.
#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <stb/stb_image.h>
#include <boost/asio/thread_pool.hpp>

#include "launcher/app/auth_state.hpp"
#include "launcher/app/qr_code.hpp"
#include "support/fake_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/net_test_support.hpp"
#include "support/panel_harness.hpp"
#include "support/temp_home.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
namespace colours = launcher::app::panel::colours;
using launcher::app::AuthState;
using launcher::app::AuthStatus;
using launcher::app::NewAccountType;
using launcher::app::auth_state::AuthBackend;
using launcher::app::style::Rgb;
using launcher::app::widgets::Kind;
using launcher::app::widgets::Recorded;
using launcher::auth::AuthData;
using launcher::config::AuthProfile;
using test_support::PanelHarness;

// These four backends stand for the ways to sign in, and the tests compare results with them by
// value. The Telegram one points at port 1 of this machine, so the tests draw it and store
// accounts under it but don't sign in through it.
const AuthBackend OFFLINE{evm::OfflineAuthBackend{}};
const AuthBackend MICROSOFT{evm::MicrosoftAuthBackend{}};
const AuthBackend TELEGRAM{evm::TelegramAuthBackend{"http://127.0.0.1:1"}};
const AuthBackend ELY{evm::ElyByAuthBackend{"id", "secret"}};

// An offline login's token is its player name.
AuthData login(const std::string& name) {
    // The id is built from the name, so login("Steve") gives the token "Steve" and the id
    // "uuid-of-Steve", and two logins with different names differ in both.
    return {name, std::nullopt, {"uuid-of-" + name, name}};
}

// Counts uploads and releases instead of talking to a GPU.
struct FakeUploader final : launcher::app::textures::TextureUploader {
    // Both counters only grow. A test reads the number of live textures from their difference:
    // equal counts mean that nothing is left on the GPU side.
    int uploads = 0, releases = 0;
    int next = 1;
    launcher::app::textures::Texture upload_grey(int w, int h,
                                                 std::span<const std::uint8_t>) override {
        ++uploads;
        // The handle is a running number that starts at 1, so no texture gets a null id and no two
        // uploads share one. The pixels are ignored, as nothing here is drawn for real.
        return {reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(next++)), w, h};
    }
    void release(const launcher::app::textures::Texture&) override { ++releases; }
};

// A test first fills config, required and the stored accounts, then calls start(), then alternates
// recorded input with frame(). Input is given between frames and handled while the next one is
// drawn, so a check on its effect often needs one frame more.
class AccountPanel : public test_support::TempHome {
  protected:
    // The base's set-up runs first and config gets its defaults after it. Instance "A" is
    // selected, so that an account can be chosen at once; without a selected instance the account
    // list is disabled.
    void SetUp() override {
        TempHome::SetUp();
        config = launcher::config::Config::defaults();
        config.selected_instance_name = "A";
    }
    void TearDown() override {
        // The AuthState has to go before the join. A test may end with a sign-in still waiting for
        // a nickname, and join() blocks until the pool's work is done.
        auth.reset();
        pool.join();
        TempHome::TearDown();
    }

    // Accounts stored in an earlier run: persisted, not online in this one.
    void store_earlier(const std::vector<std::pair<AuthBackend, std::string>>& accounts) {
        // This AuthState lives just for the call. What it inserts is stored, and the one made by
        // start() finds it again without the mark of having signed in during this run. Call it
        // before start().
        AuthState earlier(h.gui, config);
        for (const auto& [backend, name] : accounts)
            earlier.auth_storage.insert(config, backend, login(name));
    }
    // On a second call the new state is built before the old one is destroyed, so a test that
    // starts repeatedly resets auth itself first.
    void start() { auth = std::make_unique<AuthState>(h.gui, config); }
    // Built afresh at each call, so a test that replaces the executor halfway affects whatever
    // starts from the next frame on.
    launcher::app::panel::Context ctx() { return {executor, h.gui, config}; }

    // One frame as the main screen runs it: the result, the row, the intents.
    std::vector<Recorded> frame() {
        // The order matters. A finished sign-in is taken in first, so the check of the chosen
        // account and the row already see its result. Intents come last: a click changes state
        // after the row was drawn, and the windows show the change one frame later.
        return h.draw_only([this] {
            auth->update(ctx(), required);
            auth->check_chosen_account(ctx(), required);
            auth->render_ui(config.lang, config, required);
            auth->apply_intents(ctx(), required);
        });
    }
    // Gives up after 3000 rounds, which is at least 15 seconds of sleeping. The condition is
    // tested after a frame, so when it holds, that frame's update has already run.
    bool frames_until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            frame();
            if (done()) return true;
            // The pause lets the pool's threads get on with the sign-in; without it the rounds
            // could be used up before the task had a chance to finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The widget must have been drawn before, and the click is carried out by the next frame. A
    // failed assertion leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    void click(std::string_view label, std::string_view window = {}) {
        ASSERT_TRUE(launcher::app::widgets::recorder().click(label, window)) << label;
    }
    // Gives null when nothing matches, which the tests use to show that a widget is absent. Pass a
    // kind where a label is shared, as "Add account" is both a window's title and a button.
    static const Recorded* find(const std::vector<Recorded>& f, std::string_view label,
                                std::optional<Kind> kind = std::nullopt) {
        return PanelHarness::find(f, label, kind);
    }
    static const Recorded* combo(const std::vector<Recorded>& f, std::string_view id) {
        return find(f, id, Kind::Combo);
    }
    static std::vector<std::string> texts(const Recorded& combo) {
        std::vector<std::string> out;
        for (const auto& item : combo.items) out.push_back(item.text);
        return out;
    }
    // Keeps the order of drawing, so a test can check what stands directly below what. The
    // window's own record is left out. The pointers lead into `f`, which must outlive them.
    static std::vector<const Recorded*> in_window(const std::vector<Recorded>& f,
                                                  std::string_view title) {
        std::vector<const Recorded*> out;
        for (const auto& w : f)
            if (w.window == title && w.kind != Kind::Window) out.push_back(&w);
        return out;
    }
    // Returns a copy of the selected instance's account, so that the value stays valid when config
    // changes later; empty when the instance has none.
    std::optional<AuthProfile> chosen() const {
        if (const AuthProfile* p = config.get_selected_auth_profile()) return *p;
        return std::nullopt;
    }
    // Starts an offline sign-in from the add-account window and waits for its
    // nickname window.
    void start_offline_sign_in() {
        // Needs a started auth and a row that has a "+". A required backend without accounts draws
        // one big button in its place, and the click below would then fail. The frames in between
        // let each input take effect before the next one relies on it.
        frame();
        click("+");
        frame();
        launcher::app::widgets::recorder().choose("new_account_type", "Offline");
        frame();
        click("Add and authenticate", "Add account");
        // On return the sign-in is still running and blocked on the nickname. The test has to
        // supply one, cancel it or drop auth.
        ASSERT_TRUE(
            frames_until([&] { return auth->auth_message_provider->need_offline_nickname(); }));
    }

    // Declaration order counts here: the executor is taken from the pool, so the pool comes first,
    // and auth comes last so that it is destroyed before the things it was given.
    PanelHarness h;
    boost::asio::thread_pool pool{2};
    // Points at the pool by default. Tests that must decide when a task runs replace it with the
    // harness's own executor, whose work waits for run_ready().
    launcher::app::panel::Executor executor = pool.get_executor();
    launcher::config::Config config;
    // Handed to every step of a frame, the way the selected instance's requirement would be. Empty
    // means that accounts of any backend may be chosen.
    std::optional<AuthBackend> required;
    std::unique_ptr<AuthState> auth;
};

// Statuses are written in by hand, as Error and Timeout would be hard to bring about with an
// offline account.
TEST_F(AccountPanel, ComboTextAndColourOfEveryStatus) {
    store_earlier({{OFFLINE, "Steve"}});
    config.auth_profiles["A"] = {"offline", "Steve"};
    start();
    frame();
    struct Case {
        AuthStatus status;
        launcher::lang::Lang lang;
        std::string text;
        Rgb colour;
    };
    const Case cases[] = {
        {AuthStatus::Authorizing, launcher::lang::Lang::English, "Steve (Authorizing...)",
         colours::PROGRESS},
        {AuthStatus::Online, launcher::lang::Lang::English, "Steve", colours::SUCCESS},
        {AuthStatus::Error, launcher::lang::Lang::English, "Steve (Authorization error)",
         colours::ERROR},
        {AuthStatus::Offline, launcher::lang::Lang::English, "Steve (Offline)", colours::WARNING},
        {AuthStatus::Timeout, launcher::lang::Lang::English, "Steve (Authorization timeout)",
         colours::TIMEOUT},
        {AuthStatus::Timeout, launcher::lang::Lang::Russian, "Steve (Превышено время авторизации)",
         colours::TIMEOUT},
    };
    // The first frame began validating Steve. That has to be over before the loop, or its result
    // could replace a status set by hand.
    ASSERT_TRUE(frames_until([&] { return !auth->auth_task; }));
    for (const Case& c : cases) {
        auth->auth_status = c.status;
        config.lang = c.lang;
        // One frame is enough: language and status are read while the row is drawn, and neither
        // passes through an intent.
        auto f = frame();
        const Recorded* box = combo(f, "select_account");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->value, c.text);
        EXPECT_EQ(box->colour, c.colour) << c.text;
    }
    // No chosen account: the placeholder in amber, whatever the status.
    config.lang = launcher::lang::Lang::English;
    // Online is set on purpose. It would give green if the colour followed the status alone, so
    // amber shows that the missing account takes precedence.
    config.auth_profiles.clear();
    auth->auth_status = AuthStatus::Online;
    auto f = frame();
    EXPECT_EQ(combo(f, "select_account")->value, "Select account");
    EXPECT_EQ(combo(f, "select_account")->colour, colours::WARNING);
    // With no account chosen there is nothing to remove.
    EXPECT_FALSE(find(f, "-", Kind::Button)->enabled);
}

TEST_F(AccountPanel, TheFullListNamesTheProviderAndTheBackendHash) {
    // Ely is inserted last and expected first, so the order can't come from insertion. Two
    // accounts share the name Steve, which is why the entries have to carry the provider.
    store_earlier({{MICROSOFT, "Steve"}, {OFFLINE, "Steve"}, {TELEGRAM, "Tg"}, {ELY, "Ely"}});
    start();
    auto f = frame();
    const Recorded* box = combo(f, "select_account");
    ASSERT_NE(box, nullptr);
    // Sorted by backend id, then name; the hash's first four hexadecimal digits.
    EXPECT_EQ(texts(*box),
              (std::vector<std::string>{"Ely (Ely.by #C0FA)", "Steve (Microsoft #C2CF)",
                                        "Steve (Offline #9445)", "Tg (Telegram #247F)"}));
    // The Ely.by backend used here has the literal client secret "secret", so a plain search of
    // the entry texts would find it if the row showed it.
    for (const auto& item : box->items) EXPECT_EQ(item.text.find("secret"), std::string::npos);

    // Picking an entry chooses that backend's account.
    launcher::app::widgets::recorder().choose("select_account", "Steve (Offline #9445)");
    // The choice is applied by this frame's intents, and config holds the new account as soon as
    // the frame ends.
    frame();
    EXPECT_EQ(chosen(), (AuthProfile{"offline", "Steve"}));

    // No instance selected: the list is disabled and empty.
    config.selected_instance_name.reset();
    f = frame();
    EXPECT_FALSE(combo(f, "select_account")->enabled);
    EXPECT_TRUE(combo(f, "select_account")->items.empty());
}

TEST(AccountRequiredBackend, MetadataThenTheVersionInfoThenTheRecord) {
    using launcher::app::auth_state::required_backend;
    // The four inputs separate the sources: `with` names a backend, `without` has the extra block
    // but no backend in it, `packwiz` has one in the record alone, and `both` has different ones
    // in the record and in its version info.
    launcher::version::complete_version_metadata::CompleteVersionMetadata with, without;
    with.extra.emplace();
    with.extra->auth_backend = ELY;
    without.extra.emplace();
    launcher::version::instance_storage::LocalInstance plain, packwiz, both;
    packwiz.packwiz_auth_backend = TELEGRAM;
    both.packwiz_auth_backend = TELEGRAM;
    both.version_info.packwiz_auth_backend = OFFLINE;
    // All three sources disagree or are present here, and the metadata's Ely.by wins over the
    // offline and Telegram values of the instance.
    EXPECT_EQ(required_backend(&with, &both), ELY);
    // Metadata that is there but names no backend doesn't end the search. The version info's
    // offline value is then taken before the record's Telegram.
    EXPECT_EQ(required_backend(&without, &both), OFFLINE);
    EXPECT_EQ(required_backend(nullptr, &packwiz), TELEGRAM);
    // Nothing names a backend, so none is required. The same holds on the next line, where both
    // pointers are null, which is valid input.
    EXPECT_EQ(required_backend(&without, &plain), std::nullopt);
    EXPECT_EQ(required_backend(nullptr, nullptr), std::nullopt);
}

TEST_F(AccountPanel, ARequiredBackendChoosesItsSmallestNameAndValidatesIt) {
    // Zed is stored before Alex, so taking the first one stored would give the wrong answer. Aaron
    // sorts before both but belongs to Microsoft and must not be considered.
    store_earlier({{OFFLINE, "Zed"}, {OFFLINE, "Alex"}, {MICROSOFT, "Aaron"}});
    required = OFFLINE;
    start();
    // Taken before the frame, so that the later comparison shows a repaint asked for by that frame
    // itself. Without the request, an idle launcher would have no next frame in which to begin the
    // validation.
    const auto repaints = h.repaints();
    auto f = frame();
    EXPECT_EQ(chosen(), (AuthProfile{"offline", "Alex"}));
    EXPECT_FALSE(auth->auth_task) << "the validation starts one frame later";
    EXPECT_GT(h.repaints(), repaints) << "and that frame is asked for";
    f = frame();
    EXPECT_TRUE(auth->auth_task);
    // With a required backend the entries are bare names, as the provider is the same for all of
    // them, and Aaron is filtered out.
    EXPECT_EQ(texts(*combo(f, "select_account")), (std::vector<std::string>{"Alex", "Zed"}));
    ASSERT_TRUE(frames_until([&] { return auth->auth_status == AuthStatus::Online; }));
    f = frame();
    EXPECT_EQ(combo(f, "select_account")->value, "Alex");
    EXPECT_EQ(combo(f, "select_account")->colour, colours::SUCCESS);

    // Switching away and back: already validated, green at once, no new sign-in.
    config.selected_instance_name = "B";
    // B needs a frame of its own, or the switch would go unnoticed and coming back to A would test
    // nothing.
    frame();
    config.selected_instance_name = "A";
    frame();
    EXPECT_FALSE(auth->auth_task);
    EXPECT_EQ(auth->auth_status, AuthStatus::Online);
}

TEST_F(AccountPanel, ARequiredBackendWithoutAccountsShowsOneBigButton) {
    struct Case {
        AuthBackend backend;
        std::string text;
    };
    // Started with an empty store, so that no required backend in the loop has an account.
    start();
    for (const Case& c :
         {Case{OFFLINE, "Add offline account"}, Case{TELEGRAM, "Authorize using Telegram"},
          Case{ELY, "Authorize using Ely.by"}}) {
        required = c.backend;
        // A single frame suffices after changing the requirement, since it is passed straight into
        // the drawing.
        auto f = frame();
        const Recorded* big = find(f, c.text, Kind::Button);
        ASSERT_NE(big, nullptr) << c.text;
        EXPECT_TRUE(big->enabled);
        EXPECT_EQ(find(f, "+", Kind::Button), nullptr);
        EXPECT_EQ(find(f, "-", Kind::Button), nullptr);
        // The big button replaces the whole row: the account list, "+" and "-" are absent, not
        // just disabled.
        EXPECT_EQ(combo(f, "select_account"), nullptr);
    }
    // An offline sign-in from it: disabled while it runs, then the account is chosen.
    required = OFFLINE;
    frame();
    click("Add offline account");
    // The type is already fixed by the requirement, so this click leads straight to the nickname
    // window without passing through the add-account one.
    ASSERT_TRUE(frames_until([&] { return auth->auth_message_provider->need_offline_nickname(); }));
    EXPECT_FALSE(find(frame(), "Add offline account", Kind::Button)->enabled);
    auth->offline_nickname = "Steve";
    // The nickname was written directly into its buffer. This frame draws the window's button with
    // the new name, five allowed characters, so that it is enabled when clicked.
    frame();
    click("Add account", "Authorization");
    // auth_task becomes empty when update() has taken in the result, so the account is already
    // stored and chosen at this point.
    ASSERT_TRUE(frames_until([&] { return !auth->auth_task; }));
    EXPECT_EQ(chosen(), (AuthProfile{"offline", "Steve"}));
    EXPECT_EQ(auth->auth_status, AuthStatus::Online);
    EXPECT_EQ(combo(frame(), "select_account")->value, "Steve");
}

TEST_F(AccountPanel, AddAccountShowsTheFieldsOfEachTypeAndPlusResetsThem) {
    start();
    frame();
    // Counted before the click, so that any increase comes from the frame that handles it.
    const auto repaints = h.repaints();
    click("+");
    frame();  // the click is acted on after the row is drawn, and asks for the next frame
    EXPECT_GT(h.repaints(), repaints);
    auto f = frame();
    ASSERT_NE(find(f, "Add account", Kind::Window), nullptr);
    EXPECT_EQ(combo(f, "new_account_type")->value, "Microsoft");
    EXPECT_EQ(texts(*combo(f, "new_account_type")),
              (std::vector<std::string>{"Microsoft", "Ely.by", "Telegram", "Offline"}));
    struct Case {
        std::string type;
        std::vector<std::pair<std::string, Kind>> fields;  // label, then the field's kind
    };
    const Case cases[] = {
        {"Ely.by",
         {{"Client ID:", Kind::Label},
          {"client_id", Kind::TextField},
          {"Client Secret:", Kind::Label},
          {"client_secret", Kind::PasswordField}}},
        {"Telegram", {{"Auth Base URL:", Kind::Label}, {"auth_base_url", Kind::TextField}}},
        {"Offline", {}},
        {"Microsoft", {}},
    };
    for (const Case& c : cases) {
        launcher::app::widgets::recorder().choose("new_account_type", c.type);
        // The first frame applies the choice of type and the second is the one inspected, drawn
        // wholly with the new type's fields.
        frame();
        f = frame();
        std::vector<std::pair<std::string, Kind>> drawn;
        // Keeps input fields and the captions ending in a colon; the type list and the buttons are
        // skipped. That is why Offline and Microsoft, which need no input, are expected to give an
        // empty list.
        for (const Recorded* w : in_window(f, "Add account"))
            if (w->kind == Kind::TextField || w->kind == Kind::PasswordField ||
                (w->kind == Kind::Label && w->label.ends_with(":")))
                drawn.emplace_back(w->label, w->kind);
        EXPECT_EQ(drawn, c.fields) << c.type;
        EXPECT_NE(find(f, "Add and authenticate", Kind::Button), nullptr);
    }

    // Typed values stay when the type changes; the secret is never recorded as typed.
    launcher::app::widgets::recorder().choose("new_account_type", "Ely.by");
    frame();
    launcher::app::widgets::recorder().type("client_id", "my-id");
    launcher::app::widgets::recorder().type("client_secret", "hunter2");
    frame();
    launcher::app::widgets::recorder().choose("new_account_type", "Telegram");
    frame();
    // Besides showing that the values of other types survive, this fills the Telegram buffer, so
    // that the reset checked at the end has something to clear.
    launcher::app::widgets::recorder().type("auth_base_url", "http://127.0.0.1:9");
    frame();
    launcher::app::widgets::recorder().choose("new_account_type", "Ely.by");
    frame();
    f = frame();
    EXPECT_EQ(find(f, "client_id")->value, "my-id");
    // Seven stars for the seven characters typed. The real text stays in the buffer, as the next
    // check confirms, and the recorder sees the mask alone.
    EXPECT_EQ(find(f, "client_secret")->value, "*******");
    EXPECT_EQ(auth->ely_by_client_secret, "hunter2");
    // The backend is built from the type selected now, so the Telegram address still in its buffer
    // plays no part.
    EXPECT_EQ(auth->new_account_backend(),
              (AuthBackend{evm::ElyByAuthBackend{"my-id", "hunter2"}}));

    // "+" again: Microsoft and four empty buffers.
    auth->offline_nickname = "Left";
    click("+");
    frame();
    f = frame();
    EXPECT_EQ(combo(f, "new_account_type")->value, "Microsoft");
    EXPECT_TRUE(auth->ely_by_client_id.empty() && auth->ely_by_client_secret.empty() &&
                auth->telegram_auth_base_url.empty() && auth->offline_nickname.empty());
}

TEST_F(AccountPanel, AnEmptyElyByAccountStillStartsASignInAndTheWindowCloses) {
    start();
    frame();
    click("+");
    frame();
    launcher::app::widgets::recorder().choose("new_account_type", "Ely.by");
    frame();
    // The sign-in never runs (its runtime is never run): nothing reaches a network.
    executor = h.executor();
    launcher::app::widgets::recorder().click("Add and authenticate", "Add account");
    // A shortened frame of drawing and intents, without update() or the check of the chosen
    // account, so the state seen below is exactly what the click produced.
    h.draw_only([this] {
        auth->render_ui(config.lang, config, required);
        auth->apply_intents(ctx(), required);
    });
    // An assertion and not an expectation, as the task is dereferenced further down.
    ASSERT_TRUE(auth->auth_task);
    EXPECT_FALSE(auth->show_add_account_window);
    EXPECT_EQ(auth->auth_status, AuthStatus::Authorizing);
    auth->auth_task->cancel();
    // The executor has run nothing, so cancel() alone must be enough for update() to see the task
    // as over and return true.
    EXPECT_TRUE(auth->update(ctx(), required));
    EXPECT_EQ(find(frame(), "Add account", Kind::Window), nullptr);
}

// A new account belongs to the instance it was signed in for, whatever is selected
// when the sign-in ends; the selected instance keeps its own (or, with a required
// backend that now has an account, makes its automatic choice).
TEST_F(AccountPanel, ASignInAfterASwitchGoesToTheInstanceThatStartedIt) {
    struct Case {
        std::optional<AuthBackend> required_by_b;
        std::optional<AuthProfile> b_chosen;
        AuthStatus b_status;
    };
    // In the first case B needs no backend and stays without an account. In the second its
    // required offline backend now has Steve, who is chosen automatically and is Online without
    // another sign-in. In the third no Microsoft account exists, so nothing can be chosen.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, AuthStatus::Authorizing},
        {OFFLINE, AuthProfile{"offline", "Steve"}, AuthStatus::Online},
        {MICROSOFT, std::nullopt, AuthStatus::Authorizing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b_chosen ? "B chooses Steve" : "B has none");
        // Chosen accounts, selection and requirement are set back for each case, but the store
        // isn't emptied. From the second case on Steve is already stored when he signs in again.
        config.auth_profiles.clear();
        config.selected_instance_name = "A";
        required.reset();
        start();
        // Begun while A is selected, which makes the coming account A's.
        start_offline_sign_in();
        // The player switches to B while the nickname window waits.
        config.selected_instance_name = "B";
        required = c.required_by_b;
        auth->offline_nickname = "Steve";
        // The nickname window is drawn although B is selected by now, even when B requires another
        // backend, and its button becomes enabled by the name just set.
        frame();
        click("Add account", "Authorization");
        ASSERT_TRUE(frames_until([&] { return !auth->auth_task; }));
        // The extra frames give B time for an automatic choice and for what follows from it, so
        // that the checks see a settled state.
        frame();
        frame();
        // Always stored, online in this run, and A's.
        auto stored = auth->auth_storage.get_by_id("offline", "Steve");
        ASSERT_TRUE(stored);
        // The second part of the pair tells whether the account has signed in during this run.
        // Being stored would prove less, since an earlier case may have stored the same name.
        EXPECT_TRUE(stored->second);
        ASSERT_TRUE(config.auth_profiles.contains("A"));
        EXPECT_EQ(config.auth_profiles.at("A"), (AuthProfile{"offline", "Steve"}));
        EXPECT_EQ(chosen(), c.b_chosen);
        EXPECT_EQ(auth->auth_status, c.b_status);
        // Dropped here so that the next case's state isn't built while this one is still alive.
        auth.reset();
    }
}

// A's stored account still being validated when the player switches to B: the
// result stays A's, and B's own account is validated once A's validation is over.
TEST_F(AccountPanel, AValidationEndingAfterASwitchLeavesBWithItsOwnAccount) {
    // Both accounts are stored but not yet online, so each of them needs a validation when its
    // instance is selected.
    store_earlier({{OFFLINE, "Alex"}, {OFFLINE, "Bob"}});
    config.auth_profiles["A"] = {"offline", "Alex"};
    config.auth_profiles["B"] = {"offline", "Bob"};
    executor = h.executor();  // tasks run only when the test lets them
    start();
    frame();
    ASSERT_TRUE(auth->auth_task) << "A's account is validated";
    config.selected_instance_name = "B";
    // B is selected while A's task hasn't run. No second task takes its place, as the checks after
    // A's validation show.
    frame();
    h.run_ready();  // A's validation ends while B is selected
    // One frame does both things: update() files A's result under A, and the check that follows
    // finds B's account not yet online and starts its validation.
    auto f = frame();
    EXPECT_EQ(config.auth_profiles.at("A"), (AuthProfile{"offline", "Alex"}));
    EXPECT_EQ(chosen(), (AuthProfile{"offline", "Bob"}));
    EXPECT_TRUE(auth->auth_storage.get_by_id("offline", "Alex")->second);
    ASSERT_TRUE(auth->auth_task) << "B's own account is validated now";
    // A has just succeeded, but the status describes the selected instance, so it must not read
    // Online before B's own validation has ended.
    EXPECT_EQ(auth->auth_status, AuthStatus::Authorizing);
    EXPECT_EQ(combo(f, "select_account")->value, "Bob (Authorizing...)");
    // Runs B's validation. The frame after it takes in the result, and the next one is inspected.
    h.run_ready();
    frame();
    f = frame();
    EXPECT_FALSE(auth->auth_task);
    EXPECT_EQ(auth->auth_status, AuthStatus::Online);
    EXPECT_TRUE(auth->auth_storage.get_by_id("offline", "Bob")->second);
    EXPECT_EQ(combo(f, "select_account")->value, "Bob");
    EXPECT_EQ(combo(f, "select_account")->colour, colours::SUCCESS);
    // Saved as well.
    const auto saved = launcher::config::Config::load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->auth_profiles.at("B"), (AuthProfile{"offline", "Bob"}));
    EXPECT_EQ(saved->auth_profiles.at("A"), (AuthProfile{"offline", "Alex"}));
}

TEST_F(AccountPanel, TheNicknameRule) {
    using launcher::app::auth_state::nickname_allowed;
    struct Case {
        std::string name;
        bool allowed;
    };
    // Allowed are 3 to 16 characters from letters, digits and the underscore. "Zoë" and "Zoëlle"
    // take 4 and 7 bytes in UTF-8, so a count of bytes wouldn't refuse them; the letter does. The
    // last name is given with its length, 4, because as a plain C string it would end at the zero
    // byte.
    const Case cases[] = {
        {"ab", false},
        {"abc", true},
        {"Steve_2024", true},
        {"abcdefghijklmnop", true},    // 16
        {"abcdefghijklmnopq", false},  // 17
        {"Zoë", false},
        {"Zoëlle", false},
        {"foo-bar", false},
        {"foo bar", false},
        {"", false},
        {std::string("ab\0c", 4), false},
    };
    for (const Case& c : cases) EXPECT_EQ(nickname_allowed(c.name), c.allowed) << c.name;

    // The window's button follows it.
    start();
    start_offline_sign_in();
    // One name too short, one allowed and one too long: "ab", "Steve_2024" and the one of 17
    // letters. The button has to change both ways while the window stays open.
    for (const Case& c : {cases[0], cases[2], cases[4]}) {
        auth->offline_nickname = c.name;
        auto f = frame();
        const Recorded* add = nullptr;
        // Searched by window and kind, as the same words also title the window in which the
        // account type is chosen.
        for (const Recorded* w : in_window(f, "Authorization"))
            if (w->label == "Add account" && w->kind == Kind::Button) add = w;
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add->enabled, c.allowed) << c.name;
    }
}

// A sign-in link that no program opens (no xdg-open): the window says so under the
// link, until the player's next action.
TEST_F(AccountPanel, ALinkThatCannotBeOpenedIsToldUnderIt) {
    start();
    // Counts the calls of the opener, which shows that it runs once per click and not once per
    // frame.
    int tries = 0;
    auth->open_url = [&](std::string_view) -> shared::Status {
        ++tries;
        return shared::fail("No program to open links with was found");
    };
    // Posting a message is enough to bring up the window; no sign-in has to be running.
    ASSERT_TRUE(auth->auth_message_provider->set_message(
        launcher::lang::LangMessage::DeviceAuthMessage("https://example.test/b", "ABCD-1234")));
    const std::string told = "Could not open: no program to open it with, or it failed";
    std::vector<Recorded> f;
    // Several frames without a click: showing the link alone calls no opener, so there is no
    // failure to tell yet.
    for (int i = 0; i < 3; ++i) f = frame();
    EXPECT_EQ(find(f, told, Kind::Label), nullptr);
    click("https://example.test/b", "Authorization");
    // The opener runs when this frame's intents are applied, after the window was drawn, so the
    // failure can first be seen in the frame after it.
    frame();
    f = frame();
    EXPECT_EQ(tries, 1);
    std::vector<std::string> drawn;
    for (const Recorded* w : in_window(f, "Authorization")) drawn.push_back(w->label);
    const auto link = std::find(drawn.begin(), drawn.end(), "https://example.test/b");
    ASSERT_NE(link, drawn.end());
    // The step past the link is checked before it is read. The label must follow the link
    // directly, so that it is clear which link failed.
    ASSERT_NE(link + 1, drawn.end());
    EXPECT_EQ(*(link + 1), told);
    EXPECT_EQ(find(f, told, Kind::Label)->colour, launcher::app::panel::colours::ERROR);

    // Trying again is the next action: told again, as it failed again.
    click("https://example.test/b", "Authorization");
    frame();
    EXPECT_EQ(tries, 2);
    EXPECT_NE(find(frame(), told, Kind::Label), nullptr);
    // A link that opens says nothing.
    auth->open_url = [&](std::string_view) -> shared::Status { return {}; };
    click("https://example.test/b", "Authorization");
    frame();
    EXPECT_EQ(find(frame(), told, Kind::Label), nullptr);
}

// The link a sign-in opens by itself goes through the same opener: its failure is told
// under the link as well.
TEST_F(AccountPanel, ALinkTheSignInOpensItselfIsToldUnderItWhenItCannotBeOpened) {
    // Holds the poll request open, which keeps the sign-in and its window alive while the test
    // looks. The future is shared because the handler may run more than once and each call waits
    // on its own copy.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // The server is local to the test and is destroyed before TearDown runs, so auth has to be
    // dropped inside the test.
    test_support::FakeServer server;
    // The expected link is put together from two replies: the bot's name comes from this one and
    // the start code from the next.
    server.http().Get("/tg/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"bot_username":"vornbot"})", "application/json");
    });
    server.http().Post("/tg/login/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":"c0de42","intermediate_token":"it"})", "application/json");
    });
    // The player never confirms while the test looks.
    server.http().Post("/tg/login/poll",
                       [released](const httplib::Request&, httplib::Response& res) {
                           // The limit of 120 seconds keeps a handler from waiting for good if the
                           // promise is not fulfilled.
                           released.wait_for(std::chrono::seconds(120));
                           res.status = 500;
                       });
    server.start();
    start();
    std::vector<std::string> opened;
    // The sign-in runs on the pool and may call the opener from there, while the test reads the
    // list on its own thread.
    std::mutex opened_mutex;
    auth->open_url = [&](std::string_view url) -> shared::Status {
        std::lock_guard lock(opened_mutex);
        opened.emplace_back(url);
        return shared::fail("No program to open links with was found");
    };
    frame();
    click("+");
    frame();
    launcher::app::widgets::recorder().choose("new_account_type", "Telegram");
    // The address field isn't drawn until the choice of type has been applied, so the buffer is
    // filled directly and not by typing.
    auth->telegram_auth_base_url = server.url("/tg");
    frame();
    click("Add and authenticate", "Add account");
    const std::string told = "Could not open: no program to open it with, or it failed";
    std::vector<Recorded> f;
    // The condition draws a frame of its own and keeps it in `f`, so that the checks after the
    // wait look at the very frame in which both widgets were found.
    const bool shown = frames_until([&] {
        f = frame();
        return find(f, "Authorization", Kind::Window) && find(f, told, Kind::Label);
    });
    // Released before the assertion. If that fails the test ends at once, and a handler still
    // waiting would hold things up until its limit.
    release.set_value();
    ASSERT_TRUE(shown) << "the failure is told";
    {
        std::lock_guard lock(opened_mutex);
        // Exactly one entry: the sign-in opened its link once, although the failure was drawn and
        // many frames passed.
        EXPECT_EQ(opened, (std::vector<std::string>{"https://t.me/vornbot?start=c0de42"}));
    }
    std::vector<std::string> drawn;
    for (const Recorded* w : in_window(f, "Authorization")) drawn.push_back(w->label);
    const auto link = std::find(drawn.begin(), drawn.end(), "https://t.me/vornbot?start=c0de42");
    ASSERT_NE(link, drawn.end());
    ASSERT_NE(link + 1, drawn.end());
    EXPECT_EQ(*(link + 1), told);
    EXPECT_EQ(find(f, told, Kind::Label)->colour, launcher::app::panel::colours::ERROR);
    // The sign-in stops before its server goes.
    auth.reset();
}

TEST_F(AccountPanel, TheMessageWindowShowsTheTextTheLinkAndOneCodePerLink) {
    auto uploader = std::make_shared<FakeUploader>();
    std::vector<std::string> opened;
    start();
    // The counting uploader is put in before any message, so the first code's upload is counted
    // too.
    auth->qr_texture.set_uploader(uploader);
    auth->open_url = [&](std::string_view url) -> shared::Status {
        opened.emplace_back(url);
        return {};
    };
    struct Case {
        launcher::lang::LangMessage message;
        std::string text;
    };
    const Case cases[] = {
        {launcher::lang::LangMessage::AuthMessage("https://example.test/a"),
         "Authorize in the browser window.\nOr open the link manually."},
        {launcher::lang::LangMessage::DeviceAuthMessage("https://example.test/b", "ABCD-1234"),
         "Authorize in the browser window.\nOr open the link manually and enter the code: "
         "ABCD-1234"},
    };
    int uploads = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(auth->auth_message_provider->set_message(c.message));
        std::vector<Recorded> f;
        // Three frames with the same message, so that an upload repeated in each frame would show
        // up in the count below.
        for (int i = 0; i < 3; ++i) f = frame();
        ASSERT_NE(find(f, "Authorization", Kind::Window), nullptr);
        std::vector<std::pair<Kind, std::string>> drawn;
        for (const Recorded* w : in_window(f, "Authorization"))
            drawn.emplace_back(w->kind, w->label);
        // The whole content is compared, order included, so an extra or missing widget fails as
        // well. The text differs between the cases because the second message carries a code to
        // enter.
        EXPECT_EQ(drawn,
                  (std::vector<std::pair<Kind, std::string>>{{Kind::Label, c.text},
                                                             {Kind::Hyperlink, c.message.url()},
                                                             {Kind::Image, "auth_qr"},
                                                             {Kind::Button, "Cancel"}}));
        // One upload per link, however many frames show it; the old one released.
        EXPECT_EQ(uploader->uploads, ++uploads);
        // With the first link there is 1 upload and nothing released; with the second there are 2
        // uploads and 1 release. At most one texture is alive while links change.
        EXPECT_EQ(uploader->releases, uploads - 1);
        EXPECT_EQ(auth->qr_texture.link(), c.message.url());
    }
    click("https://example.test/b", "Authorization");
    frame();
    // The list holds the one link that was clicked. The first message's link was shown but not
    // clicked, and so was not opened.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/b"}));

    // The message goes: the texture goes with it.
    auth->auth_message_provider->clear();
    EXPECT_EQ(find(frame(), "Authorization", Kind::Window), nullptr);
    // Now 2 and 2: the last texture is released in the first frame that finds no message.
    EXPECT_EQ(uploader->releases, uploader->uploads);
    EXPECT_EQ(auth->qr_texture.link(), std::nullopt);

    // A link too long for any code: the window shows without the image.
    ASSERT_TRUE(auth->auth_message_provider->set_message(launcher::lang::LangMessage::AuthMessage(
        "https://example.test/" + std::string(5000, 'x'))));
    // Cancel has to remain, since a player without a scannable code still needs a way out.
    auto f = frame();
    EXPECT_NE(find(f, "Cancel", Kind::Button), nullptr);
    EXPECT_EQ(find(f, "auth_qr", Kind::Image), nullptr);
}

// At the launcher's 670 × 450 the message window fits whatever the link: the code is
// whole, in whole pixels per module (at most 8), the link shortened on one line and
// Cancel in view; a link too long for any code leaves the code out.
TEST_F(AccountPanel, TheMessageWindowFitsTheLauncherWhateverTheLink) {
    start();
    const std::string state(64, '7');
    const std::string elyby =
        "https://account.ely.by/oauth2/v1?client_id=vornhub&redirect_uri=http://localhost:41234/"
        "&response_type=code&scope=account_info%20minecraft_server_session&prompt=select_account"
        "&state=" +
        state;
    struct Case {
        std::string link;
        bool code;
    };
    // The links grow from short to far too long. Those with 300 and with 600 repeated letters lie
    // on the two sides of the point where a code no longer fits at a readable size.
    const Case cases[] = {
        {"https://t.me/vornbot?start=c0de42", true},
        {elyby, true},
        {"https://t.me/vorn" + std::string(300, 'b') + "bot?start=c0de42", true},
        // Codes that would take fewer than 3 pixels a module, too fine to be scanned.
        {"https://t.me/vorn" + std::string(600, 'b') + "bot?start=c0de42", false},
        {"https://example.test/" + std::string(2200, 'x'), false},
        {"https://example.test/" + std::string(5000, 'x'), false},
    };
    // Pins the length of the realistic link, so that an edit to its text can't quietly turn it
    // into an easier case.
    ASSERT_EQ(elyby.size(), 245u);
    // Whether the window of `link` fits; whether it showed a code.
    const auto check = [&](const std::string& link) {
        SCOPED_TRACE(link.size());
        bool code = false;
        // The assertions that may stop sit in an inner function returning nothing, as the test
        // library requires. A failed one leaves this inner function, and the outer one then
        // reports no code.
        [&] {
            ASSERT_TRUE(auth->auth_message_provider->set_message(
                launcher::lang::LangMessage::AuthMessage(link)));
            std::vector<Recorded> f;
            // A window that ImGui sizes to its content needs a frame or more to settle, so
            // positions are read from the third.
            for (int i = 0; i < 3; ++i) f = frame();
            const Recorded* window = find(f, "Authorization", Kind::Window);
            ASSERT_NE(window, nullptr);
            for (const Recorded* w : in_window(f, "Authorization")) {
                EXPECT_GE(w->min.x, 0) << w->label.substr(0, 40);
                EXPECT_GE(w->min.y, 0) << w->label.substr(0, 40);
                EXPECT_LE(w->max.x, 670) << w->label.substr(0, 40);
                EXPECT_LE(w->max.y, 450) << w->label.substr(0, 40);
            }
            // The window's edge is checked apart from its widgets, since its padding and border
            // reach further out than they do.
            EXPECT_LE(window->max.x, 670);
            EXPECT_LE(window->max.y, 450);
            EXPECT_FALSE(window->scrollbar) << "the content fits";
            // The click opens the whole link, whatever the line shows.
            EXPECT_NE(find(f, link, Kind::Hyperlink), nullptr);
            ASSERT_NE(find(f, "Cancel", Kind::Button), nullptr);
            const Recorded* image = find(f, "auth_qr", Kind::Image);
            code = image != nullptr;
            // A window without a code is a valid outcome; the caller decides whether one was
            // expected for this link.
            if (!image) return;
            const auto side = auth->qr_texture.side(link);
            ASSERT_TRUE(side);
            const float drawn = image->max.x - image->min.x;
            EXPECT_EQ(drawn, image->max.y - image->min.y);
            // `side` counts modules with the light border included. For 29 modules drawn 232
            // pixels wide this gives 8, and 8 × 29 is 232 again. A width of 240 would also give 8
            // but fail the comparison, as its modules would be uneven.
            const int pixels = static_cast<int>(drawn) / *side;
            EXPECT_EQ(static_cast<float>(pixels * *side), drawn) << "whole pixels per module";
            EXPECT_GE(pixels, launcher::app::qr_code::MIN_MODULE_PIXELS) << "fine enough to scan";
            EXPECT_LE(pixels, launcher::app::qr_code::MODULE_PIXELS);
            // Drawn at whole pixels, so the edges stay sharp.
            EXPECT_EQ(image->min.x, std::round(image->min.x));
            EXPECT_EQ(image->min.y, std::round(image->min.y));
            // The shown PNG is the drawn image.
            int w = 0, hgt = 0, channels = 0;
            const std::string& png = auth->qr_texture.png();
            ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                              static_cast<int>(png.size()), &w, &hgt, &channels));
            // The picture is as wide as the area it is drawn in, so it isn't scaled on the way,
            // which would blur the modules.
            EXPECT_EQ(static_cast<float>(w), drawn);
        }();
        return code;
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.link), c.code) << c.link.size();

    // The estimate is tightest where the whole-pixel factor has just stepped down: at
    // the shortest link of each code size. Every one of them fits.
    const auto link_of = [](std::size_t n) {
        const std::string head = "https://example.test/";
        return head + std::string(n > head.size() ? n - head.size() : 0, 'x');
    };
    std::size_t shortest = 25, sizes = 0, codes = 0;
    std::optional<int> last_side = auth->qr_texture.side(link_of(shortest));
    // Walks through the code sizes from small to large and checks the window at the first length
    // that needs each new one. The size of the starting link is not checked here. This relies on a
    // longer link not getting a smaller code.
    while (last_side) {
        // The shortest link whose code is larger than `last_side`, if any.
        std::size_t lo = shortest + 1, hi = 3000;
        // If even the longest length tried has the same side, there is no further step to find.
        if (auth->qr_texture.side(link_of(hi)) == last_side) break;
        // Bisection: lengths below `lo` still have the old side, and `hi` has a larger code or
        // none. They meet at the first length that differs.
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            const auto side = auth->qr_texture.side(link_of(mid));
            // No code at all counts as different too. The search then ends at the first length
            // beyond the largest code, and the check after it leaves the loop.
            if (side && side == last_side)
                lo = mid + 1;
            else
                hi = mid;
        }
        shortest = lo;
        last_side = auth->qr_texture.side(link_of(shortest));
        if (!last_side) break;
        ++sizes;
        if (check(link_of(shortest))) ++codes;
    }
    // Guards against a walk that stops early and checks almost nothing. At least 30 size steps
    // must be seen, and at least 10 of them must still show a code.
    EXPECT_GE(sizes, 30u);
    EXPECT_GE(codes, 10u);
}

TEST_F(AccountPanel, CancelStopsTheSignInAndValidatesTheChosenAccount) {
    // Alex is stored but not chosen for A, so no validation is under way when the sign-in begins.
    store_earlier({{OFFLINE, "Alex"}});
    start();
    // A stored account already validated, then a new sign-in that posts a code.
    start_offline_sign_in();
    ASSERT_TRUE(auth->auth_message_provider->set_message(
        launcher::lang::LangMessage::DeviceAuthMessage("https://example.test/d", "CODE")));
    auto f = frame();
    // Both windows are titled "Authorization" and stay two windows.
    ImGuiWindow* message = ImGui::FindWindowByName("Authorization###auth_message");
    ImGuiWindow* nickname = ImGui::FindWindowByName("Authorization###auth_nickname");
    ASSERT_NE(message, nullptr);
    ASSERT_NE(nickname, nullptr);
    EXPECT_NE(message, nickname);
    EXPECT_NE(find(f, "Cancel", Kind::Button), nullptr);
    EXPECT_NE(find(f, "nickname", Kind::TextField), nullptr);

    config.auth_profiles["A"] = {"offline", "Alex"};
    // With the last seen account equal to the chosen one, the regular check finds no change. A
    // validation that starts now must therefore come from Cancel.
    auth->last_auth_profile = AuthProfile{"offline", "Alex"};  // seen before the sign-in began
    // Kept for comparison. Cancel has to put a new provider in place, which leaves the posted
    // message and the nickname request behind with the old one.
    const auto abandoned = auth->auth_message_provider;
    click("Cancel", "Authorization");
    f = frame();
    EXPECT_NE(auth->auth_message_provider, abandoned);
    // The chosen account, stored but not online, is validated at once.
    EXPECT_TRUE(auth->auth_task);
    f = frame();
    EXPECT_EQ(find(f, "Authorization", Kind::Window), nullptr);
    ASSERT_TRUE(frames_until([&] { return auth->auth_status == AuthStatus::Online; }));
    // Alex alone is stored, so the cancelled sign-in left no account behind.
    EXPECT_EQ(auth->auth_storage.get_id_nicknames("offline"), (std::vector<std::string>{"Alex"}));
}

TEST_F(AccountPanel, ClosingTheNicknameWindowAbandonsTheSignIn) {
    start();
    start_offline_sign_in();
    frame();
    // The close button, as a click on it reports.
    auth->intents.abandon = true;
    auth->apply_intents(ctx(), required);
    EXPECT_FALSE(auth->auth_task);
    auto f = frame();
    EXPECT_EQ(find(f, "Authorization", Kind::Window), nullptr);
    // A sign-in given up before its nickname was confirmed stores nothing.
    EXPECT_TRUE(auth->auth_storage.get_all_entries().empty());
    EXPECT_EQ(auth->auth_status, AuthStatus::Authorizing);
}

TEST_F(AccountPanel, MinusRemovesTheAccountAndAGoneAccountIsCleared) {
    store_earlier({{OFFLINE, "Alex"}, {OFFLINE, "Bob"}});
    config.auth_profiles["A"] = {"offline", "Alex"};
    // A chosen account that isn't in the store, as it would be after its removal elsewhere.
    config.auth_profiles["B"] = {"offline", "Gone"};
    start();
    ASSERT_TRUE(frames_until([&] { return auth->auth_status == AuthStatus::Online; }));
    click("-");
    frame();
    auto f = frame();
    // Bob is still stored, yet A is left without an account: with no required backend, nothing is
    // chosen on the player's behalf.
    EXPECT_EQ(chosen(), std::nullopt);
    EXPECT_FALSE(auth->auth_storage.get_by_id("offline", "Alex"));
    // The hash is the same as for the offline Steve in the list test, since it depends on the
    // backend and not on the account.
    EXPECT_EQ(texts(*combo(f, "select_account")),
              (std::vector<std::string>{"Bob (Offline #9445)"}));

    // B's account is not in the store: cleared on the switch, amber placeholder.
    config.selected_instance_name = "B";
    frame();
    f = frame();
    EXPECT_EQ(chosen(), std::nullopt);
    EXPECT_EQ(combo(f, "select_account")->value, "Select account");
    EXPECT_EQ(combo(f, "select_account")->colour, colours::WARNING);
}

TEST_F(AccountPanel, NoClientSecretReachesALogLineOrTheRow) {
    // Captures begin before the first load, so that messages from loading are looked at as well.
    std::vector<std::unique_ptr<net_test::LogCapture>> captures;
    for (const char* target :
         {"launcher::auth::auth_storage", "shared::version::extra_version_metadata",
          "launcher::app::auth_state"})
        captures.push_back(std::make_unique<net_test::LogCapture>(target));
    const AuthBackend ely{evm::ElyByAuthBackend{"client", "SECRET-ely"}};
    auto store = std::make_shared<test_support::MemoryCredentialStore>();
    {
        auto s = launcher::auth::AuthStorage::load(config, store);
        ASSERT_TRUE(s);
        // Failing writes and removes make the storage report errors, the moments when details of
        // an account are most likely to end up in a log line.
        store->fail_writes = true;
        store->fail_removes = true;
        s->insert(config, ely, login("Ely"));
        s->delete_by_id(config, ely.get_id(), "Ely");
        store->fail_writes = false;
        // Stored once more with writes working, so that the later load has an account for the row
        // to show.
        s->insert(config, ely, login("Ely"));
    }
    store->fail_reads = true;
    // Unreadable credentials don't make the load itself fail; it still returns a storage.
    ASSERT_TRUE(launcher::auth::AuthStorage::load(config, store));
    store->fail_reads = false;
    (void)AuthBackend::from_id("elybyish_SECRET-unknown");
    auto loaded = launcher::auth::AuthStorage::load(config, store);
    ASSERT_TRUE(loaded);
    start();
    // Replaces the storage that start() made, so that the row is drawn from the account whose
    // secret is searched for.
    auth->auth_storage = std::move(*loaded);
    auto f = frame();
    // Without this count an empty list would pass the search below without having shown anything.
    ASSERT_EQ(texts(*combo(f, "select_account")).size(), 1u);
    for (const Recorded& w : f) {
        EXPECT_EQ(w.label.find("SECRET"), std::string::npos) << w.label;
        for (const auto& item : w.items) EXPECT_EQ(item.text.find("SECRET"), std::string::npos);
    }
    std::size_t records = 0;
    for (const auto& capture : captures)
        for (const auto& r : capture->records()) {
            ++records;
            EXPECT_EQ(r.text.find("SECRET"), std::string::npos) << r.text;
        }
    // Makes sure that the failures above really were logged; with no records the search would
    // prove nothing.
    EXPECT_GT(records, 3u);
}

TEST(AccountQrCode, ImageSizeModulesAndPng) {
    // 21 modules (version 1) at level M: (21 + 8) × 8 pixels.
    auto small = launcher::app::qr_code::render("HELLO");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size, 232);
    // The quiet zone is light; the finder pattern's corner is dark.
    EXPECT_EQ(small->pixels[0], 255);
    // The light border is 4 modules wide, 4 × 8 = 32 pixels, so row 32 and column 32 hold the
    // first pixel of the code itself.
    EXPECT_EQ(small->pixels[static_cast<std::size_t>(32) * 232 + 32], 0);
    const std::string png = launcher::app::qr_code::encode_png(*small);
    int w = 0, hgt = 0, channels = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                      static_cast<int>(png.size()), &w, &hgt, &channels));
    EXPECT_EQ(w, 232);
    EXPECT_EQ(hgt, 232);
    // One channel: the PNG is plain grey.
    EXPECT_EQ(channels, 1);
    // 15 bytes do not fit version 1 at M (14 do), so the level was not raised or lowered.
    EXPECT_EQ(launcher::app::qr_code::render("https://a.b/cde")->size, (25 + 8) * 8);
    // This link has exactly 14 bytes and stays at 29 × 8 = 232 pixels. One byte more needs 25
    // modules, which gives 33 × 8 = 264.
    EXPECT_EQ(launcher::app::qr_code::render("https://a.b/cd")->size, 232);
    EXPECT_FALSE(launcher::app::qr_code::render(std::string(3000, 'x')));
    // Fewer pixels per module: the same modules, each a whole square.
    auto three = launcher::app::qr_code::render("HELLO", 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->size, 29 * 3);
    // Pixel x of the large image lies in module x / 8, whose square in the small image starts at x
    // / 8 * 3. For x = 35 that is module 4 and column 12. The divisions must be whole ones and
    // come first.
    for (int y = 0; y < small->size; ++y)
        for (int x = 0; x < small->size; ++x)
            ASSERT_EQ(small->pixels[static_cast<std::size_t>(y) * 232 + x],
                      three->pixels[static_cast<std::size_t>(y / 8 * 3) * 87 + x / 8 * 3]);
    // Zero pixels per module gives no image instead of an empty one, so what module_pixels_for
    // returns for too small a room can be told apart here.
    EXPECT_FALSE(launcher::app::qr_code::render("HELLO", 0));
    // Pixels per module for a room: the most whole ones, never more than 8, and none
    // below 3, too fine to be scanned.
    struct Fit {
        int side;
        float room;
        int pixels;
    };
    // The quotient is rounded down and then limited. 1000 / 29 is 34, cut to 8, and 300 / 69 gives
    // 4. For 69 modules, 275.9 falls just short of 4 and gives 3, 207 is exactly 3, and 206.9
    // leaves 2, which becomes 0. A negative room gives 0 as well.
    for (const Fit& c :
         {Fit{29, 1000, 8}, Fit{69, 300, 4}, Fit{69, 275.9f, 3}, Fit{69, 207, 3},
          Fit{69, 206.9f, 0}, Fit{185, 555, 3}, Fit{185, 554, 0}, Fit{185, 185, 0}, Fit{29, -5, 0}})
        EXPECT_EQ(launcher::app::qr_code::module_pixels_for(c.side, c.room), c.pixels)
            << c.side << " " << c.room;
}

}  // namespace
