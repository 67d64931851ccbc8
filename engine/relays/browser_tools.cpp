/*
 * Describes the browser tools as data and turns them into the JSON that `tools/list` serves.
 * tool_list() gives each tool a text, its inputs, the names of the required ones and a set of
 * hints; make_tool() expands these into a ToolSpec, with object_schema() wrapping the inputs.
 * tools_list_json() then renders each spec through ToolSpec::json(). is_known_tool() does not
 * build that list but searches kNames, so adding, renaming or dropping a tool means changing both
 * places. Nothing here is mutable shared state.
 */
#include "engine/relays/browser_tools.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace browser_tools {
namespace {

// One input of a tool's schema: its JSON type, then either a fixed set of
// values or the type of its array items.
struct Input {
  std::string_view name;
  std::string_view type;
  std::vector<std::string_view> values = {};  // "enum", when not empty
  // To set this without an enum, pass {} for `values`: {"modifiers", "array", {}, "string"}
  // becomes "modifiers":{"type":"array","items":{"type":"string"}}.
  std::string_view items = {};                // "items": {"type": ...}, when not empty
};

// The constants below fill these fields by position with bare bools, so reordering the fields
// would change what each constant means without a compile error.
struct Hints {
  bool read_only;
  bool destructive;
  bool idempotent;
  bool open_world;
};

// The reading tools stay inside the page; the acting ones reach the open world.
constexpr Hints kReading{true, false, true, false};
constexpr Hints kActing{false, false, false, true};
// Used for browser_evaluate alone: an arbitrary expression can change whatever page script can
// change, so this is the one set with `destructive` true.
constexpr Hints kEvaluating{false, true, false, true};

// The spec keeps `name` as a view, so it must be text that lives as long as the program, such as a
// literal; `text` is copied into the description. The names in `required` are not checked against
// `inputs`: a misspelt one would be served as written.
ToolSpec make_tool(std::string_view name, std::string_view text, std::initializer_list<Input> inputs,
                   std::vector<std::string_view> required, Hints hints) {
  json::Object properties;
  // The order of `inputs` matters: the expected text in the test has url, tab, newTab for
  // browser_navigate, just as tool_list() lists them.
  for (const Input& input : inputs) {
    json::Object schema;
    schema["type"] = input.type;
    // A free-form input gets no "enum" key at all; an empty enum would be a schema that no value
    // satisfies.
    if (!input.values.empty()) {
      json::Array values;
      for (std::string_view v : input.values) values.emplace_back(v);
      schema["enum"] = std::move(values);
    }
    if (!input.items.empty()) {
      json::Object items;
      items["type"] = input.items;
      schema["items"] = std::move(items);
    }
    properties[input.name] = std::move(schema);
  }
  ToolSpec spec;
  spec.name = name;
  spec.description = std::string(text) + " " + std::string(kUntrustedNotice);
  spec.input_schema = object_schema(std::move(properties), required);
  spec.read_only = hints.read_only;
  spec.destructive = hints.destructive;
  spec.idempotent = hints.idempotent;
  spec.open_world = hints.open_world;
  return spec;
}

// Has to hold the same names as tool_list(). The size is written out: a sixteenth name does not
// compile until it is raised, while a name removed without lowering it leaves an empty view at the
// end, and is_known_tool("") would then be true.
constexpr std::array<std::string_view, 15> kNames = {
    "browser_tabs",     "browser_navigate", "browser_read",      "browser_find",     "browser_click",
    "browser_type",     "browser_press_key", "browser_scroll",   "browser_wait_for", "browser_form_fill",
    "browser_evaluate", "browser_screenshot", "browser_console", "browser_network",  "browser_release"};

}  // namespace

json::Object object_schema(json::Object properties, const std::vector<std::string_view>& required) {
  json::Object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Written even when nothing is required, so such a tool serves "required":[] rather than lacking
  // the key.
  json::Array names;
  for (std::string_view name : required) names.emplace_back(name);
  schema["required"] = std::move(names);
  return schema;
}

json::Object ToolSpec::json() const {
  json::Object entry;
  entry["name"] = name;
  entry["description"] = description;
  entry["inputSchema"] = input_schema;
  json::Object annotations;
  annotations["readOnlyHint"] = read_only;
  annotations["destructiveHint"] = destructive;
  annotations["idempotentHint"] = idempotent;
  annotations["openWorldHint"] = open_world;
  entry["annotations"] = std::move(annotations);
  return entry;
}

