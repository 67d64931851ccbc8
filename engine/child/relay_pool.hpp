// What a child's output pump makes for every line it relays, pooled: the
// holder of the line's text, the control block that shares it, and the
// published message. Each is made on the pump's thread and mostly let go of
// on a subscriber's, about as fast as the pump makes them; blocks passed
// between two threads through malloc make the two contend for its arena lock
// (a system call on each side), and freshly allocated blocks are cold. Used
// by the Claude Code stdout pump (engine/child/ops/stdout_pump.cpp) and the
// seam of the JSON-RPC drivers (engine/child/ops/seam.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "engine/child/events.hpp"
#include "engine/child/line.hpp"
#include "json/value.hpp"

namespace child::relay {

// Top-level values a store keeps, and the longest key of one it keeps.
inline constexpr std::size_t kKeptValues = 64;
inline constexpr std::size_t kKeptKeyMax = 512;

// Memory blocks of kSize bytes for what the pump makes per relayed line (the
// control block of the text's holder, the published message): each is made
// on the pump's thread and mostly let go of on a subscriber's, about as fast
// as the pump makes them, and blocks passed between two threads through
// malloc make the two contend for its arena lock, a system call on each
// side. Blocks come back on any thread onto a lock-free list the pump takes
// whole.
template <std::size_t kSize>
class BlockPool {
 public:
  static constexpr std::size_t kBlock = kSize;
  static constexpr std::size_t kKept = 512;  // most blocks kept for reuse

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    free_all(given_.exchange(nullptr, std::memory_order_acquire));
    free_all(spare_);
  }

  // A block of kBlock bytes (aligned as operator new aligns). For the pump only.
  void* take() {
    if (spare_ == nullptr) {
      settle();
      spare_ = given_.exchange(nullptr, std::memory_order_acquire);
    }
    if (spare_ == nullptr) return ::operator new(kBlock);
    Node* node = spare_;
    spare_ = node->next;
    if (++taken_ == kCountBatch) settle();
    node->~Node();
    unpoison(node);
    // The next block was last written on another thread: fetch it while this one is filled.
    if (spare_ != nullptr) {
      for (std::size_t at = 0; at < kBlock; at += 64) __builtin_prefetch(reinterpret_cast<const char*>(spare_) + at, 1);
    }
    return node;
  }

  // Keeps a block take() gave (or frees it when enough are kept). Any thread.
  void give(void* block) {
    if (kept_.fetch_add(1, std::memory_order_relaxed) >= kKept) {
      kept_.fetch_sub(1, std::memory_order_relaxed);
      ::operator delete(block, kBlock);
      return;
    }
    Node* node = ::new (block) Node{given_.load(std::memory_order_relaxed)};
    poison(node);
    // Only whole lists are ever taken off, so a push cannot be misled by a
    // node that left and came back (no ABA).
    while (!given_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

 private:
  struct Node {
    Node* next;
  };
  static_assert(sizeof(Node) <= kSize);

  // A kept block is out of bounds for the address sanitizer, but for its
  // link: what is used after it went is found as if its block were freed.
  static void poison(Node* node) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(node) + sizeof(Node), kBlock - sizeof(Node));
#else
    (void)node;
#endif
  }
  static void unpoison(Node* node) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(node, kBlock);
#else
    (void)node;
#endif
  }

  // Counts the blocks taken since the last call out of kept_. Walking a list
  // handed back to count it would fetch every block, written last on another
  // thread, one after the other.
  void settle() {
    if (taken_ > 0) kept_.fetch_sub(std::exchange(taken_, 0), std::memory_order_relaxed);
  }

  static void free_all(Node* node) {
    while (node != nullptr) {
      Node* next = node->next;
      node->~Node();
      unpoison(node);
      ::operator delete(static_cast<void*>(node), kBlock);
      node = next;
    }
  }

  static constexpr std::size_t kCountBatch = 32;  // blocks taken between two updates of kept_

  std::atomic<Node*> given_{nullptr};  // blocks handed back, newest first
  // Blocks on given_ and spare_, and up to kCountBatch taken off spare_
  // lately (give() may pass the mark by a few).
  std::atomic<std::size_t> kept_{0};
  Node* spare_ = nullptr;              // blocks taken off given_, not yet used; the pump's only
  std::size_t taken_ = 0;              // blocks taken off spare_ and not yet counted out of kept_; the pump's only
};

// A relayed line's text (and, when the store keeps none for it, the value
// read of it). Let go of, it goes back to its store's pool with its text's
// storage, which the next line's text trades places with: the storage of the
// relayed texts stays with the pump instead of being freed on the
// subscribers' threads and allocated again on the pump's.
struct Relayed {
  std::string text;
  std::optional<json::Value> own{};  // the top-level value, when the store keeps none for it
  Relayed* next = nullptr;           // the next spare holder, while this one is spare
};

