/*
 * Checks the readers and the writer of the tailnet seam as plain text. Node JSON is parsed, handed
 * to a reader and flattened to one line, with failures marked by "! ", so one expected string
 * covers success and error alike. Snapshots built by hand are compared with the exact JSON written
 * for them, and same_facts is asked about a base and copies of it that differ by at most one edit.
 */
#include "agents-plugin/hosts_and_terminals/tailnet/tailnet.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace tailnet {
namespace {

// A node's members that are not their defaults, in declared order; "{}" for none.
std::string show(const RawNode& n) {
  std::string out;
  const auto add = [&out](std::string part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  // Tests presence, not emptiness: an absent text adds nothing, while an empty one still shows its
  // name, so "PeerRelay":"" gives "PeerRelay=".
  const auto opt = [&add](std::string_view name, const std::optional<std::string>& v) {
    if (v) add(fmt::format("{}={}", name, *v));
  };
  opt("DNSName", n.dns_name);
  if (n.tailscale_ips) add(fmt::format("IPs=[{}]", fmt::join(*n.tailscale_ips, ",")));
  // A boolean shows only when true, so an explicit false looks like a missing member:
  // {"Expired":true,"Online":false} gives just "Expired".
  if (n.online) add("Online");
  if (n.active) add("Active");
  opt("CurAddr", n.cur_addr);
  opt("Relay", n.relay);
  opt("PeerRelay", n.peer_relay);
  opt("LastSeen", n.last_seen);
  opt("KeyExpiry", n.key_expiry);
  if (n.expired) add("Expired");
  return out.empty() ? "{}" : out;
}

// Parses `text` as one value and hands it to `read`; the shown result or "! " and the failure.
template <class Read, class Show>
std::string read_with(std::string_view text, Read read, Show show_result) {
  // Declared before the value parsed into it, so it outlives that value; the returned string owns
  // its text and needs no arena.
  json::Arena arena;
  auto value = json::read_document(text, arena);
  if (!value) return "! " + value.error().description;
  auto r = read(*value);
  return r ? show_result(*r) : "! " + r.error().description;
}

// `want` is either the shown value or "! " and the exact error text, so rewording an error message
// fails its row.
struct Case {
  std::string text;
  std::string want;
};

TEST(TailnetRead, Node) {
  // Array rows depend on the declared order of RawNode: a third element of true is Online, a tenth
  // is Expired, an eleventh is refused. Moving a field changes what they mean. In the last row the
  // outer object adds one level to 127 arrays, making 128, one past the limit, even though "Caps"
  // would otherwise be skipped.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"DNSName":"box.tail1.ts.net.","TailscaleIPs":["100.64.0.1","fd7a:115c::1"],"Online":true,"Active":true,)"
       R"("CurAddr":"192.0.2.1:41641","Relay":"fra","PeerRelay":"","LastSeen":"2024-05-01T10:00:00Z",)"
       R"("KeyExpiry":"2024-11-01T10:00:00Z","Expired":false})",
       "DNSName=box.tail1.ts.net. IPs=[100.64.0.1,fd7a:115c::1] Online Active CurAddr=192.0.2.1:41641 Relay=fra "
       "PeerRelay= LastSeen=2024-05-01T10:00:00Z KeyExpiry=2024-11-01T10:00:00Z"},
      {R"({"Expired":true,"Online":false})", "Expired"},
      // Members not in the table are skipped, whatever they hold, even twice; names are case-sensitive.
      {R"({"ID":"n1","Caps":{"a":[1,{"b":null}],"c":1.5e3},"HostName":null,"ID":2,"online":true,"dnsname":"x","Active":true})",
       "Active"},
      {R"({"DNSName":"caf\u00e9\tb"})", "DNSName=caf\xC3\xA9\tb"},
      // Optional texts and the address list take null as absent; an empty list stays a list.
      {R"({"DNSName":null,"TailscaleIPs":null,"CurAddr":null,"Relay":null,"PeerRelay":null,"LastSeen":null,"KeyExpiry":null})",
       "{}"},
      {R"({"TailscaleIPs":[]})", "IPs=[]"},
      // The positional form, short or full.
      {"[]", "{}"},
      {R"(["h.ts.net",["100.64.0.2"],true])", "DNSName=h.ts.net IPs=[100.64.0.2] Online"},
      {R"([null,null,false,false,null,null,null,null,null,true])", "Expired"},

      {R"({"Online":null})", "! invalid type: null, expected a boolean"},
      {R"({"Active":"true"})", R"(! invalid type: string "true", expected a boolean)"},
      {R"({"Expired":1})", "! invalid type: integer `1`, expected a boolean"},
      {R"({"TailscaleIPs":["100.64.0.1",null]})", "! invalid type: null, expected a string"},
      {R"({"TailscaleIPs":[1]})", "! invalid type: integer `1`, expected a string"},
      {R"({"TailscaleIPs":"100.64.0.1"})", R"(! invalid type: string "100.64.0.1", expected a sequence)"},
      {R"({"DNSName":5})", "! invalid type: integer `5`, expected a string"},
      {R"({"LastSeen":{}})", "! invalid type: map, expected a string"},
      {R"({"DNSName":"a","DNSName":"b"})", "! duplicate field `DNSName`"},
      {R"({"Online":true,"Online":true})", "! duplicate field `Online`"},
      {R"([null,null,false,false,null,null,null,null,null,false,1])",
       "! invalid length 11, expected struct RawNode with 10 elements"},
      {"null", "! invalid type: null, expected struct RawNode"},
      {R"("node")", R"(! invalid type: string "node", expected struct RawNode)"},
      {"true", "! invalid type: boolean `true`, expected struct RawNode"},
      // The text itself must be whole and within the nesting limit.
      {R"({"DNSName":"a")", "! expected `,` or `}` in an object, found end of input"},
      {R"({"Caps":)" + std::string(127, '[') + std::string(127, ']') + "}", "! nesting deeper than 127 levels, expected a shallower value"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_with(c.text, read_raw_node, show), c.want) << c.text;
}

TEST(TailnetRead, SelfAndPeers) {
  // Null gives no node and shows "none"; {} gives a node with its defaults and shows "{}". The two
  // must stay apart.
  const auto show_self = [](const std::optional<RawNode>& n) { return n ? show(*n) : std::string("none"); };
  const Case selves[] = {
      {"null", "none"},
      {"{}", "{}"},
      {R"({"Online":true})", "Online"},
      {"5", "! invalid type: integer `5`, expected struct RawNode"},
      {R"({"Online":null})", "! invalid type: null, expected a boolean"},
  };
  for (const Case& c : selves) EXPECT_EQ(read_with(c.text, read_optional_raw_node, show_self), c.want) << c.text;

  // The map walks its keys in ascending order whatever the input order, so "nodekey:b", given
  // first, is shown second.
  const auto show_peers = [](const RawNodes& nodes) {
    std::string out;
    for (const auto& [k, n] : nodes) out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", k, show(n));
    return out.empty() ? std::string("none") : out;
  };
  // A repeated key replaces the whole node and merges nothing: the first k1 has Online true, yet
  // only DNSName=second is left. Null is accepted for the map as a whole but not for a single
  // peer.
  const Case peers[] = {
      {"null", "none"},
      {"{}", "none"},
      {R"({"nodekey:b":{"Online":true},"nodekey:a":{}})", "nodekey:a: {}; nodekey:b: Online"},
      // A node key named again keeps the later node.
      {R"({"k1":{"DNSName":"first","Online":true},"k2":{},"k1":{"DNSName":"second"}})", "k1: DNSName=second; k2: {}"},
      // ...but the earlier one must still be a valid node.
      {R"({"k1":{"Online":null},"k1":{}})", "! invalid type: null, expected a boolean"},
      {R"({"k1":null})", "! invalid type: null, expected struct RawNode"},
      {R"({"k1":{"DNSName":"a","DNSName":"a"}})", "! duplicate field `DNSName`"},
      {"[]", "! invalid type: sequence, expected a map"},
      {R"("peers")", R"(! invalid type: string "peers", expected a map)"},
  };
  for (const Case& c : peers) EXPECT_EQ(read_with(c.text, read_raw_nodes, show_peers), c.want) << c.text;
}

std::string written(const TailnetSnapshot& s) {
  // Text already in the buffer must survive, because write_snapshot appends; if it assigned `out`
  // instead, the comparisons made through here would fail.
  std::string out = "prefix:";
  write_snapshot(out, s);
  return out;
}

// Host ids are ordered as bytes: upper case before lower case, and a
// non-ASCII id after every ASCII one.
TEST(TailnetView, Golden) {
  TailnetSnapshot s;
  s.self = {SelfState::running, 12, false};
  // The rows are not in output order; the map sorts them. std::string compares bytes as unsigned,
  // so an id starting with 0xC3 comes after "z" (0x7A) even where char is signed.
  s.hosts = {
      {"h1", Online{ReachPath::direct}},
      {"H1", Offline{std::nullopt}},
      {"H2", Offline{1714557600000}},
      {"a", NotOnTailnet{}},
      {"b", Unknown{}},
      {"\xC3\xA9t\xC3\xA9", Online{ReachPath::relay}},
      {"z", Online{ReachPath::idle}},
      {"quote\"d", Offline{-1}},
  };
  s.read_at_ms = 1714557600123;
  // The non-ASCII id needs an ordinary literal, since a raw one would keep \xC3 as four
  // characters. The quote inside an id must come out escaped, and a last-seen time of -1 is
  // written with its sign.
  EXPECT_EQ(written(s),
            R"(prefix:{"self":{"state":"running","keyExpiresInDays":12,"keyExpired":false},"hosts":{)"
            R"("H1":{"kind":"offline","lastSeenMs":null},"H2":{"kind":"offline","lastSeenMs":1714557600000},)"
            R"("a":{"kind":"notOnTailnet"},"b":{"kind":"unknown"},"h1":{"kind":"online","path":"direct"},)"
            R"("quote\"d":{"kind":"offline","lastSeenMs":-1},"z":{"kind":"online","path":"idle"},)"
            "\"\xC3\xA9t\xC3\xA9" R"(":{"kind":"online","path":"relay"}},"readAtMs":1714557600123})");

  // No hosts, unknown expiry, and each state's spelling.
  const std::pair<SelfState, std::string_view> states[] = {
      {SelfState::running, "running"},   {SelfState::stopped, "stopped"},
      {SelfState::needs_login, "needsLogin"}, {SelfState::starting, "starting"},
      {SelfState::not_installed, "notInstalled"}, {SelfState::unknown, "unknown"},
  };
  for (const auto& [state, name] : states) {
    // A new snapshot for each state leaves the rest at defaults: the absent expiry gives null and
    // the read time 0. In the format string a doubled brace stands for one literal brace, so only
    // the single {} takes the name.
    TailnetSnapshot bare;
    bare.self.state = state;
    EXPECT_EQ(written(bare), fmt::format(R"(prefix:{{"self":{{"state":"{}","keyExpiresInDays":null,"keyExpired":false}},)"
                                         R"("hosts":{{}},"readAtMs":0}})",
                                         name));
  }
  TailnetSnapshot expired;
  // Zero days is a value and is written as 0; null is kept for an absent count.
  expired.self = {SelfState::needs_login, 0, true};
  expired.read_at_ms = -5;
  EXPECT_EQ(written(expired),
            R"(prefix:{"self":{"state":"needsLogin","keyExpiresInDays":0,"keyExpired":true},"hosts":{},"readAtMs":-5})");
}

