// Page messages: how marker URLs read, and what the views' messages may do.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::Rig;

// Answers an https URL on the marker host. The argument starts with its slash and goes in
// unencoded, so a test that needs escapes writes them itself, as in `n%31`.
std::string m(std::string_view path_and_query) { return fmt::format("https://{}{}", kMarkerHost, path_and_query); }

// The fixture plants this nonce in the live view, so a marker carrying it passes as that page's
// own. Runs of another letter stand for nonces that do not match.
const std::string kNonce(32, 'a');

// Each row pins one reading rule. A repeated field takes its last value, `n%31` decodes to `n1`,
// and `+` reads as a space. The nonce passes at 64 bytes and fails at 0 and 65. A modifier flag
// other than 0 or 1, as in `ctrl=2`, spoils the whole key, while an odd `released=yes` merely
// reads as false. A trace may leave out `v`, but its kind must be known: `log` is not.
TEST(PageMessages, MarkerUrlsAreClassifiedByHostPathAndFields) {
  // Starts with `&`, so it can only follow a query that already has a field.
  const std::string n = "&nonce=" + kNonce;
  struct Case {
    std::string url;
    PageMarker want;
  };
  const std::vector<Case> cases = {
      {"https://example.com/__browser_paint?nonce=x", marker::NotMarker{}},
      {"about:blank", marker::NotMarker{}},
      {m("/__browser_paint?nonce=" + kNonce), marker::Paint{kNonce}},
      {fmt::format("http://{}/__browser_gesture?nonce=n1", kMarkerHost), marker::Gesture{"n1"}},
      {m("/__browser_passkey?nonce=n1&nonce=n2"), marker::Passkey{"n2"}},
      {m("/__browser_takeover?x=1&nonce=n%31"), marker::Takeover{"n1"}},
      {m("/__browser_paint?nonce="), marker::Malformed{}},
      {m("/__browser_paint?nonce=" + std::string(65, 'a')), marker::Malformed{}},
      {m("/__browser_paint?nonce=" + std::string(64, 'a')), marker::Paint{std::string(64, 'a')}},
      {m("/__browser_other?nonce=n1"), marker::Malformed{}},
      {m("/?nonce=n1"), marker::Malformed{}},
      {m("/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=1" + n),
       marker::Key{KeyMarker{"p", "KeyP", kNonce, false, true, false, false, true, false}}},
      {m("/__browser_key?key=Control&code=ControlLeft&ctrl=0&meta=0&shift=0&alt=0&editable=0&released=1" + n),
       marker::Key{KeyMarker{"Control", "ControlLeft", kNonce, false, false, false, false, false, true}}},
      {m("/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=0&released=yes" + n),
       marker::Key{KeyMarker{"p", "KeyP", kNonce, false, true, false, false, false, false}}},
      {m("/__browser_key?key=p&code=KeyP&ctrl=2&meta=1&shift=0&alt=0&editable=0" + n), marker::Malformed{}},
      {m("/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0" + n), marker::Malformed{}},
      {m("/__browser_key?key=&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=0" + n), marker::Malformed{}},
      {m("/__browser_key?key=+&code=Space&ctrl=0&meta=0&shift=0&alt=0&editable=0" + n),
       marker::Key{KeyMarker{" ", "Space", kNonce, false, false, false, false, false, false}}},
      {m("/__browser_trace?k=net&v=a%20b" + n), marker::Trace{"net", "a b", kNonce}},
      {m("/__browser_trace?k=err" + n), marker::Trace{"err", "", kNonce}},
      {m("/__browser_trace?k=log&v=x" + n), marker::Malformed{}},
      {m("/__browser_trace?k=err&v=x"), marker::Malformed{}},
  };
  // The URL is printed on failure because the loop gives each row the same source line.
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.url), c.want) << c.url;
}