// Spare holders, handed back on any thread onto a lock-free list the pump
// takes whole (as a BlockPool's blocks).
class HolderPool {
 public:
  static constexpr std::size_t kKept = 256;                       // most holders kept for reuse
  static constexpr std::size_t kKeptText = line::kStockCapacity;  // a longer text's storage is freed

  HolderPool() = default;
  HolderPool(const HolderPool&) = delete;
  HolderPool& operator=(const HolderPool&) = delete;
  ~HolderPool() {
    delete_all(given_.exchange(nullptr, std::memory_order_acquire));
    delete_all(spare_);
  }

  // A holder with an empty text (its storage kept) and no value. For the pump only.
  Relayed* take() {
    if (spare_ == nullptr) {
      settle();
      spare_ = given_.exchange(nullptr, std::memory_order_acquire);
    }
    if (spare_ == nullptr) return new Relayed();
    Relayed* relayed = spare_;
    spare_ = relayed->next;
    if (++taken_ == kCountBatch) settle();
    relayed->next = nullptr;
    relayed->text.clear();
    // The next holder was last written on another thread: fetch it while this one is filled.
    if (spare_ != nullptr) {
      __builtin_prefetch(spare_, 1);
      __builtin_prefetch(reinterpret_cast<const char*>(spare_) + 64, 1);
    }
    return relayed;
  }

  // Keeps a holder take() gave (or deletes it when enough are kept). Any thread.
  void give(Relayed* relayed) {
    relayed->own.reset();
    if (kept_.fetch_add(1, std::memory_order_relaxed) >= kKept) {
      kept_.fetch_sub(1, std::memory_order_relaxed);
      delete relayed;
      return;
    }
    // The text is emptied when the holder is taken again: its storage is
    // then written on the pump's thread only.
    if (relayed->text.capacity() > kKeptText) std::string().swap(relayed->text);
    relayed->next = given_.load(std::memory_order_relaxed);
    // Only whole lists are ever taken off: no ABA.
    while (!given_.compare_exchange_weak(relayed->next, relayed, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
  }

 private:
  // Counts the holders taken since the last call out of kept_ (see BlockPool::settle).
  void settle() {
    if (taken_ > 0) kept_.fetch_sub(std::exchange(taken_, 0), std::memory_order_relaxed);
  }

  static void delete_all(Relayed* relayed) {
    while (relayed != nullptr) delete std::exchange(relayed, relayed->next);
  }

  static constexpr std::size_t kCountBatch = 32;  // holders taken between two updates of kept_

  std::atomic<Relayed*> given_{nullptr};  // holders handed back, newest first
  // Holders on given_ and spare_, and up to kCountBatch taken off spare_
  // lately (give() may pass the mark by a few).
  std::atomic<std::size_t> kept_{0};
  Relayed* spare_ = nullptr;              // holders taken off given_, not yet used; the pump's only
  std::size_t taken_ = 0;                 // holders taken off spare_ and not yet counted out of kept_; the pump's only
};

// Most deltas the record handling publishes in one step (Store::deltas): a
// run's holders and blocks come back all at once when it pushes as many old
// ones out of the reply kept (child/in_flight.hpp), and the pools keep them
// all for the next run instead of freeing some.
inline constexpr std::size_t kRunDeltas = 128;
static_assert(2 * kRunDeltas <= HolderPool::kKept && 2 * kRunDeltas <= BlockPool<128>::kKept);

// What the lines one pump relays share, for as long as any of them is held:
// the holders of their texts and the blocks of their control blocks and
// published messages, handed back as each is let go of; the line reader's
// text stock; and the top-level values of the records read at their top
// level only (a few kinds, each the same for every delta of a turn).
//
// Counts its holders itself: the pump, and every block made from its pools.
// A count shared by the pump's thread and a subscriber's, bumped for each
// block on one and dropped on the other, would move its cache line between
// them twice per block; the pump buys references in batches instead.
class Store {
 public:
  Store() = default;  // with one reference, the pump's
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One more holder (a block being made). For the pump only.
  void add_ref() {
    if (prepaid_ == 0) {
      refs_.fetch_add(kRefBatch, std::memory_order_relaxed);
      prepaid_ = kRefBatch;
    }
    --prepaid_;
  }
  // `n` holders fewer; the last one deletes the store. Any thread.
  void release(std::size_t n = 1) {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }
  // The pump lets go: its own reference and those bought but not given.
  void release_pump() { release(std::exchange(prepaid_, 0) + 1); }

  const std::shared_ptr<line::TextStock> texts = std::make_shared<line::TextStock>();  // the line reader's
  // Deltas made and not yet published: the record handling publishes a run
  // of them in one step (wire::claude::publish_pending). For the pump only.
  std::vector<EventPtr> deltas;
  HolderPool holders;
  BlockPool<128> small_blocks;  // a holder's control block
  BlockPool<512> large_blocks;  // a published message

  template <std::size_t kSize>
  auto& pool() {
    if constexpr (kSize <= 128) {
      return small_blocks;
    } else {
      return large_blocks;
    }
  }

  // The value kept under `key`, or null. For the pump only.
  const json::Value* find(std::string_view key) {
    if (last_ < keys_.size() && keys_[last_] == key) return values_[last_].get();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) {
        last_ = i;
        return values_[i].get();
      }
    }
    return nullptr;
  }

