/*
 * Converts version-1 workspace text into a store document or a single refusal. Control passes
 * through migrate_text: the engine id is tested, the text is parsed, check validates the tree, and
 * build then takes it apart. build relies on check having passed, since it reads lists and ids
 * without testing their types again. It also moves values out of the parsed tree as it goes, so
 * whatever is needed from an object must be read before that object is emptied. One Stamper serves
 * the whole build, which makes the order of stamping part of the result. The other functions read
 * counts back, rank items for display and compare workspaces after normalising them.
 */
#include "engine/migrate/migrate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <future>
#include <iterator>
#include <numeric>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/migrate/order_keys.hpp"
#include "engine/store_core/hlc.hpp"
#include "json/parse_value.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/uuid.hpp"

namespace store::migrate {
namespace {

using json::Array;
using json::Object;
using json::Value;

// ---- SHA-256 of the source text (fingerprint in "migratedFrom") ------------

std::string sha256_hex(std::string_view data) {
  // Digest may run this function on another thread; a function-local static makes concurrent first
  // callers wait until the library is initialised.
  [[maybe_unused]] static const bool sodium_ready = sodium_init() >= 0;  // idempotent, thread-safe
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    // High half first, so byte 0xA7 becomes "a7" and the 32-byte digest becomes 64 characters.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// The digest of a text, on a thread of its own when the text is large enough
// to pay for one (and a thread can be had); get() waits for it. The text must
// outlive the object.
class Digest {
 public:
  explicit Digest(std::string_view text) : text_(text) {
    // Below 1,048,576 bytes pending_ stays invalid, which is how get() knows to hash on the
    // calling thread. A text of exactly that size does get a thread.
    if (text.size() < kParallelFrom) return;
    try {
      // The lambda captures the view, not the object, so the task depends on the text's bytes and
      // on no member of Digest.
      pending_ = std::async(std::launch::async, [text] { return sha256_hex(text); });
    } catch (const std::system_error&) {
      // no thread: get() computes it here
    }
  }
  // migrate_text can return on a parse or check failure without calling get(). Waiting here keeps
  // the thread from reading the text after the caller has released it.
  ~Digest() {
    if (pending_.valid()) pending_.wait();
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Taking the result leaves the future invalid, so a second call hashes text_ again on the
  // calling thread and gives the same digest.
  std::string get() { return pending_.valid() ? pending_.get() : sha256_hex(text_); }

 private:
  static constexpr std::size_t kParallelFrom = 1 << 20;
  std::string_view text_;
  std::future<std::string> pending_;
};

// ---- Reading -----------------------------------------------------------------

MigrateError unparseable(std::string_view code) { return MigrateError{MigrateError::Unparseable{code}}; }

// The pointer is null only when the key is absent. A member holding JSON null gives a non-null
// pointer, so "hosts": null is refused as "listNotAList" instead of being read as absent.
const Value* member(const Object& object, std::string_view key) {
  return object.if_contains(boost::json::string_view(key.data(), key.size()));
}

std::string_view sv(const json::String& s) { return {s.data(), s.size()}; }
std::string_view sv(boost::json::string_view s) { return {s.data(), s.size()}; }

// The id of an entry that passed the list rule.
std::string_view id_of(const Object& entry) { return sv(entry.at("id").get_string()); }

// The caller must already know that the entry is an object; get_object() is used here without a
// test.
bool has_id(const Value& entry) {
  const Value* id = member(entry.get_object(), "id");
  return id != nullptr && id->is_string() && !id->get_string().empty();
}

// An entry list: absent is empty (nullptr); else an array of objects that
// each carry a non-empty string "id".
std::expected<const Array*, MigrateError> read_list(const Object& owner, std::string_view key) {
  const Value* v = member(owner, key);
  // This null is a success value: callers test the expected for an error, not the pointer, so an
  // absent list passes.
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return std::unexpected(unparseable("listNotAList"));
  for (const Value& entry : v->get_array()) {
    if (!entry.is_object()) return std::unexpected(unparseable("entryNotAnObject"));
    if (!has_id(entry)) return std::unexpected(unparseable("entryWithoutId"));
  }
  return &v->get_array();
}

// The project's own task list ("tasks" or "todos"; a checked file holds at most one).
const Array* project_tasks(const Object& project) {
  for (std::string_view key : {"tasks", "todos"}) {
    // The array is taken without a type test, so this may be used only after read_list has
    // accepted the project's lists. check itself calls it only after its first loop is done.
    if (const Value* v = member(project, key)) return &v->get_array();
  }
  return nullptr;
}

const Array* top_list(const Object& root, std::string_view key) {
  const Value* v = member(root, key);
  return v == nullptr ? nullptr : &v->get_array();
}

// Casting const away is valid in these two overloads because the argument they were given is
// itself non-const.
Array* project_tasks(Object& project) { return const_cast<Array*>(project_tasks(std::as_const(project))); }
Array* top_list(Object& root, std::string_view key) { return const_cast<Array*>(top_list(std::as_const(root), key)); }

// Ids seen more than once, ascending, each once. The views point into the
// parsed document, which outlives the check.
class Repeats {
 public:
  void add(std::string_view id) { ids_.push_back(id); }
  std::vector<std::string> repeated() {
    // Sorting brings equal ids together, so comparing neighbours finds every repeat. For b, a, b,
    // a, a the sorted run is a, a, a, b, b; the test against out.back() drops the third a, and the
    // result is a, b.
    std::sort(ids_.begin(), ids_.end());
    std::vector<std::string> out;
    for (std::size_t i = 1; i < ids_.size(); ++i) {
      if (ids_[i] == ids_[i - 1] && (out.empty() || out.back() != ids_[i])) out.emplace_back(ids_[i]);
    }
    return out;
  }

 private:
  std::vector<std::string_view> ids_;
};

void add_ids(Repeats& repeats, const Array* list) {
  if (list == nullptr) return;
  for (const Value& entry : *list) repeats.add(id_of(entry.get_object()));
}

// Every check before building; the first failure is the result.
std::optional<MigrateError> check(const Value& parsed) {
  if (!parsed.is_object()) return unparseable("notAnObject");
  const Object& root = parsed.get_object();

  // The version is judged before the lists, so a newer file is reported as already migrated
  // whatever shape its projects have. A missing version is accepted, as are 0 and 1.
  if (const Value* version = member(root, "schemaVersion")) {
    std::uint64_t n = 0;
    // A non-negative integer may be held as either signed or unsigned, so both are tried. A
    // fraction such as 1.0, a string or a negative number is "badSchemaVersion".
    if (version->is_uint64()) {
      n = version->get_uint64();
    } else if (version->is_int64() && version->get_int64() >= 0) {
      n = static_cast<std::uint64_t>(version->get_int64());
    } else {
      return unparseable("badSchemaVersion");
    }
    if (n >= 2) return MigrateError{MigrateError::AlreadyMigrated{n}};
  }

  const Value* projects = member(root, "projects");
  if (projects == nullptr) return unparseable("noProjects");
  if (!projects->is_array()) return unparseable("projectsNotAList");
  for (const Value& p : projects->get_array()) {
    if (!p.is_object()) return unparseable("entryNotAnObject");
    if (!has_id(p)) return unparseable("entryWithoutId");
    const Object& project = p.get_object();
    // read_list treats an absent list as empty, so the required "agents" needs its own test. An
    // empty array is accepted.
    if (member(project, "agents") == nullptr) return unparseable("noAgents");
    if (auto r = read_list(project, "agents"); !r) return r.error();
    const bool tasks = member(project, "tasks") != nullptr;
    const bool todos = member(project, "todos") != nullptr;
    if (tasks && todos) return unparseable("tasksAndTodos");
    if (auto r = read_list(project, tasks ? "tasks" : "todos"); !r) return r.error();
  }

  if (const Value* settings = member(root, "settings"); settings != nullptr && !settings->is_object()) {
    return unparseable("settingsNotAnObject");
  }
  for (std::string_view key : {"tasks", "hosts", "browserProfiles"}) {
    if (auto r = read_list(root, key); !r) return r.error();
  }

  const Array& project_list = projects->get_array();
  // Ids are gathered only now that every list has passed read_list, because id_of assumes a string
  // "id". Agents of all projects share one collection since build files them in one thread map,
  // where a repeated id would replace the earlier thread.
  Repeats agents;
  for (const Value& p : project_list) add_ids(agents, top_list(p.get_object(), "agents"));
  if (auto ids = agents.repeated(); !ids.empty()) return MigrateError{MigrateError::DuplicateThreadId{std::move(ids)}};

  Repeats project_ids;
  add_ids(project_ids, &project_list);
  // Project tasks and top-level tasks end up in the same catalog map, so an id used once in each
  // would also lose an entry.
  Repeats task_ids;
  for (const Value& p : project_list) add_ids(task_ids, project_tasks(p.get_object()));
  add_ids(task_ids, top_list(root, "tasks"));
  Repeats host_ids;
  add_ids(host_ids, top_list(root, "hosts"));
  Repeats profile_ids;
  add_ids(profile_ids, top_list(root, "browserProfiles"));
  // The order here decides which list is named when several hold repeats: projects come first. The
  // names are literals, so the view kept in the error stays valid after check returns.
  const std::pair<std::string_view, Repeats*> lists[] = {
      {"projects", &project_ids}, {"tasks", &task_ids}, {"hosts", &host_ids}, {"browserProfiles", &profile_ids}};
  for (const auto& [name, repeats] : lists) {
    if (auto ids = repeats->repeated(); !ids.empty()) return MigrateError{MigrateError::DuplicateId{name, std::move(ids)}};
  }
  return std::nullopt;
}

// ---- Building ---------------------------------------------------------------

bool is_project_field(std::string_view key) {
  // A member listed here gets a field and a stamp of its own; other members not handled separately
  // by build are bundled into "extra" under one shared stamp.
  static constexpr std::string_view kFields[] = {"name",          "createdAt",         "managedBase",
                                                 "baselineGlobs", "baseBehindOrigin",  "seedNoLocalSource",
                                                 "promoteIgnoreGlobs", "defaultBrowserProfileId"};
  return std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
}

// One clock for the whole run: with `now` fixed, stamps differ by their
// counters in the order the values are made.
class Stamper {
 public:
  Stamper(std::string_view engine_id, std::uint64_t now) : now_(now) { clock_.node = hlc::node_of(engine_id); }

  // Each call advances the clock, so adding, removing or reordering calls changes the stamps of
  // values made later in the run.
  Stamped stamped(Value value) {
    Stamped s;
    s.value = std::move(value);
    s.hlc = hlc::tick(clock_, now_);
    return s;
  }

 private:
  hlc::Clock clock_;
  std::uint64_t now_;
};

// Tasks, hosts and browser profiles: every member but "id" as a stamped field.
// The values are moved out of `object`; its "id" stays.
Entry entry_of(Object& object, Stamper& stamper) {
  Entry entry;
  for (auto& m : object) {
    if (m.key() == "id") continue;
    // Moving a value out leaves its key in the object, so the iteration is undisturbed. build
    // still reads the id from the object after this call.
    entry.fields.insert_or_assign(std::string(sv(m.key())), stamper.stamped(std::move(m.value())));
  }
  return entry;
}

// The agent's record: the object without "order", its last member moving into
// the place "order" held (which is what erasing from a JSON object does). The
// agent object is taken whole.
Object record_of(Object&& agent) {
  Object record = std::move(agent);
  // Erasing shifts no other members: {a, order, b, c} becomes {a, c, b}. Without an "order" the
  // member order is unchanged.
  if (const auto order = record.find("order"); order != record.end()) record.erase(order);
  return record;
}

Value optional_text(const std::optional<std::string>& text) {
  // A missing text becomes JSON null, so the key is still written.
  return text ? Value(json::String(text->data(), text->size())) : Value(nullptr);
}

std::vector<Item> items_of(const std::vector<const Object*>& objects) {
  std::vector<Item> items;
  items.reserve(objects.size());
  // An Item holds a view and a pointer into the object, so the items must be used before the
  // objects are moved from.
  for (const Object* o : objects) items.push_back(Item{id_of(*o), o});
  return items;
}

// Builds from the checked document, moving its values into the new one.
StoreDoc build(std::string sha256, Object& root, const GitIdentities& by_path, std::string_view engine_id,
               std::uint64_t now, bool imported) {
  StoreDoc doc = StoreDoc::empty(engine_id);
  catalog::Catalog& cat = doc.catalog;
  Stamper stamper(engine_id, now);
  MigrateCounts counts;

  Array& projects = root.at("projects").get_array();
  // Projects keep their file order: the project at position pi takes the key at pi, with no
  // ranking by "order" or "createdAt".
  const auto project_keys = order::evenly_spaced_keys(projects.size());
  for (std::size_t pi = 0; pi < projects.size(); ++pi) {
    Object& project = projects[pi].get_object();
    const std::string project_id(id_of(project));
    ProjectEntry entry;
    Object extra;
    for (auto& m : project) {
      const std::string_view key = sv(m.key());
      // These members have other destinations: the id is the map key, agents and tasks are
      // converted further down, and "path" and "identity" go into the binding. "available" is not
      // carried over. The task lists must stay in place here because the task pass comes after all
      // projects.
      if (key == "id" || key == "agents" || key == "tasks" || key == "todos" || key == "path" ||
          key == "identity" || key == "available") {
        continue;
      }
      if (is_project_field(key)) {
        entry.fields.insert_or_assign(std::string(key), stamper.stamped(std::move(m.value())));
      } else {
        extra.emplace(m.key(), std::move(m.value()));
      }
    }
    // An empty bundle is not written and uses up no stamp.
    if (!extra.empty()) entry.fields.insert_or_assign("extra", stamper.stamped(std::move(extra)));

    Value* path = project.if_contains("path");
    // The lookup needs the path text, so it must come before the path is moved into the binding. A
    // non-string path finds no identity but is still kept in the binding.
    if (path != nullptr && path->is_string()) {
      const auto found = by_path.find(std::string(sv(path->get_string())));
      // An identity with neither value counts as none. With only an origin URL the field is
      // written with "rootCommit" as null.
      if (found != by_path.end() && (found->second.origin_url || found->second.root_commit)) {
        Object git;
        git.emplace("originUrl", optional_text(found->second.origin_url));
        git.emplace("rootCommit", optional_text(found->second.root_commit));
        entry.fields.insert_or_assign("gitIdentity", stamper.stamped(std::move(git)));
      }
    }

    Object binding;
    if (path != nullptr) binding.emplace("path", std::move(*path));
    if (Value* identity = project.if_contains("identity")) binding.emplace("identity", std::move(*identity));
    // The binding is filed under this engine's id, and is written even when it is an empty object
    // because the project has neither member.
    entry.bindings.insert_or_assign(std::string(engine_id), stamper.stamped(std::move(binding)));

    cat.projects.insert_or_assign(project_id, std::move(entry));
    cat.order.projects.insert_or_assign(project_id, project_keys[pi]);
    ++counts.projects;

    Array& agents = project.at("agents").get_array();
    std::vector<const Object*> agent_objects;
    agent_objects.reserve(agents.size());
    for (const Value& a : agents) agent_objects.push_back(&a.get_object());
    // Keys are computed for the whole list before the loop, since they depend on "order",
    // "createdAt" and "important", which leave with each record below. Key i belongs to the agent
    // at file position i.
    const auto thread_keys = display_keys(items_of(agent_objects), true);
    for (std::size_t i = 0; i < agents.size(); ++i) {
      Object& agent = agents[i].get_object();
      // This must be a copy: the view from id_of points into the agent, which record_of takes over
      // below.
      std::string agent_id(id_of(agent));
      ThreadEntry thread;
      thread.project_id = project_id;
      const Value* host = member(agent, "hostId");
      // Any string, even an empty one, makes the thread a pending handoff to that host. An absent,
      // null or non-string "hostId" makes this engine the owner. One branch runs per agent, so
      // local plus remote equals threads.
      if (host != nullptr && host->is_string()) {
        thread.owner.state = "pendingHandoff";
        thread.owner.host_id = std::string(sv(host->get_string()));
        ++counts.remote;
      } else {
        thread.owner = threads::Owner::owned(engine_id);
        ++counts.local;
      }
      thread.updated_at = now;
      // This is the position within the project's own list, before display ranking. The old
      // "order" is copied beside it, with its type unchanged, because record_of removes it from
      // the record.
      thread.extra.emplace("v1Index", static_cast<std::uint64_t>(i));
      if (const Value* order = member(agent, "order")) thread.extra.emplace("v1Order", *order);
      // After this line the source agent is empty, so reads from it belong above.
      thread.record = record_of(std::move(agent));
      // The id is copied here and moved on the next line; swapping the two would use a moved-from
      // string as the key.
      cat.order.threads.insert_or_assign(agent_id, thread_keys[i]);
      doc.threads.insert_or_assign(std::move(agent_id), std::move(thread));
      ++counts.threads;
    }
  }

  struct TaskRef {
    Object* object;
    const std::string_view* project;  // nullptr: top-level
    std::size_t index;
  };
  // The list is complete before the task pass stores pointers to its elements; growing it later
  // could leave those pointers dangling. The views stay good because each project's "id" was left
  // in place.
  std::vector<std::string_view> project_ids;
  project_ids.reserve(projects.size());
  for (const Value& p : projects) project_ids.push_back(id_of(p.get_object()));
  std::vector<TaskRef> tasks;
  for (std::size_t pi = 0; pi < projects.size(); ++pi) {
    if (Array* list = project_tasks(projects[pi].get_object())) {
      // The index restarts in each list. If two projects hold 2 and 1 tasks and the top level
      // holds 1, the indexes are 0, 1, 0, 0, while the combined positions used to break ties are 0
      // to 3.
      for (std::size_t i = 0; i < list->size(); ++i) tasks.push_back({&(*list)[i].get_object(), &project_ids[pi], i});
    }
  }
  if (Array* list = top_list(root, "tasks")) {
    for (std::size_t i = 0; i < list->size(); ++i) tasks.push_back({&(*list)[i].get_object(), nullptr, i});
  }
  std::vector<const Object*> task_objects;
  for (const TaskRef& t : tasks) task_objects.push_back(t.object);
  // All tasks are ranked in one call, so their keys are comparable across projects. This must
  // precede entry_of, which moves "order" and "createdAt" out; importance is ignored for tasks.
  const auto task_keys = display_keys(items_of(task_objects), false);
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    const TaskRef& t = tasks[k];
    Entry entry = entry_of(*t.object, stamper);
    // A top-level task records null here. With "v1Index" this identifies the list and the position
    // the task came from.
    entry.extra.emplace("v1Project", t.project ? Value(json::String(t.project->data(), t.project->size())) : Value());
    entry.extra.emplace("v1Index", static_cast<std::uint64_t>(t.index));
    const std::string id(id_of(*t.object));
    cat.tasks.insert_or_assign(id, std::move(entry));
    cat.order.tasks.insert_or_assign(id, task_keys[k]);
    ++counts.tasks;
  }

  const auto simple_list = [&](std::string_view key, Map<Entry>& entries, Map<std::string>& order,
                               std::uint64_t& count) {
    Array* list = top_list(root, key);
    if (list == nullptr) return;
    // Hosts and profiles keep their file order, so the keys follow position directly and do not go
    // through display_keys.
    const auto keys = order::evenly_spaced_keys(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      Object& object = (*list)[i].get_object();
      const std::string id(id_of(object));
      entries.insert_or_assign(id, entry_of(object, stamper));
      order.insert_or_assign(id, keys[i]);
      ++count;
    }
  };
  simple_list("hosts", cat.hosts, cat.order.hosts, counts.hosts);
  simple_list("browserProfiles", cat.browser_profiles, cat.order.browser_profiles, counts.profiles);

  if (Value* settings = root.if_contains("settings")) {
    for (auto& m : settings->get_object()) {
      // Each setting gets its own stamp, unlike the unknown workspace members below, which share
      // one.
      cat.settings.fields.insert_or_assign(std::string(sv(m.key())), stamper.stamped(std::move(m.value())));
    }
  }

  Object workspace_extra;
  for (auto& m : root) {
    const std::string_view key = sv(m.key());
    // Every member consumed above must be listed here; otherwise its emptied remains would be
    // collected as workspace data.
    if (key == "tasks" || key == "hosts" || key == "projects" || key == "settings" || key == "schemaVersion" ||
        key == "browserProfiles") {
      continue;
    }
    workspace_extra.emplace(m.key(), std::move(m.value()));
  }
  if (!workspace_extra.empty()) {
    Stamped s = stamper.stamped(std::move(workspace_extra));
    // The stamp is spelled out as a JSON object with "value" and "hlc", so the bundle sits in the
    // catalog's extra members as plain JSON.
    Object stamped;
    stamped.emplace("value", std::move(s.value));
    stamped.emplace("hlc", json::String(s.hlc.data(), s.hlc.size()));
    cat.extra.insert_or_assign("workspaceExtra", std::move(stamped));
  }

  // MigrateCounts::of looks for exactly these seven names and returns nothing if one is missing,
  // so a renamed key must change in both places.
  Object counts_object;
  counts_object.emplace("projects", counts.projects);
  counts_object.emplace("threads", counts.threads);
  counts_object.emplace("localThreads", counts.local);
  counts_object.emplace("remoteThreads", counts.remote);
  counts_object.emplace("tasks", counts.tasks);
  counts_object.emplace("hosts", counts.hosts);
  counts_object.emplace("browserProfiles", counts.profiles);
  Object from;
  from.emplace("mode", imported ? "import" : "cutover");
  from.emplace("sha256", std::move(sha256));
  from.emplace("at", now);
  from.emplace("counts", std::move(counts_object));
  doc.migrated_from = std::move(from);
  return doc;
}

// Total order of doubles (-0.0 below +0.0) as a signed integer order.
std::int64_t total_order_bits(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // For a non-negative number the mask is 0 and the bits stay as they are. For a negative one the
  // mask is 63 ones, which reverses the order of magnitudes and keeps the sign: -0.0 becomes -1,
  // just below +0.0 at 0, and -2.0 falls below -1.0.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

std::optional<double> number_of(const Value& v) {
  // Integers beyond 2^53 can round to the same double; such items then tie and are ranked by
  // position.
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

std::optional<std::uint64_t> count_of(const Value& v) {
  // Only integer representations count, so 7.0 and -1 both give nothing.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

}  // namespace

std::string_view reason_word(const MigrateError& error) {
  // The word is picked by the variant's index, so this list must follow the order of the
  // alternatives in MigrateError::detail, and a new alternative needs a word at the same place.
  static constexpr std::string_view kWords[] = {"unparseable", "alreadyMigrated", "duplicateThreadId", "duplicateId",
                                                "badEngineId"};
  return kWords[error.detail.index()];
}

ProjectIdentities identities_by_project(std::string_view source_text, const GitIdentities& by_path) {
  ProjectIdentities out;
  if (by_path.empty()) return out;
  const auto parsed = json::parse_value(source_text);
  if (!parsed || !parsed->is_object()) return out;
  const Value* projects = member(parsed->get_object(), "projects");
  if (projects == nullptr || !projects->is_array()) return out;
  for (const Value& p : projects->get_array()) {
    if (!p.is_object()) continue;
    const Value* id = member(p.get_object(), "id");
    const Value* path = member(p.get_object(), "path");
    // The source has not been through check, so unsuitable entries are skipped here instead of
    // failing the whole call.
    if (id == nullptr || !id->is_string() || path == nullptr || !path->is_string()) continue;
    const auto found = by_path.find(std::string(sv(path->get_string())));
    // An identity is copied as found, even with neither an origin URL nor a root commit, whereas
    // build writes no field for such a one. A project without a match gets no entry.
    if (found != by_path.end()) out.by_id.insert_or_assign(std::string(sv(id->get_string())), found->second);
  }
  return out;
}

std::optional<MigrateCounts> MigrateCounts::of(const StoreDoc& doc) {
  if (!doc.migrated_from.is_object()) return std::nullopt;
  const Value* counts = member(doc.migrated_from.get_object(), "counts");
  if (counts == nullptr) return std::nullopt;
  std::array<std::optional<std::uint64_t>, 7> got;
  if (counts->is_object()) {
    static constexpr std::string_view kKeys[] = {"projects", "threads", "localThreads", "remoteThreads",
                                                 "tasks",    "hosts",   "browserProfiles"};
    for (const auto& m : counts->get_object()) {
      // The key's place in kKeys is its slot number. The array form uses the same sequence, so
      // entry 2 of an array means "localThreads".
      const auto at = std::find(std::begin(kKeys), std::end(kKeys), sv(m.key()));
      if (at == std::end(kKeys)) continue;
      auto& slot = got[static_cast<std::size_t>(at - std::begin(kKeys))];
      if (slot) return std::nullopt;
      slot = count_of(m.value());
      if (!slot) return std::nullopt;
    }
  } else if (counts->is_array()) {
    const Array& items = counts->get_array();
    if (items.size() != got.size()) return std::nullopt;
    for (std::size_t i = 0; i < got.size(); ++i) {
      got[i] = count_of(items[i]);
      if (!got[i]) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The object form can leave slots unfilled, since a missing key is not noticed while iterating.
  for (const auto& slot : got) {
    if (!slot) return std::nullopt;
  }
  // The values are assigned by position, so the struct's fields must stay in the order of kKeys.
  // All are the same type, and a reordering would compile and swap counts silently.
  return MigrateCounts{*got[0], *got[1], *got[2], *got[3], *got[4], *got[5], *got[6]};
}

std::vector<std::string> display_keys(std::span<const Item> items, bool importance) {
  const std::size_t n = items.size();
  std::vector<std::optional<std::int64_t>> sort_key(n);
  std::vector<bool> important(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Object& o = *items[i].object;
    const Value* order = member(o, "order");
    std::optional<double> key;
    // Only an absent or null "order" falls back to "createdAt". A value such as "high" gives no
    // sort key, even when "createdAt" is a number.
    if (order != nullptr && !order->is_null()) {
      key = number_of(*order);
    } else if (const Value* created = member(o, "createdAt")) {
      key = number_of(*created);
    }
    if (key) sort_key[i] = total_order_bits(*key);
    if (importance) {
      const Value* flag = member(o, "important");
      // Only the JSON value true counts; 1 or "true" does not.
      important[i] = flag != nullptr && flag->is_bool() && flag->get_bool();
    }
  }
  std::vector<std::size_t> sorted(n);
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    // Without importance all flags are false and this test decides nothing.
    if (important[a] != important[b]) return static_cast<bool>(important[a]);
    if (sort_key[a].has_value() != sort_key[b].has_value()) return sort_key[a].has_value();
    if (sort_key[a] && *sort_key[a] != *sort_key[b]) return *sort_key[a] > *sort_key[b];
    // Equal keys (agents made in the same second) keep the file's order, which
    // is how the application lists them.
    return a < b;
  });
  const auto keys = order::evenly_spaced_keys(n);
  std::vector<std::string> out(n);
  // sorted maps rank to input position, and this line inverts it. For createdAt 5, no key, order
  // 9, and an important item with createdAt 5, sorted is 3, 2, 0, 1; input 3 takes the first key,
  // input 2 the second, input 0 the third and input 1 the last.
  for (std::size_t k = 0; k < n; ++k) out[sorted[k]] = keys[k];
  return out;
}

namespace {

Value normalised(const Value& workspace) {
  // Working on a copy leaves the caller's workspace unchanged. A value that is not an object is
  // compared as it stands.
  Value copy = workspace;
  if (!copy.is_object()) return copy;
  Object& root = copy.get_object();
  root.erase("schemaVersion");
  for (std::string_view key : {"tasks", "hosts", "browserProfiles"}) {
    if (member(root, key) == nullptr) root.emplace(boost::json::string_view(key.data(), key.size()), Array());
  }
  if (Value* projects = root.if_contains("projects"); projects != nullptr && projects->is_array()) {
    for (Value& p : projects->get_array()) {
      if (!p.is_object()) continue;
      Object& project = p.get_object();
      project.erase("available");
      if (Value* todos = project.if_contains("todos")) {
        Value moved = std::move(*todos);
        project.erase("todos");
        project.insert_or_assign("tasks", std::move(moved));
      }
      if (member(project, "tasks") == nullptr) project.emplace("tasks", Array());
    }
  }
  return copy;
}

}  // namespace

bool workspaces_equivalent(const json::Value& a, const json::Value& b) { return normalised(a) == normalised(b); }

namespace {

// The conversion, with the source text's digest in "migratedFrom" or without.
std::expected<StoreDoc, MigrateError> migrate_text(std::string_view text, const GitIdentities& by_path,
                                                   std::string_view engine_id, std::uint64_t now_ms, bool imported,
                                                   bool with_digest) {
  // A bad engine id is refused before a digest thread is started or the text is parsed.
  if (!kit::is_lowercase_uuid(engine_id)) return std::unexpected(MigrateError{MigrateError::BadEngineId{}});
  // The digest of a large file takes about as long as reading it: compute it
  // beside the parse and the build.
  std::optional<Digest> digest;
  // Starting before the parse is what lets the two overlap. The object is declared ahead of the
  // parsed tree and waits for its thread on every return path.
  if (with_digest) digest.emplace(text);
  auto parsed = json::parse_value(text);
  if (!parsed) return std::unexpected(unparseable("notJson"));
  if (auto refusal = check(*parsed)) return std::unexpected(std::move(*refusal));
  // The digest is obtained while the arguments are evaluated, so build starts only once it is
  // ready. It covers the source text, which build does not alter.
  return build(digest ? digest->get() : std::string(), parsed->get_object(), by_path, engine_id, now_ms, imported);
}

}  // namespace

std::expected<StoreDoc, MigrateError> migrate_v1(std::string_view text, const GitIdentities& by_path,
                                                 std::string_view engine_id, std::uint64_t now_ms, bool imported) {
  return migrate_text(text, by_path, engine_id, now_ms, imported, true);
}

std::expected<StoreDoc, MigrateError> convert_v1(std::string_view text, const GitIdentities& by_path,
                                                 std::string_view engine_id, std::uint64_t now_ms, bool imported) {
  return migrate_text(text, by_path, engine_id, now_ms, imported, false);
}

std::expected<StoreDoc, MigrateError> migrate_v1_logged(std::string_view text, const GitIdentities& by_path,
                                                        std::string_view engine_id, std::uint64_t now_ms,
                                                        bool imported, std::string_view mode_word) {
  // A steady clock keeps the measured time independent of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto result = migrate_v1(text, by_path, engine_id, now_ms, imported);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const std::int64_t took_ms = std::max<std::int64_t>(0, elapsed.count());
  if (result) {
    // The counts are read back from the finished document, so the log reports what was recorded
    // there; if they could not be read, zeros would be printed.
    const MigrateCounts counts = MigrateCounts::of(*result).value_or(MigrateCounts{});
    enginelog::info("store_migrate", fmt::format("mode={} outcome=ok reason=- projects={} threads={} took_ms={}",
                                                 mode_word, counts.projects, counts.threads, took_ms));
  } else {
    // A refusal logs the same keys in the same order as a success, with "-" for the counts, and
    // gives the reason word without the ids or code held in the error.
    enginelog::warn("store_migrate",
                    fmt::format("mode={} outcome=refused reason={} projects=- threads=- took_ms={}", mode_word,
                                reason_word(result.error()), took_ms));
  }
  return result;
}

}  // namespace store::migrate