TEST(TailnetView, SameFacts) {
  TailnetSnapshot base;
  base.self = {SelfState::running, 30, false};
  // Host b has no last-seen time and c has one, so the rows below can tell a time becoming known
  // from a time changing (100 to 101).
  base.hosts = {{"a", Online{ReachPath::direct}}, {"b", Offline{std::nullopt}}, {"c", Offline{100}}};
  base.read_at_ms = 1;

  struct Change {
    std::string_view what;
    void (*apply)(TailnetSnapshot&);
    bool same;
  };
  // The rename row moves the value from "c" to "C": values and host count stay equal and only the
  // key differs, so a comparison that ignored keys would miss it.
  const Change changes[] = {
      {"nothing", [](TailnetSnapshot&) {}, true},
      {"read time", [](TailnetSnapshot& s) { s.read_at_ms = 99; }, true},
      {"state", [](TailnetSnapshot& s) { s.self.state = SelfState::stopped; }, false},
      {"expiry days", [](TailnetSnapshot& s) { s.self.key_expires_in_days = 29; }, false},
      {"expiry unknown", [](TailnetSnapshot& s) { s.self.key_expires_in_days.reset(); }, false},
      {"expired", [](TailnetSnapshot& s) { s.self.key_expired = true; }, false},
      {"path", [](TailnetSnapshot& s) { s.hosts["a"] = Online{ReachPath::relay}; }, false},
      {"kind", [](TailnetSnapshot& s) { s.hosts["a"] = Unknown{}; }, false},
      {"last seen known", [](TailnetSnapshot& s) { s.hosts["b"] = Offline{5}; }, false},
      {"last seen", [](TailnetSnapshot& s) { s.hosts["c"] = Offline{101}; }, false},
      {"host added", [](TailnetSnapshot& s) { s.hosts["d"] = Unknown{}; }, false},
      {"host renamed", [](TailnetSnapshot& s) { s.hosts["C"] = s.hosts.extract("c").mapped(); }, false},
  };
  for (const Change& c : changes) {
    TailnetSnapshot other = base;
    c.apply(other);
    // Asked both ways, because a comparison walking just one side's hosts could miss a host that
    // only the other has, as in "host added".
    EXPECT_EQ(base.same_facts(other), c.same) << c.what;
    EXPECT_EQ(other.same_facts(base), c.same) << c.what;
  }
}

}  // namespace
}  // namespace tailnet