  // Keeps `value` under `key` for the store's life; null when the store is
  // full. For the pump only.
  const json::Value* keep(std::string_view key, json::Value value) {
    if (keys_.size() >= kKeptValues || key.size() > kKeptKeyMax) return nullptr;
    keys_.emplace_back(key);
    values_.push_back(std::make_unique<const json::Value>(std::move(value)));
    last_ = keys_.size() - 1;
    return values_.back().get();
  }

 private:
  static constexpr std::size_t kRefBatch = 256;

  ~Store() = default;

  std::atomic<std::size_t> refs_{1};  // holders, and references the pump bought ahead
  std::size_t prepaid_ = 0;           // references bought and not yet given; the pump's only
  // Written by the pump only; a kept value never moves.
  std::vector<std::string> keys_;                           // each value's scalars, described
  std::vector<std::unique_ptr<const json::Value>> values_;  // the value of keys_[i]
  std::size_t last_ = 0;                                    // the index found or kept last
};

// Allocates one object from a store's block pools (what fits a block) and
// holds the store for as long as the object's block lives. Allocates on the
// pump's thread only (the store's add_ref); deallocates on any.
template <class T>
struct PoolAllocator {
  using value_type = T;

  explicit PoolAllocator(Store* s) : store(s) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : store(other.store) {}  // NOLINT: rebinding

  static constexpr bool kPooled = sizeof(T) <= 512 && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  T* allocate(std::size_t n) {
    T* p = nullptr;
    if constexpr (kPooled) {
      if (n == 1) p = static_cast<T*>(store->pool<sizeof(T)>().take());
    }
    if (p == nullptr) p = std::allocator<T>().allocate(n);
    store->add_ref();
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    Store* const holder = store;  // `this` may live in the block
    bool pooled = false;
    if constexpr (kPooled) {
      if (n == 1) {
        holder->pool<sizeof(T)>().give(p);
        pooled = true;
      }
    }
    if (!pooled) std::allocator<T>().deallocate(p, n);
    holder->release();
  }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const {
    return store == other.store;
  }

  Store* store;
};

// Hands a holder back to its store's pool once its last holder lets go of it.
struct Recycle {
  Store* store;  // held by the holder's control block, made with a PoolAllocator of it
  void operator()(Relayed* relayed) const { store->holders.give(relayed); }
};

// The pump's own reference to a store of its own, let go of with it.
class PumpStore {
 public:
  PumpStore() : store_(new Store()) {}
  // Deltas never published (the pump failed mid-burst) hold the store: they go first.
  ~PumpStore() {
    store_->deltas.clear();
    store_->release_pump();
  }
  PumpStore(const PumpStore&) = delete;
  PumpStore& operator=(const PumpStore&) = delete;

  Store* get() const { return store_; }

 private:
  Store* store_;
};

// A holder for the text of a relayed line: `line`'s storage when `text` is
// all of it (`line` then gets the holder's spare storage, empty), else a copy
// of `text`. For the pump only.
inline std::shared_ptr<Relayed> relay(Store* store, std::string& line, std::string_view text) {
  const bool whole = text.data() == line.data() && text.size() == line.size();
  Relayed* relayed = store->holders.take();
  if (whole) {
    relayed->text.swap(line);
    line.clear();
  } else {
    relayed->text.assign(text);
  }
  return std::shared_ptr<Relayed>(relayed, Recycle{store}, PoolAllocator<Relayed>(store));
}

// `msg` ready to publish, its memory from the store's pool. For the pump only.
inline EventPtr publication(Store* store, protocol::ServerMsg msg) {
  return std::allocate_shared<Published>(PoolAllocator<Published>(store), std::move(msg));
}

}  // namespace child::relay