// The order of the cleaning steps matters as much as the steps themselves: several inputs here
// would come out differently if masking, dropping, cutting or trimming changed places.
TEST(PageMessages, TraceDetailsLoseTheirUrlsControlsAndQuestionMarks) {
  EXPECT_EQ(clean_trace_detail("failed https://x.example/a?b=1 then more?"), "failed <url> then more");
  EXPECT_EQ(clean_trace_detail("see \"http://a.example/p\" and 'https://b.example'x"), "see \"<url>\" and '<url>'x");
  // The literal is split after `\x01` because a hex escape would otherwise take the `c` as one
  // more digit. The bytes C2 85 are one control character, U+0085, whose space is then trimmed
  // from the end.
  EXPECT_EQ(clean_trace_detail("a\tb\x01" "c\xc2\x85"), "a b c") << "controls become spaces, then trimmed";
  // The bytes E3 80 80 are U+3000, the ideographic space. It ends the URL but is kept as it is,
  // since it is no control character.
  EXPECT_EQ(clean_trace_detail("x https://a.example/\xe3\x80\x80tail"), "x <url>\xe3\x80\x80tail")
      << "the URL ends at Unicode white space";
  EXPECT_EQ(clean_trace_detail(std::string(300, 'y')), std::string(200, 'y'));
  // Of 300 characters the 50 question marks go first, leaving 250 to cut to 200. Counting before
  // dropping would leave only 150.
  EXPECT_EQ(clean_trace_detail(std::string(50, '?') + std::string(250, 'z')), std::string(200, 'z'))
      << "dropped characters do not count";
  // The two spaces fill places 199 and 200, so the cut removes every `r`, and trimming after the
  // cut leaves 198 characters.
  EXPECT_EQ(clean_trace_detail(std::string(198, 'q') + "  " + std::string(5, 'r')), std::string(198, 'q'));
  // a URL split by what the cleaning drops is masked all the same
  EXPECT_EQ(clean_trace_detail("at $0https:/?/x.example a.js"), "at $0<url> a.js");
  // The space parts `http` from `://`, so no URL is left to mask, unlike the dropped `?` above,
  // which joins its neighbours.
  EXPECT_EQ(clean_trace_detail("at http\x01://x.example"), "at http ://x.example") << "a control is a space";
}

TEST(PageMessages, OnlyTheApplicationsChordsAreAllowed) {
  struct Case {
    std::string code;
    bool ctrl, meta, shift, alt, want;
  };
  // Modifiers must match exactly, not just be present. KeyP takes meta with or without shift but
  // not with ctrl added; KeyT needs meta with either shift or alt, and both together are refused.
  const std::vector<Case> cases = {
      {"Escape", false, false, false, false, true}, {"Escape", false, false, true, false, false},
      {"Tab", true, false, false, false, true},     {"Tab", true, false, true, false, true},
      {"Tab", false, true, false, false, false},    {"Tab", true, false, false, true, false},
      {"KeyP", false, true, false, false, true},    {"KeyP", false, true, true, false, true},
      {"KeyP", true, true, false, false, false},    {"KeyJ", false, true, false, false, true},
      {"KeyK", false, true, true, false, false},    {"Digit0", false, true, false, false, true},
      {"ArrowUp", false, true, false, false, true}, {"ArrowDown", false, true, false, true, false},
      {"KeyB", false, true, true, false, true},     {"KeyB", false, true, false, false, false},
      {"KeyT", false, true, true, false, true},     {"KeyT", false, true, false, true, true},
      {"KeyT", false, true, true, true, false},     {"KeyT", false, true, false, false, false},
      {"KeyQ", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_chord(c.code, c.ctrl, c.meta, c.shift, c.alt), c.want)
        << c.code << " ctrl=" << c.ctrl << " meta=" << c.meta << " shift=" << c.shift << " alt=" << c.alt;
  }
  KeyMarker release{"Control", "ControlLeft", "n", false, false, false, false, false, true};
  EXPECT_TRUE(is_ctrl_release(release));
  // The same release made in an editable field no longer counts, so this one flag decides the
  // answer.
  release.editable = true;
  EXPECT_FALSE(is_ctrl_release(release));
}

// Starts each test with a1/t1 live under a known nonce and not yet committed. Tests then send
// marker URLs through the real handlers and judge the result by events, log lines and view state.
// Debug logging is on because the refusals checked here are logged at that level.
struct Messages : ::testing::Test {
  void SetUp() override {
    enginelog::set_debug_enabled(true);
    ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
    std::lock_guard lock(rig.b().state.live_mutex);
    rig.b().state.live->page_nonce = kNonce;
    // Cleared so that a later `committed` of true can only come from a paint marker.
    rig.b().state.live->committed = false;
  }
  void TearDown() override { enginelog::set_debug_enabled(false); }
  // What the view's own new-window handler does with `url`.
  void from_view(std::string_view label, const std::string& url) {
    // The label is passed freely, so a test can also speak for a tab that is not live or was never
    // opened, such as `browser-a1-t9`.
    view_handlers(rig.b(), "a1", "default").new_window(std::string(label), url, WindowFeatures{});
  }
  // Holds the live tab a1/t1 and answers its shield's nonce; the events so far are taken.
  std::string hold_live_tab() {
    {
      // Held just for the hold itself and released before the live slot's lock is taken below.
      std::lock_guard ops(rig.b().state.view_ops);
      hold_tab(rig.b(), "a1", "t1");
    }
    std::string nonce;
    {
      std::lock_guard lock(rig.b().state.live_mutex);
      // Relies on the hold having set the shield nonce; the optional is read without a check. The
      // copy outlives the lock.
      nonce = *rig.b().state.live->shield_nonce;
    }
    // Clears what the hold sent, so event checks in the tests count only what they cause.
    rig.take_events();
    return nonce;
  }
  Rig rig;
};

