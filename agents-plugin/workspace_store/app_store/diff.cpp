/*
 * Turns an edited workspace into the list of wire operations that bring a stored document up to
 * date with it. The workspace is encoded and converted into a second store document, and the two
 * documents are compared part by part: projects, threads, other catalog entries, settings, extra
 * members, then order keys. Operations are appended to one list in sending order, so a delete that
 * precedes a re-creation must stay ahead of it. Order keys are compared last and as few as
 * possible are rewritten, because the converted document's own keys need not equal the stored
 * ones.
 */
#include "agents-plugin/workspace_store/app_store/diff.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "agents-plugin/workspace_store/app_store/engine_view.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/migrate/order_keys.hpp"
#include "engine/protocol/store_op.hpp"

namespace store::engine_backend {

namespace {

namespace op = protocol::store_op;

void df_push(WireOps& out, protocol::StoreOp o) { out.push_back(protocol::StoreOp::to_wire(o)); }

// A system clock set before 1970 gives 0, not a negative count wrapped into a huge unsigned one.
std::uint64_t df_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The known members go in first and extras only fill free names, so an extra called "state" can't
// override the real state.
json::Value df_owner_value(const threads::Owner& o) {
  json::Object out;
  out.emplace("state", o.state);
  if (o.engine_id) out.emplace("engineId", *o.engine_id);
  if (o.host_id) out.emplace("hostId", *o.host_id);
  for (const auto& m : o.extra)
    if (!out.contains(m.key())) out.emplace(m.key(), m.value());
  return out;
}

bool df_same_owner(const threads::Owner& a, const threads::Owner& b) {
  return a.state == b.state && a.engine_id == b.engine_id && a.host_id == b.host_id && a.extra == b.extra;
}

// An invalid key makes diff_order treat the id as having no key, so it gets a new one and never
// serves as a bound for its neighbours.
bool df_valid_key(std::string_view key) {
  if (key.empty() || key.back() == '0') return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return order::kAlphabet.find(c) != std::string_view::npos; });
}

// The number may be held as signed or unsigned. A value above INT64_MAX gives no order at all,
// where a plain cast would turn it negative and sort it wrongly.
std::optional<std::int64_t> df_v1_order(const ThreadEntry& t) {
  const json::Value* v = t.extra.if_contains("v1Order");
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// A missing or unusable time becomes 0, so thread_key still gets a number and every thread can be
// given a key.
std::int64_t df_created_at(const json::Object& record) {
  const json::Value* v = record.if_contains("createdAt");
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

// Only a real JSON true counts; a 1 or the string "true" is read as not important.
bool df_important(const json::Object& record) {
  const json::Value* v = record.if_contains("important");
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The extra members sit under workspaceExtra.value. A missing or wrongly typed level gives an
// empty object, so the comparison sees no members there and does not fail.
json::Object df_extra_object(const StoreDoc& doc) {
  const json::Value* e = doc.catalog.extra.if_contains("workspaceExtra");
  if (e == nullptr || !e->is_object()) return {};
  const json::Value* v = e->get_object().if_contains("value");
  if (v == nullptr || !v->is_object()) return {};
  return v->get_object();
}

bool df_same_value(const json::Value& a, const json::Value& b);

// Equal as JSON objects, members in any order. The two records of one entry
// nearly always list their members in the same order, so that order is
// compared first, without a lookup per member, and so are the objects inside
// them (df_same_value).
bool df_same_object(const json::Object& a, const json::Object& b) {
  // Equal sizes are what allow the loop to advance both iterators while testing only the first for
  // its end.
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    // The first key out of step ends the quick walk, and the whole objects are compared by lookup
    // instead.
    if (ia->key() != ib->key()) return a == b;
    if (!df_same_value(ia->value(), ib->value())) return false;  // keys are unique: no other member can match
  }
  return true;
}

// Equal as JSON values (objects' members in any order, arrays in theirs).
bool df_same_value(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) return df_same_object(a.get_object(), b.get_object());
  if (a.is_array() && b.is_array()) {
    const json::Array& x = a.get_array();
    const json::Array& y = b.get_array();
    // With both end iterators given, arrays of different lengths compare unequal and neither is
    // read past its end.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), df_same_value);
  }
  return a == b;
}

// The views point at the map's own keys, so the map must outlive them and its entries must not be
// erased meanwhile.
template <class M>
std::vector<std::string_view> df_ids(const M& map) {
  std::vector<std::string_view> ids;
  ids.reserve(map.size());
  for (const auto& [id, entry] : map) ids.push_back(id);
  return ids;
}

}  // namespace