std::vector<ToolSpec> tool_list() {
  // Every tool takes this input and none requires it, so a call may leave it out.
  const Input tab{"tab", "string"};
  // Shared by browser_console and browser_network, which keeps the two enums the same.
  const Input since{"since", "string", {"navigation", "lastCall"}};
  std::vector<ToolSpec> tools;
  // Only saves reallocations; the list would still be right if the count differed.
  tools.reserve(kNames.size());
  tools.push_back(make_tool("browser_tabs", "List this thread's browser tabs, one per line.", {tab}, {}, kReading));
  // The one tool that lists an input of its own ahead of `tab`; moving it would change the served
  // bytes.
  tools.push_back(make_tool("browser_navigate",
                            "Open a URL in a tab (default: the current tab) and wait for it to load. Prefer "
                            "navigating an existing tab; each new tab costs a browser process for the app's lifetime.",
                            {{"url", "string"}, tab, {"newTab", "boolean"}}, {"url"}, kActing));
  tools.push_back(make_tool("browser_read", "Read the page as an accessibility-style tree with stable numeric refs.",
                            {tab,
                             {"mode", "string", {"interactive", "full", "selector"}},
                             {"selector", "string"},
                             {"cursor", "number"}},
                            {}, kReading));
  tools.push_back(make_tool("browser_find", "Find elements by accessible name, text, or `css:` selector.",
                            {tab, {"query", "string"}}, {"query"}, kReading));
  tools.push_back(
      make_tool("browser_click", "Click the element with this ref.", {tab, {"ref", "number"}}, {"ref"}, kActing));
  tools.push_back(make_tool("browser_type", "Type text into the editable element with this ref.",
                            {tab, {"ref", "number"}, {"text", "string"}, {"submit", "boolean"}}, {"ref", "text"},
                            kActing));
  tools.push_back(make_tool(
      "browser_press_key",
      "Press a key on the focused element, optionally with modifiers. Supported keys: Backspace and Delete (delete "
      "the selection or one character in a text field), Tab and Shift+Tab (move focus in tab order, wrapping), "
      "ArrowLeft and ArrowRight (move the caret in a text field), Enter (submits the focused input's form), Escape, "
      "and a single character (typed into a text field; with Ctrl, Meta or Alt it is delivered to the page as a "
      "shortcut only). Any other key or modifier combination returns `unsupported key: <key>` unless the page "
      "handles it by cancelling the keydown.",
      {tab, {"key", "string"}, {"modifiers", "array", {}, "string"}}, {"key"}, kActing));
  tools.push_back(make_tool("browser_scroll", "Scroll the page or scroll a ref into view.",
                            {tab, {"direction", "string", {"up", "down"}}, {"amount", "number"}, {"ref", "number"}},
                            {}, kActing));
  // With nothing in the required list, the schema also admits a call that names no text, selector
  // or load.
  tools.push_back(make_tool("browser_wait_for", "Wait for text, a selector, or load, up to `timeoutMs`.",
                            {tab,
                             {"text", "string"},
                             {"selector", "string"},
                             {"load", "string", {"loaded"}},
                             {"timeoutMs", "number"}},
                            {}, kReading));
  // The schema says only that each item is an object; it does not describe the members of that
  // object.
  tools.push_back(make_tool("browser_form_fill", "Fill several form fields in one call.",
                            {tab, {"fields", "array", {}, "object"}}, {"fields"}, kActing));
  tools.push_back(make_tool("browser_evaluate", "Evaluate a JavaScript expression in the page and return its value.",
                            {tab, {"expression", "string"}}, {"expression"}, kEvaluating));
  tools.push_back(make_tool("browser_screenshot", "Capture the tab's page as a PNG image.",
                            {tab, {"maxWidth", "number"}}, {}, kReading));
  tools.push_back(make_tool("browser_console", "Read the page's console messages and page errors.",
                            {tab, {"level", "string", {"log", "info", "warn", "error"}}, {"pattern", "string"}, since},
                            {}, kReading));
  tools.push_back(make_tool(
      "browser_network", "Read the page's network requests.",
      {tab, {"status", "string", {"2xx", "3xx", "4xx", "5xx", "failed"}}, {"hostPattern", "string"}, since}, {},
      kReading));
  tools.push_back(make_tool("browser_release", "Hand a tab back to the human mid-turn, with an optional message.",
                            {tab, {"message", "string"}}, {}, kActing));
  return tools;
}

json::Object tools_list_json() {
  json::Array entries;
  // The loop keeps the temporary vector alive until it ends, so `tool` stays valid throughout.
  for (const ToolSpec& tool : tool_list()) entries.emplace_back(tool.json());
  json::Object result;
  result["tools"] = std::move(entries);
  return result;
}

// A linear scan over fifteen views, without building the list or allocating.
bool is_known_tool(std::string_view name) { return std::find(kNames.begin(), kNames.end(), name) != kNames.end(); }

}  // namespace browser_tools
