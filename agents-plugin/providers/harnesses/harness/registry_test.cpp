// The harness lookups, the effort and mode checks, the constant slots of the
// three harnesses (tables, defaults, engine feature needs, install facts),
// and the house rules text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"

namespace harness_registry_test {

namespace {

using harness::Harness;
using workspace::AgentKind;

// Pins the observable answers of the three harnesses: lookups by name and kind, replacement of
// unlisted efforts and modes, the row tables, the constant slots and the complete house rules
// text. Most tests walk a table of cases and print the harness or case name on a mismatch, so one
// run can report several failures. The short accessors here name the shared instances, and lookups
// are checked by address against them. Expected values are written out by hand instead of being
// read from the code under test, so a change to a table or to the wording has to be repeated here.
// One test runs in a child process because it looks at what happens during exit.
const Harness& claude() { return harness::claude::instance(); }
const Harness& codex() { return harness::codex::instance(); }
const Harness& muse() { return harness::muse::instance(); }

TEST(HarnessRegistry, ForNameAndForKind) {
  struct Case {
    std::string_view name;
    const Harness* want;
  };
  // The null cases cover different case, a leading space, the empty name and names no harness has,
  // which shows that the lookup neither trims nor folds case.
  const Case cases[] = {{"claude", &claude()}, {"codex", &codex()}, {"muse", &muse()}, {"Claude", nullptr},
                        {"CODEX", nullptr},    {" muse", nullptr},  {"", nullptr},     {"unknown", nullptr},
                        {"gemini", nullptr}};
  for (const Case& c : cases) EXPECT_EQ(harness::for_name(c.name), c.want) << "'" << c.name << "'";

  // Compares addresses, since equal-looking copies would not prove that the shared instance came
  // back.
  EXPECT_EQ(&harness::for_kind(AgentKind::claude), &claude());
  EXPECT_EQ(&harness::for_kind(AgentKind::muse), &muse());
  EXPECT_EQ(&harness::for_kind(AgentKind::codex), &codex());
  // The kind unknown resolves to Claude, whereas the name "unknown" in the table above finds
  // nothing.
  EXPECT_EQ(&harness::for_kind(AgentKind::unknown), &claude());
  // Each harness answers its own kind, and the support matrix keys a kind by
  // the harness's name.
  for (const Harness* h : {&claude(), &codex(), &muse()}) {
    // Round trip over kind and name: a harness that reported another's kind or name would come
    // back as a different pointer.
    EXPECT_EQ(&harness::for_kind(h->kind()), h) << h->name();
    EXPECT_EQ(harness::matrix::harness_key(h->kind()), h->name());
    EXPECT_EQ(harness::for_name(h->name()), h);
  }
}

TEST(HarnessRegistry, EffortAndModeChecks) {
  struct Listed {
    const Harness* h;
    std::string_view effort;
    bool listed;
  };
  // "ultra" and "minimal" are each listed by a single harness, so these rows fail if the check
  // reads the wrong table. "default" holds for all three without being a row, and "High" shows
  // that case counts.
  const Listed listed[] = {
      {&codex(), "ultra", true},   {&claude(), "ultra", false}, {&muse(), "ultra", false},
      {&muse(), "minimal", true},  {&claude(), "minimal", false}, {&codex(), "minimal", false},
      {&claude(), "default", true}, {&codex(), "default", true}, {&muse(), "default", true},
      {&claude(), "xhigh", true},  {&claude(), "High", false},  {&claude(), "", false},
      {&claude(), "unknown", false}};
  for (const Listed& c : listed) EXPECT_EQ(harness::effort_is_listed(*c.h, c.effort), c.listed) << c.h->name() << " " << c.effort;

  struct Pick {
    const Harness* h;
    std::string_view model, effort, want;
  };
  // An effort the harness lists comes back as it is; anything else, "default" included, turns into
  // the model's own default. That default varies within one harness: for codex an unlisted "turbo"
  // on luna gives "max", while "default" on sol gives "high".
  const Pick efforts[] = {
      {&claude(), "opus", "xhigh", "xhigh"},   {&claude(), "opus", "default", "medium"},
      {&claude(), "fable", "ultra", "high"},   {&codex(), "luna", "turbo", "max"},
      {&codex(), "sol", "ultra", "ultra"},     {&codex(), "sol", "default", "high"},
      {&muse(), "muse-wonder-1.0", "", "high"}, {&muse(), "muse-spark-1.3", "minimal", "minimal"},
      {&muse(), "muse-spark-1.3", "ultra", "max"}};
  for (const Pick& c : efforts)
    EXPECT_EQ(harness::listed_effort_or_default(*c.h, c.model, c.effort), c.want) << c.h->name() << " " << c.effort;

  struct Mode {
    const Harness* h;
    std::string_view mode, want;
  };
  // "plan" is listed by none of the three, so it brings out each fallback. "auto" is kept for muse
  // but becomes "ask" for codex, which has no such row.
  const Mode modes[] = {
      {&claude(), "plan", "auto"},     {&codex(), "plan", "ask"},        {&muse(), "plan", "askMe"},
      {&claude(), "acceptEdits", "acceptEdits"}, {&claude(), "bypassPermissions", "bypassPermissions"},
      {&codex(), "autonomous", "autonomous"},   {&codex(), "auto", "ask"}, {&muse(), "auto", "auto"},
      {&muse(), "", "askMe"},          {&claude(), "Auto", "auto"}};
  for (const Mode& c : modes) {
    EXPECT_EQ(harness::listed_mode_or_fallback(*c.h, c.mode), c.want) << c.h->name() << " " << c.mode;
    // A listed mode comes back unchanged and an unlisted one is replaced by a different id, so the
    // mode equals the wanted value exactly when it is listed. A new case must keep to this: "Auto"
    // becomes "auto", which differs in case and therefore counts as unlisted.
    EXPECT_EQ(harness::is_listed_mode(*c.h, c.mode), c.mode == c.want) << c.h->name() << " " << c.mode;
  }
}

TEST(HarnessRegistry, EffortForModelFromTheDefaults) {
  workspace::AgentDefaults defaults;
  // Efforts are stored by model name without the harness, so a stored value can be one that the
  // asked harness does not list.
  defaults.default_efforts = {{"sol", "xhigh"}, {"opus", "minimal"}, {"muse-spark-1.3", "ultra"},
                              {"luna", "default"}, {"terra", "ultra"}};
  struct Case {
    std::string_view harness, model, want;
  };
  // The luna row passes through the special case for "default", not through the codex table. The
  // terra row shows that "ultra" is kept for codex, though the same value is dropped for muse.
  const Case cases[] = {
      {"codex", "sol", "xhigh"},            // a listed effort is taken
      {"claude", "opus", "default"},        // "minimal" is no Claude row
      {"muse", "muse-spark-1.3", "default"},  // nor is "ultra" a Muse row
      {"codex", "luna", "default"},
      {"codex", "terra", "ultra"},
      {"gemini", "opus", "minimal"},  // an unknown harness gets the defaults' answer unchanged
  };
  for (const Case& c : cases)
    EXPECT_EQ(harness::effort_for_model(c.harness, c.model, defaults), c.want) << c.harness << " " << c.model;
}

// The auto parameter makes this a template, so one helper serves the model, effort and mode
// tables; a row type needs just an id that converts to a string_view. The views do not own their
// text, so the ids must outlive the result.
std::vector<std::string_view> ids(const auto& rows) {
  std::vector<std::string_view> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Vectors compare element by element, so a moved, added or dropped row fails here even when the
// set of ids is otherwise the same.
TEST(HarnessSlots, TablesInOfferOrder) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(ids(claude().models()), (V{"fable", "opus", "sonnet"}));
  EXPECT_EQ(ids(codex().models()), (V{"sol", "luna", "astra", "terra"}));
  EXPECT_EQ(ids(muse().models()), (V{"muse-spark-1.3", "muse-wonder-1.0", "muse-wonder-full-1.0"}));
  EXPECT_EQ(ids(claude().efforts()), (V{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(ids(codex().efforts()), (V{"low", "medium", "high", "xhigh", "max", "ultra"}));
  EXPECT_EQ(ids(muse().efforts()), (V{"minimal", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(ids(claude().permission_modes()), (V{"auto", "default", "acceptEdits", "bypassPermissions"}));
  EXPECT_EQ(ids(codex().permission_modes()), (V{"ask", "autoReview", "fullAccess", "autonomous"}));
  EXPECT_EQ(ids(muse().permission_modes()), (V{"readOnly", "askMe", "auto", "unrestricted"}));

  // Rows whose other fields the web interface relies on.
  const auto& wonder_full = muse().models()[2];
  // The index relies on the order checked above. EXPECT_EQ lets the test go on after a mismatch,
  // so when a table is shortened these indexed lookups have to be changed with it.
  EXPECT_EQ(wonder_full.label, "Muse Wonder 1.0");
  EXPECT_EQ(wonder_full.tag, std::optional<std::string_view>("Full"));
  // The neighbouring row has no tag at all, which is distinct from a tag with empty text.
  EXPECT_FALSE(muse().models()[1].tag.has_value());
  const auto& bypass = claude().permission_modes()[3];
  // Compares the whole row, so a change in any field that its equality covers shows up. The
  // initializer is positional: reordering the fields of ModeRow means reordering these values.
  EXPECT_EQ(bypass, (harness::ModeRow{std::nullopt, std::nullopt, "bypassPermissions", "Bypass permissions", "",
                                      true, true, true}));
  EXPECT_EQ(claude().permission_modes()[0].badge, std::optional<std::string_view>("Default"));
  // Descriptions belong to the harness and not to the effort id: "low" reads differently for
  // claude and codex.
  EXPECT_EQ(claude().efforts()[0].description, "Fastest, least thorough");
  EXPECT_EQ(codex().efforts()[0].description, "Fast");
  EXPECT_EQ(codex().efforts()[4].description, "Slower, exhaustive");
  EXPECT_EQ(muse().efforts()[0].description, "Fastest, least thorough");
  // Exactly one mode is a start flag; the caution flags mark the modes
  // without sandbox or prompts.
  struct Flags {
    // The three lists hold the ids of the rows that have the flag set, in table order.
    const Harness* h;
    std::vector<std::string_view> relaunch, caution, launch_flag;
  };
  // The flags are independent of one another: muse has "readOnly" under relaunch but not under
  // caution, and codex has "fullAccess" under caution but not under relaunch.
  const Flags flags[] = {
      {&claude(), {"bypassPermissions"}, {"bypassPermissions"}, {"bypassPermissions"}},
      {&codex(), {}, {"fullAccess"}, {}},
      {&muse(), {"readOnly", "unrestricted"}, {"unrestricted"}, {}},
  };
  for (const Flags& f : flags) {
    // Fresh lists for each harness, so ids gathered for one do not leak into the next comparison.
    std::vector<std::string_view> relaunch, caution, launch_flag;
    for (const auto& row : f.h->permission_modes()) {
      if (row.relaunch) relaunch.push_back(row.id);
      if (row.caution) caution.push_back(row.id);
      if (row.launch_flag) launch_flag.push_back(row.id);
    }
    EXPECT_EQ(relaunch, f.relaunch) << f.h->name();
    EXPECT_EQ(caution, f.caution) << f.h->name();
    EXPECT_EQ(launch_flag, f.launch_flag) << f.h->name();
  }
}

TEST(HarnessSlots, ConstantSlotsAndEngineFeatureNeeds) {
  // One row holds the full set of constants for a harness. Neighbouring fields share a type, so
  // two swapped values would still compile and show up only as failed checks below.
  struct Row {
    const Harness* h;
    AgentKind kind;
    std::string_view name, display, binary, default_model, default_mode, fallback_mode, switch_effort;
    std::optional<std::string_view> wire_kind;  // the engine feature a spawn needs
    std::string_view too_old, bare_dir, dir_env;
    bool direct_switch, checks_default, gui_only, login_gate, resume_in_argv, relay, reasserts;
  };
  // Filled by position; the seven booleans at the end follow the order of their declaration, from
  // direct_switch to reasserts.
  const Row rows[] = {
      {&claude(), AgentKind::claude, "claude", "Claude", "claude", "opus", "auto", "auto", "default", std::nullopt,
       "harnessDaemonTooOld", "bare-claude", "CLAUDE_CONFIG_DIR", true, true, false, false, true, true, true},
      {&codex(), AgentKind::codex, "codex", "Codex", "codex", "sol", "autonomous", "ask", "high", "codexAppServer",
       "harnessDaemonTooOld", "bare-codex", "CODEX_HOME", false, false, true, true, false, false, false},
      {&muse(), AgentKind::muse, "muse", "Muse", "muse", "muse-spark-1.3", "unrestricted", "askMe", "default",
       "museMsp", "museDaemonTooOld", "bare-claude", "CLAUDE_CONFIG_DIR", false, false, true, true, false, false,
       true},
  };
  for (const Row& r : rows) {
    // The checks below carry no message of their own; the trace adds the harness name to any that
    // fails in this pass of the loop.
    SCOPED_TRACE(std::string(r.name));
    const Harness& h = *r.h;
    EXPECT_EQ(h.kind(), r.kind);
    EXPECT_EQ(h.name(), r.name);
    EXPECT_EQ(h.display_name(), r.display);
    EXPECT_EQ(h.binary(), r.binary);
    EXPECT_EQ(h.default_model(), r.default_model);
    EXPECT_EQ(h.default_permission_mode(), r.default_mode);
    EXPECT_EQ(h.fallback_permission_mode(), r.fallback_mode);
    EXPECT_EQ(h.switch_effort(), r.switch_effort);
    // For claude both sides are nullopt, which means that no engine feature is needed; two empty
    // optionals compare equal.
    EXPECT_EQ(h.wire_kind(), r.wire_kind);
    EXPECT_EQ(h.daemon_too_old_code(), r.too_old);
    EXPECT_EQ(h.bare_config_dir(), r.bare_dir);
    EXPECT_EQ(h.config_dir_env(), r.dir_env);
    EXPECT_EQ(h.direct_model_switch(), r.direct_switch);
    EXPECT_EQ(h.permission_checks_default(), r.checks_default);
    EXPECT_EQ(h.gui_only(), r.gui_only);
    EXPECT_EQ(h.login_gate(), r.login_gate);
    EXPECT_EQ(h.resume_in_argv(), r.resume_in_argv);
    EXPECT_EQ(h.supports_browser_relay(), r.relay);
    EXPECT_EQ(h.reasserts_model(), r.reasserts);
    // The default model is one of the rows, and so are both default modes.
    EXPECT_TRUE(harness::is_listed_mode(h, h.default_permission_mode()));
    EXPECT_TRUE(harness::is_listed_mode(h, h.fallback_permission_mode()));
    // "default" for claude and muse passes by the special case in effort_is_listed, while "high"
    // for codex has to be a real row.
    EXPECT_TRUE(harness::effort_is_listed(h, h.switch_effort()));
    bool model_listed = false;
    // Once a match is found the flag stays true, so later rows cannot clear it.
    for (const auto& m : h.models()) model_listed = model_listed || m.id == h.default_model();
    EXPECT_TRUE(model_listed);
    // The wire the launch describes is the one the engine must announce.
    const auto wire = h.launch(harness::LaunchInput{.stream = true}).wire;
    // index() gives the position of the alternative that the wire holds, so kWireSpawnKinds must
    // list its names in the order of those alternatives. Adding or moving an alternative without
    // the table would pair a launch with the wrong name.
    const std::string_view launched = protocol::kWireSpawnKinds[wire.index()];
    // claude states no needed feature, yet its launch still has a wire, so the missing value is
    // replaced by that wire's name, "claudeStreamJson".
    EXPECT_EQ(launched, r.wire_kind.value_or("claudeStreamJson"));
  }
}

// Threads the exit does not join (a page call's job, an engine client's
// frame loop) may still ask a harness or the support matrix while the
// process ends its statics: what they are asked then is still whole. The
// check is registered before their first use, so it runs after anything
// that use registered for the exit.
TEST(HarnessRegistry, AHarnessAskedWhileTheProcessEndsIsStillWhole) {
  // The threadsafe style starts the test binary anew for the child instead of going on from a fork
  // of this process. Harnesses already used by earlier tests here are therefore not yet built in
  // the child, which the order of registration below depends on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, and the check passes only if that child exits with code 0.
  // The other codes tell where it failed: 2 before the exit began, 3 for a harness lookup during
  // exit, 4 for the support matrix during exit.
  EXPECT_EXIT(
      {
        std::atexit([] {
          for (const char* name : {"claude", "codex", "muse"}) {
            const Harness* h = harness::for_name(name);
            // Goes from name to object, through a call on that object, and back by kind, so the
            // object is really used and not merely found. _Exit ends the process at once; calling
            // std::exit again from inside an exit handler would be undefined.
            if (h == nullptr || &harness::for_kind(h->kind()) != h) std::_Exit(3);
          }
          if (!harness::matrix::is_supported(AgentKind::claude, "projectMods")) std::_Exit(4);
        });
        for (const char* name : {"claude", "codex", "muse"}) {
          // This first use has to come after the atexit call. Exit handlers and the destructors of
          // function-local statics run in reverse order of registration, so anything registered
          // from here on is run before the handler above asks its questions.
          if (harness::for_name(name) == nullptr) std::_Exit(2);
        }
        if (!harness::matrix::is_supported(AgentKind::claude, "projectMods")) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Facts about installing each program; an optional without a value means the harness has none of
// that kind, as with claude's update command.
TEST(HarnessSlots, InstallFacts) {
  const auto c = claude().install_facts();
  EXPECT_EQ(c.name, "claude");
  EXPECT_EQ(c.display_name, "Claude");
  // Checks the scheme alone for claude and codex, so the rest of the address may change without
  // touching the test; the prefix also tells the kinds of source apart.
  EXPECT_TRUE(c.release_source.starts_with("https://"));
  EXPECT_EQ(c.install_shell, "bash");
  EXPECT_FALSE(c.update_command.has_value());
  // The pair is a variable name and the value to set, compared as a whole.
  EXPECT_EQ(c.autoupdate_switch, (harness::AutoupdateSwitch{"DISABLE_AUTOUPDATER", "1"}));
  EXPECT_TRUE(c.pinned_install);
  const auto x = codex().install_facts();
  EXPECT_EQ(x.name, "codex");
  EXPECT_TRUE(x.release_source.starts_with("github:"));
  EXPECT_EQ(x.install_shell, "sh");
  EXPECT_EQ(x.update_command, std::optional<std::string_view>("codex update"));
  EXPECT_FALSE(x.autoupdate_switch.has_value());
  EXPECT_FALSE(x.pinned_install);
  const auto m = muse().install_facts();
  EXPECT_EQ(m.name, "muse");
  // For muse the source is derived from the script address, so the two have to change together.
  EXPECT_EQ(m.release_source, std::string("installer:") + std::string(m.install_script_url));
  EXPECT_EQ(m.install_shell, "bash");
  EXPECT_FALSE(m.update_command.has_value());
  EXPECT_FALSE(m.pinned_install);
  // muse is left out because its script address is expected to be empty, as the last check states.
  for (const auto& f : {c, x}) EXPECT_TRUE(f.install_script_url.starts_with("https://")) << f.name;
  EXPECT_TRUE(m.install_script_url.empty()) << "no Muse install script address is known to this build";
}

// A second copy of the section, not shared with the code under test, so an unintended edit there
// is noticed. Adjacent literals are joined by the compiler; where the lines break here does not
// matter, but each space at a break does.
constexpr std::string_view kInterruptions =
    "\n\nINTERRUPTIONS: When the user sends a message mid-task, don't abandon the current work. Decide which order "
    "costs less \u2014 pause, handle the message, then resume; or finish the step in progress and handle it right "
    "after. Mention which in plain words (e.g. \"I'll do this first, then get back to X\"); don't name or quote "
    "this rule. A constraint on one reply (\"just answer yes or no\") binds that reply, not the task.";
// Starts with the blank line that separates it from the section before, so the expected text is
// made by plain concatenation.
constexpr std::string_view kDatabase =
    "\n\nDATABASE: The shared dev database is fine for reads and for inserting your own rows. For any destructive or "
    "structural work (migrations, TRUNCATE, schema resets) create your own database first with `createdb "
    "--template app_dev app_$VANTORY_AGENT_ID` and point your app at it. Write the migration file as usual and "
    "reconcile it via your pull request; applying it to the shared database is a separate, deliberate step you do "
    "NOT perform here.";
// Closes the text in all the cases below, after the remote host section when there is one.
constexpr std::string_view kShowingFiles =
    "\n\nSHOWING FILES: Vantory itself never displays SendUserFile attachments (they reach only the user's other "
    "devices), so never tell the user to look for a file card in this thread. To show a file here, write it INSIDE "
    "your working folder and name its path in backticks (e.g. `tmp/report.html`) \u2014 a file under `/tmp` or "
    "anywhere else outside the folder draws a link that cannot open. In the chat pane an `.html` path written that "
    "way is a link that opens the page in the browser beside the thread, even when this shell runs on a remote "
    "host.";

// Compares entire strings, which also catches a section that is missing, doubled or out of order,
// and not just altered wording.
TEST(HouseRules, WholeTextOfEachVariant) {
  const std::string isolated_identity =
      "You are one of several concurrent agents in Vantory, each working in its own isolated copy-on-write clone of "
      "this project. Follow these house rules so you never collide with the other agents:\n\nIDENTITY: You are "
      "agent `ag-7` on project `pr-3` (also exposed as the $VANTORY_AGENT_ID and $VANTORY_PROJECT_ID environment "
      "variables). The files you edit live only in your clone; reconcile your work with the rest of the team "
      "through the normal git / pull-request workflow.";
  // Besides the closing sentences, the opening differs too: the part about an isolated clone is
  // absent.
  const std::string shared_identity =
      "You are one of several concurrent agents in Vantory. Follow these house rules so you never collide with the "
      "other agents:\n\nIDENTITY: You are agent `ag-7` on project `pr-3` (also exposed as the $VANTORY_AGENT_ID and "
      "$VANTORY_PROJECT_ID environment variables). You share this real project folder with the user and other "
      "agents \u2014 there is no isolation and no PR safety net; your edits are immediately live. Stay strictly "
      "within the files and scope you were asked to change; do NOT do broad unrequested sweeps (mass refactors, "
      "reformatting, renames). The human coordinates who works on what.";
  // The base port appears twice and the second port once. Both are passed as text, so the expected
  // numbers are spelled out rather than computed the way the code does it.
  auto ports = [](std::string_view a, std::string_view b) {
    return "\n\nPORTS: Whenever you start a server or bind a port, base it on " + std::string(a) +
           " (also in $VANTORY_PORT_BASE) \u2014 e.g. your dev server on " + std::string(a) +
           ", a second service on " + std::string(b) + ". Never hardcode a shared port like 3000.";
  };
  // The host label contains a space and braces, so the expected text also shows that it is
  // inserted unchanged.
  const std::string remote =
      "\n\nREMOTE HOST: This shell runs on the user's remote host `build box {1}` \u2014 their laptop, not this box, "
      "may be off or disconnected right now. Do not assume paths or tools outside what you can see here; if you "
      "start a server, it binds on this box, not the user's machine.";

  struct Case {
    const char* what;
    bool isolated;
    std::uint16_t port;
    std::optional<std::string> host;
    std::string want;
  };
  // The cases cover both values of isolated and both states of the host. At the upper end 65535 is
  // offered twice instead of wrapping to 0, and a base of 0 gets no special treatment: it yields 0
  // and 1.
  const Case cases[] = {
      {"isolated, local", true, 4100, std::nullopt,
       isolated_identity + ports("4100", "4101") + std::string(kDatabase) + std::string(kInterruptions) +
           std::string(kShowingFiles)},
      {"in place, on a host", false, 5200, "build box {1}",
       shared_identity + ports("5200", "5201") + std::string(kDatabase) + std::string(kInterruptions) + remote +
           std::string(kShowingFiles)},
      {"the second port saturates", true, 65535, std::nullopt,
       isolated_identity + ports("65535", "65535") + std::string(kDatabase) + std::string(kInterruptions) +
           std::string(kShowingFiles)},
      {"port zero", false, 0, std::nullopt,
       shared_identity + ports("0", "1") + std::string(kDatabase) + std::string(kInterruptions) +
           std::string(kShowingFiles)},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow the order in which LaunchInput declares its fields;
    // fields not named here keep their defaults.
    harness::LaunchInput in{.agent_id = "ag-7", .project_id = "pr-3", .remote_host = c.host, .port_base = c.port,
                            .isolated = c.isolated};
    const std::string got = harness::house_rules(in);
    EXPECT_EQ(got, c.want) << c.what;
    // Stated apart from the full comparison, so a failure here points straight at the section
    // being present without a host or absent with one.
    EXPECT_EQ(got.find("REMOTE HOST") != std::string::npos, c.host.has_value()) << c.what;
  }
}

// Texts from the record go in as they are: braces in an id or a host label
// are not format fields.
TEST(HouseRules, IdsWithBracesAreKept) {
  // These values would be replaced or rejected if the finished text were passed through a
  // formatter, so the test guards the choice of plain appending.
  harness::LaunchInput in{.agent_id = "{}", .project_id = "{0}", .remote_host = "{x}", .port_base = 1};
  const std::string got = harness::house_rules(in);
  // Looks for fragments instead of the whole text, as the wording around them is covered by the
  // test above.
  EXPECT_NE(got.find("agent `{}` on project `{0}`"), std::string::npos);
  EXPECT_NE(got.find("remote host `{x}`"), std::string::npos);
}

}  // namespace

}  // namespace harness_registry_test