TEST_F(Messages, KeysOfTheLivePageAreForwardedAndOthersRefusedWithTheirReason) {
  rig.take_events();
  testing_support::LogCapture log;
  // Left without a nonce, so each use below adds the right or the wrong one.
  const std::string chord = "/__browser_key?key=P&code=KeyP&ctrl=0&meta=1&shift=1&alt=0&editable=1";
  from_view("browser-a1-t1", m(chord + "&nonce=" + kNonce));
  // The key event carries both `key` and `code`, while the log line below names the chord by its
  // code.
  EXPECT_EQ(rig.events_named("browser:key"),
            std::vector<std::string>{R"({"agentId":"a1","key":"P","code":"KeyP","ctrlKey":false,"metaKey":true,)"
                                     R"("shiftKey":true,"altKey":false,"inEditable":true,"released":false})"});
  EXPECT_EQ(log.matching("DEBUG browser.key_forwarded key=cmd+shift+KeyP").size(), 1u);

  // The release carries no modifier at all, so it passes as the end of a ctrl chord and not as a
  // chord, and it has a log line of its own.
  from_view("browser-a1-t1",
            m("/__browser_key?key=Control&code=ControlLeft&ctrl=0&meta=0&shift=0&alt=0&editable=0&released=1&nonce=" +
              kNonce));
  EXPECT_EQ(log.matching("DEBUG browser.key_released").size(), 1u);
  // Takes the two accepted keys' events, so the final check sees only what the refused ones sent.
  rig.take_events();

  struct Refused {
    std::string label;
    std::string url;
    std::string reason;
  };
  // Each row breaks one condition and leaves the others good, so the logged reason shows which
  // check failed. An unknown marker path is also logged as a refused key.
  const std::vector<Refused> refused = {
      // the nonce of an earlier view of the tab
      {"browser-a1-t1", m(chord + "&nonce=" + std::string(32, 'b')), "badKeyNonce"},
      {"browser-a1-t2", m(chord + "&nonce=" + kNonce), "notLiveWebview"},
      {"browser-a1-t1", m("/__browser_key?key=P&code=KeyP&ctrl=2&meta=1&shift=1&alt=0&editable=1&nonce=" + kNonce),
       "malformedMarker"},
      {"browser-a1-t1", m("/__browser_key?key=T&code=KeyT&ctrl=0&meta=1&shift=1&alt=1&editable=0&nonce=" + kNonce),
       "keyNotAllowed"},
      {"browser-a1-t1",
       m("/__browser_key?key=Control&code=ControlLeft&ctrl=0&meta=0&shift=0&alt=0&editable=1&released=1&nonce=" +
         kNonce),
       "keyNotAllowed"},
      {"browser-a1-t1", m("/__browser_nothing"), "malformedMarker"},
  };
  for (const auto& r : refused) {
    // Emptied per row, so the count of one belongs to this URL and not to an earlier row with the
    // same reason.
    log.take();
    from_view(r.label, r.url);
    EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=" + r.reason).size(), 1u) << r.url;
  }
  EXPECT_TRUE(rig.take_events().empty());
}