// The stable sort leaves ids that compare equal in the order they came in, so repeated saves see
// the same sequence.
std::vector<std::string_view> in_key_order(std::vector<std::string_view> ids, const Map<std::string>& order) {
  std::stable_sort(ids.begin(), ids.end(),
                   [&order](std::string_view a, std::string_view b) { return key_order(order, a, b) < 0; });
  return ids;
}

// For a live entry only differences are sent: base {a:1, b:2} and desired {a:1, c:3} give c=3 and
// then b=null. For an absent or deleted entry each desired field is sent, since its old values
// can't be relied on.
void diff_fields(WireOps& out, std::string_view kind, std::string_view id, const Map<Stamped>* base_fields,
                 EntryState state, const Map<Stamped>& desired, std::optional<std::string_view> exempt) {
  // The list already holds operations of earlier entries, so its size is noted to tell later
  // whether this call added any.
  const std::size_t before = out.size();
  const auto base_value = [&](std::string_view field) -> const json::Value* {
    if (base_fields == nullptr) return nullptr;
    const auto it = base_fields->find(field);
    return it == base_fields->end() ? nullptr : &it->second.value;
  };
  for (const auto& [field, stamped] : desired) {
    const json::Value& want = stamped.value;
    bool emit = true;
    if (state == EntryState::live) {
      const json::Value* have = base_value(field);
      // A wanted null and a missing field mean the same thing. Clearing is sent only when the base
      // still holds a real value; otherwise each save would repeat it.
      if (want.is_null())
        emit = have != nullptr && !have->is_null();
      else
        emit = have == nullptr || !df_same_value(*have, want);
    }
    if (emit) df_push(out, op::CatalogSet{std::string(kind), std::string(id), field, want});
  }
  if (state != EntryState::absent && base_fields != nullptr) {
    for (const auto& [field, stamped] : *base_fields) {
      // A removed field is cleared by writing null. Skipped are fields that are already null and
      // the exempt one, which the desired document may lack without meaning a removal.
      if (desired.contains(field) || (exempt && field == *exempt) || stamped.value.is_null()) continue;
      df_push(out, op::CatalogSet{std::string(kind), std::string(id), field, nullptr});
    }
  }
  // A new or revived entry without any field would otherwise produce no operation and never come
  // into being. Writing its id gives the store something to create it from.
  if (state != EntryState::live && out.size() == before)
    df_push(out, op::CatalogSet{std::string(kind), std::string(id), "id", json::Value(id)});
}

void diff_kind(WireOps& out, std::string_view kind, const Map<Entry>& base, const Map<Entry>& desired) {
  for (const auto& [id, entry] : desired) {
    const auto it = base.find(id);
    if (it == base.end()) {
      diff_fields(out, kind, id, nullptr, EntryState::absent, entry.fields, std::nullopt);
    } else {
      // An entry marked deleted in the base but wanted again is treated as revived, so all its
      // desired fields are written anew.
      const EntryState state = it->second.deleted ? EntryState::deleted : EntryState::live;
      diff_fields(out, kind, id, &it->second.fields, state, entry.fields, std::nullopt);
    }
  }
  for (const auto& [id, entry] : base) {
    // Entries already deleted in the base are passed over, so their deletion isn't sent again on
    // each save.
    if (entry.deleted || desired.contains(id)) continue;
    df_push(out, op::CatalogDelete{std::string(kind), id});
    // The order key is removed along with the entry, so no key is left behind for an id that is
    // gone.
    df_push(out, op::OrderSet{std::string(kind), id, std::nullopt});
  }
}

// Keeps the longest run of ids whose base keys already ascend and gives new keys to the rest. With
// A, B, C, D at keys k1 to k4 and the wanted order A, C, B, D, the run kept is A, B, D. Only C is
// written, with a key between k1 and k2.
void diff_order(WireOps& out, std::string_view list, const std::vector<std::string_view>& desired_ids,
                const Map<std::string>& base_order) {
  const std::size_t n = desired_ids.size();
  // The pointers refer into base_order and stay null where an id has no usable key; such an id
  // can't join the kept run.
  std::vector<const std::string*> keys(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = base_order.find(desired_ids[i]);
    if (it != base_order.end() && df_valid_key(it->second)) keys[i] = &it->second;
  }
  // Longest strictly increasing run of base keys: patience sorting.
  std::vector<std::size_t> tails;  // index of the smallest tail of each length
  std::vector<std::ptrdiff_t> prev(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == nullptr) continue;
    // The lower bound makes the run strictly increasing: an equal key replaces a tail and does not
    // extend it. Of two ids sharing a key at most one is kept, and the other gets a new key.
    const auto pos = std::lower_bound(tails.begin(), tails.end(), i, [&](std::size_t t, std::size_t x) {
      return *keys[t] < *keys[x];
    });
    // Each index remembers the one before it in its run, with -1 for the first, so the run can be
    // walked back from the last tail.
    if (pos != tails.begin()) prev[i] = static_cast<std::ptrdiff_t>(*(pos - 1));
    if (pos == tails.end())
      tails.push_back(i);
    else
      *pos = i;
  }
  std::vector<bool> kept(n, false);
  if (!tails.empty())
    for (auto i = static_cast<std::ptrdiff_t>(tails.back()); i >= 0; i = prev[static_cast<std::size_t>(i)])
      kept[static_cast<std::size_t>(i)] = true;

  // Operations are collected apart from the output, so a failed attempt can be thrown away without
  // touching what earlier steps appended.
  WireOps ops;
  // Holds the last key placed, kept or new. Several moved ids in a row therefore ascend, each
  // starting from the key before it.
  std::optional<std::string> previous;
  std::size_t next_kept = 0;
  bool failed = false;
  for (std::size_t i = 0; i < n && !failed; ++i) {
    if (kept[i]) {
      previous = *keys[i];
      continue;
    }
    // The search resumes only after the last kept position has been passed, so the scan over the
    // whole list stays linear.
    if (next_kept <= i) {
      next_kept = i + 1;
      while (next_kept < n && !kept[next_kept]) ++next_kept;
    }
    std::optional<std::string_view> upper;
    // Without a kept id further on there is no upper bound, and the new key only has to follow the
    // previous one.
    if (next_kept < n) upper = *keys[next_kept];
    std::optional<std::string_view> lower;
    if (previous) lower = *previous;
    auto key = order::order_key_between(lower, upper);
    if (!key) {
      failed = true;
      break;
    }
    df_push(ops, op::OrderSet{std::string(list), std::string(desired_ids[i]), *key});
    previous = std::move(*key);
  }
  // If no key fits somewhere, the whole list is spread out afresh. The partial operations must go
  // first, because their keys were chosen around base keys that are now being replaced. Ids that
  // already hold their new key are skipped.
  if (failed) {
    ops.clear();
    const auto spread = order::evenly_spaced_keys(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto it = base_order.find(desired_ids[i]);
      if (it != base_order.end() && it->second == spread[i]) continue;
      df_push(ops, op::OrderSet{std::string(list), std::string(desired_ids[i]), spread[i]});
    }
  }
  for (auto& o : ops) out.push_back(std::move(o));
}