TEST_F(Messages, ABackgroundViewMaySendPaintAndGesturesButNoKeysNorPasskeys) {
  // Opening t2 takes the live slot from t1, which keeps the nonce the fixture gave it.
  ASSERT_TRUE(rig.open("a1", "t2", "https://two.example/"));
  {
    std::lock_guard ops(rig.b().state.view_ops);
    hold_tab(rig.b(), "a1", "t1");  // t1 leaves the parked list for the background
  }
  ASSERT_EQ(rig.background(), "a1/t1");
  rig.take_events();
  testing_support::LogCapture log;
  from_view("browser-a1-t1", m("/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=0&nonce=" + kNonce));
  from_view("browser-a1-t1", m("/__browser_passkey?nonce=" + kNonce));
  EXPECT_TRUE(rig.take_events().empty());
  // One line for two refusals: the key is logged, the passkey request is dropped without a word.
  EXPECT_EQ(log.matching("reason=notLiveWebview").size(), 1u);
  EXPECT_TRUE(log.matching("passkey").empty());

  // Moves the clock on, so a gesture time equal to `rig.now` must have been stamped after this
  // point.
  rig.now += std::chrono::seconds(3);
  from_view("browser-a1-t1", m("/__browser_paint?nonce=" + kNonce));
  from_view("browser-a1-t1", m("/__browser_gesture?nonce=" + kNonce));
  {
    std::lock_guard lock(rig.b().state.background_mutex);
    EXPECT_TRUE(rig.b().state.background->committed);
    EXPECT_EQ(rig.b().state.background->gesture_at, rig.now);
  }
  EXPECT_EQ(log.matching("DEBUG browser.paint agent=a1 committed=true").size(), 1u);
  from_view("browser-a1-t1", m("/__browser_paint?nonce=" + std::string(32, 'c')));
  from_view("browser-a1-t9", m("/__browser_paint?nonce=" + kNonce));
  from_view("browser-a1-t9", m("/__browser_gesture?nonce=" + kNonce));
  EXPECT_EQ(log.matching("DEBUG browser.paint_refused reason=badKeyNonce").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.paint_refused reason=notLiveWebview").size(), 1u);
  // This line comes from the gesture sent for t9. A gesture that matches no view is logged as a
  // refused key with a bad nonce, whereas a paint from the same label gives `notLiveWebview`.
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=badKeyNonce").size(), 1u);
}

TEST_F(Messages, ThePasskeyAndTraceOfTheLivePageCountAndOthersAreDroppedSilently) {
  rig.take_events();
  testing_support::LogCapture log;
  from_view("browser-a1-t1", m("/__browser_passkey?nonce=" + std::string(32, 'b')));
  from_view("browser-a1-t1", m("/__browser_trace?k=err&v=x&nonce=" + std::string(32, 'b')));
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(log.lines().empty());
  from_view("browser-a1-t1", m("/__browser_passkey?nonce=" + kNonce));
  from_view("browser-a1-t1", m("/__browser_trace?k=net&v=" + std::string("GET%20https%3A%2F%2Fx.example%2F%3Fq%20ok") +
                               "&nonce=" + kNonce));
  EXPECT_EQ(rig.events_named("browser:passkey"), std::vector<std::string>{R"({"agentId":"a1","tabId":"t1"})"});
  EXPECT_EQ(log.matching("INFO browser.passkey_refused agent=a1").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.trace kind=net detail=GET <url> ok").size(), 1u);
}

TEST_F(Messages, AShieldPassesItsKeysWithItsOwnNonceOnly) {
  const std::string nonce = hold_live_tab();
  testing_support::LogCapture log;
  const std::string key = "/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=0&nonce=";
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1", m(key + nonce));
  EXPECT_EQ(rig.events_named("browser:key").size(), 1u);
  // A held tab has two nonces, and the page's own does not open the shield's path.
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1", m(key + kNonce));  // the page's nonce
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1", m("/__browser_paint?nonce=" + nonce));
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1", "https://example.com/");
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1", m("/__browser_bad"));
  EXPECT_EQ(rig.events_named("browser:key").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=badKeyNonce").size(), 1u);
  // A good nonce does not help here: from a shield, a paint is refused just like a broken marker.
  EXPECT_EQ(log.matching("DEBUG browser.key_refused agent=a1 tab=t1 reason=shieldMarker").size(), 2u);
  // a shield of a tab that is no longer held
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    // With the optional empty, even the nonce accepted above matches nothing.
    rig.b().state.live->shield_nonce.reset();
  }
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1", m(key + nonce));
  // The count is cumulative: one from the page's nonce earlier, one from this request.
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=badKeyNonce").size(), 2u);
  EXPECT_EQ(rig.events_named("browser:key").size(), 1u);
}

TEST_F(Messages, AShieldKeyIsRefusedOnceItsTabIsNotLiveAndForAChordThatIsNotAllowed) {
  const std::string nonce = hold_live_tab();
  testing_support::LogCapture log;
  // a plain letter is the page's own, not the application's
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1",
                    m("/__browser_key?key=a&code=KeyA&ctrl=0&meta=0&shift=0&alt=0&editable=0&nonce=" + nonce));
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=keyNotAllowed").size(), 1u);
  // the live view moved to another tab: the old tab's shield speaks for nothing
  ASSERT_TRUE(rig.open("a1", "t2", "https://example.com/two"));
  on_shield_request(rig.b(), "browser-shield-a1-t1", "a1", "t1",
                    m("/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=0&nonce=" + nonce));
  // The nonce is still the one the shield was given, yet the reason is the label, so the live
  // check comes before the nonce check.
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=notLiveWebview").size(), 1u);
  EXPECT_TRUE(rig.events_named("browser:key").empty());
}

}  // namespace
}  // namespace browser