// Going through the encoded text and the converter means the comparison covers just what the
// workspace file can express. A failure in either step returns a reason and no operations, so a
// partial list is never sent.
std::expected<WireOps, std::string> diff_ops(const StoreDoc& base, const workspace::Workspace& ws) {
  auto text = workspace_codec::encode(ws);
  if (!text) return std::unexpected("encodeFailed err=" + text.error());
  // The base's engine id is passed on so that the bindings in the converted document are filed
  // under the same id that is looked up below.
  auto converted = migrate::convert_v1(*text, {}, base.engine_id, df_now_ms(), true);
  if (!converted) return std::unexpected(std::string(migrate::reason_word(converted.error())));
  const StoreDoc& want = *converted;
  const auto& bc = base.catalog;
  const auto& wc = want.catalog;
  WireOps out;

  // Projects and their binding for this engine.
  std::unordered_set<std::string_view> live_base_projects;
  // These views point into the base document. The set records which projects were live before this
  // change, which the thread deletions below need.
  for (const auto& [id, p] : bc.projects)
    if (!p.deleted) live_base_projects.insert(id);
  for (const auto& [id, project] : wc.projects) {
    const auto it = bc.projects.find(id);
    const EntryState state =
        it == bc.projects.end() ? EntryState::absent : (it->second.deleted ? EntryState::deleted : EntryState::live);
    // The field gitIdentity is exempt: its absence from the converted project must not clear the
    // value in the store.
    diff_fields(out, "projects", id, it == bc.projects.end() ? nullptr : &it->second.fields, state, project.fields,
                "gitIdentity");
    const auto binding = project.bindings.find(base.engine_id);
    // A project without a binding here leaves the stored binding alone; nothing is sent to remove
    // it.
    if (binding == project.bindings.end()) continue;
    if (state == EntryState::live) {
      // Only a live project can skip an equal binding. For a new or revived one it is always sent.
      const auto have = it->second.bindings.find(base.engine_id);
      if (have != it->second.bindings.end() && have->second.value == binding->second.value) continue;
    }
    df_push(out, op::BindingSet{id, base.engine_id, binding->second.value});
  }
  for (const auto& [id, p] : bc.projects) {
    if (p.deleted || wc.projects.contains(id)) continue;
    df_push(out, op::CatalogDelete{"projects", id});
    df_push(out, op::OrderSet{"projects", id, std::nullopt});
  }

  // Threads.
  std::unordered_set<std::string_view> recreated;
  const auto owned_here = threads::Owner::owned(base.engine_id);
  for (const auto& [id, thread] : want.threads) {
    const auto it = base.threads.find(id);
    if (it == base.threads.end()) {
      // A new thread is sent whole. The owner follows as a separate operation only when its state
      // is something other than "owned".
      df_push(out, op::ThreadUpsert{json::Value(thread.record), thread.project_id});
      if (thread.owner.state != "owned") df_push(out, op::OwnerSet{id, df_owner_value(thread.owner)});
      continue;
    }
    const ThreadEntry& have = it->second;
    // A move to another project is sent as a delete followed by a fresh upsert. In the reverse
    // order the delete would remove the thread just written.
    if (have.project_id != thread.project_id) {
      df_push(out, op::ThreadDelete{id});
      df_push(out, op::ThreadUpsert{json::Value(thread.record), thread.project_id});
      if (!df_same_owner(thread.owner, owned_here)) df_push(out, op::OwnerSet{id, df_owner_value(thread.owner)});
      // Remembered so that the order key is sent again further down, even if it is the same as
      // before the delete.
      recreated.insert(id);
      continue;
    }
    if (!df_same_object(have.record, thread.record)) {
      // The patch below is built from members of the new record, so it would miss one that has
      // disappeared. A single dropped member therefore makes the whole record go out.
      bool lost_field = false;
      for (const auto& m : have.record)
        if (!thread.record.contains(m.key())) lost_field = true;
      if (lost_field) {
        df_push(out, op::ThreadUpsert{json::Value(thread.record), thread.project_id});
      } else {
        json::Object fields;
        for (const auto& m : thread.record) {
          const json::Value* old = have.record.if_contains(m.key());
          if (old == nullptr || !df_same_value(*old, m.value())) fields.emplace(m.key(), m.value());
        }
        df_push(out, op::ThreadPatch{id, std::move(fields)});
      }
    }
    // The workspace file knows only an agent's host, not where its hand-off
    // stands: the import's owner is a default, so an owner is rewritten only
    // when the agent moved to another host (or off one). Rewriting it on every
    // save would turn cached threads back into waiting ones and drop the
    // host's authoritative record.
    if (!df_same_owner(thread.owner, have.owner) && thread.owner.host_id != have.owner.host_id)
      df_push(out, op::OwnerSet{id, df_owner_value(thread.owner)});
  }
  for (const auto& [id, thread] : base.threads) {
    // Threads are deleted only if their project was live in the base, which includes a project
    // removed by this very diff. Those under a project deleted earlier are left alone, so their
    // deletes aren't repeated on each save.
    if (want.threads.contains(id) || !live_base_projects.contains(thread.project_id)) continue;
    df_push(out, op::ThreadDelete{id});
  }

  diff_kind(out, "tasks", bc.tasks, wc.tasks);
  diff_kind(out, "hosts", bc.hosts, wc.hosts);
  diff_kind(out, "browserProfiles", bc.browser_profiles, wc.browser_profiles);

  // Settings are one entry with an empty id that counts as live, so only changed fields are sent
  // and the fallback that writes an id never applies.
  diff_fields(out, "settings", "", &bc.settings.fields, EntryState::live, wc.settings.fields, std::nullopt);

  const json::Object want_extra = df_extra_object(want);
  const json::Object have_extra = df_extra_object(base);
  for (const auto& m : want_extra) {
    // Extra members are compared and sent whole: a change deep inside one rewrites that entire
    // member.
    const json::Value* old = have_extra.if_contains(m.key());
    if (old == nullptr || *old != m.value()) df_push(out, op::CatalogSet{"workspace", "", m.key(), m.value()});
  }
  for (const auto& m : have_extra)
    if (!want_extra.contains(m.key())) df_push(out, op::CatalogSet{"workspace", "", m.key(), nullptr});

  // The converted keys serve only to establish the wanted sequence. diff_order then expresses it
  // with the base's keys where it can, so a save that moves nothing normally sends nothing.
  diff_order(out, "projects", in_key_order(df_ids(wc.projects), wc.order.projects), bc.order.projects);

  // A thread's key is computed from its own record and id, not from its neighbours, so it can be
  // compared directly and a change to one thread leaves the other keys alone.
  for (const auto& [id, thread] : want.threads) {
    const std::string key =
        order::thread_key(df_important(thread.record), df_v1_order(thread), df_created_at(thread.record), id);
    const auto have = bc.order.threads.find(id);
    if (recreated.contains(id) || have == bc.order.threads.end() || have->second != key)
      df_push(out, op::OrderSet{"threads", id, key});
  }

  // These come after diff_kind, so an entry created in this diff already has its fields in the
  // list before its order key follows.
  diff_order(out, "tasks", in_key_order(df_ids(wc.tasks), wc.order.tasks), bc.order.tasks);
  diff_order(out, "hosts", in_key_order(df_ids(wc.hosts), wc.order.hosts), bc.order.hosts);
  diff_order(out, "browserProfiles", in_key_order(df_ids(wc.browser_profiles), wc.order.browser_profiles),
             bc.order.browser_profiles);
  // An empty list is a normal result and means the store already matches the workspace.
  return out;
}

}  // namespace store::engine_backend
