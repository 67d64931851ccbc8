#include "app/platform/ipc.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

namespace ipc_test {

// Records the one answer of a call.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> answers;  // "j:..." "b:n" "e:..."
  void add(std::string a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() >= n; });
  }
};

class Recorder final : public api::Responder {
 public:
  explicit Recorder(std::shared_ptr<Answer> a) : a_(std::move(a)) {}
  void json(std::string text) override { a_->add("j:" + text); }
  void bytes(std::vector<std::uint8_t> body) override { a_->add("b:" + std::to_string(body.size())); }
  void error(std::string text) override { a_->add("e:" + text); }

 private:
  std::shared_ptr<Answer> a_;
};

api::Invocation call(std::string name, std::shared_ptr<Answer> answer) {
  api::Invocation c;
  c.name = name;
  if (name.starts_with("plugin:")) {
    auto bar = name.find('|');
    c.module = name.substr(7, bar - 7);
    c.command = name.substr(bar + 1);
  } else {
    c.command = name;
  }
  c.body = std::string("{}");
  c.resolver = api::Resolver(name, std::make_unique<Recorder>(std::move(answer)));
  return c;
}

TEST(DispatchCall, RoutesByNameWithTheRefusalTexts) {
  platform::Plugins plugins;
  api::Plugin agents;
  agents.name = "agents";
  agents.invoke = [](api::Invocation& c) {
    if (c.command != "known") return false;
    c.resolver.json("1");
    return true;
  };
  api::Plugin thrower;
  thrower.name = "thrower";
  thrower.invoke = [](api::Invocation&) -> bool { throw std::runtime_error("boom"); };
  ASSERT_TRUE(plugins.add(std::make_shared<const api::Plugin>(agents)));
  ASSERT_FALSE(plugins.add(std::make_shared<const api::Plugin>(agents)));
  ASSERT_TRUE(plugins.add(std::make_shared<const api::Plugin>(thrower)));
  auto shell = [](api::Invocation& c) {
    if (c.command != "log_event") return false;
    c.resolver.null();
    return true;
  };
  struct Case {
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {"log_event", "j:null"},
      {"nope", "e:Command nope not found"},
      {"plugin:agents|known", "j:1"},
      {"plugin:agents|unknown", "e:Command plugin:agents|unknown not found"},
      {"plugin:absent|x", "e:plugin absent not found"},
      {"plugin:thrower|x", "e:Command plugin:thrower|x failed: boom"},
  };
  for (const Case& c : cases) {
    auto answer = std::make_shared<Answer>();
    auto inv = call(c.name, answer);
    platform::dispatch_call(inv, shell, plugins);
    inv = api::Invocation{};  // an unanswered resolver would answer here
    ASSERT_EQ(answer->answers.size(), 1u) << c.name;
    EXPECT_EQ(answer->answers[0], c.answer) << c.name;
  }
}

TEST(IpcThread, RunsCallsInOrderOnItsOwnThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::string> threads;
  std::set<std::uint64_t> tags;
  platform::IpcThread ipc([&](api::Invocation& c) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    order.push_back(std::stoi(c.command));
    threads.insert(name);
    tags.insert(platform::current_call()->webview);
    c.resolver.null();
  });
  auto answer = std::make_shared<Answer>();
  // pushed from four threads at once; each thread's calls keep their order
  std::vector<std::thread> pushers;
  std::mutex push_mutex;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        std::lock_guard lock(push_mutex);
        ASSERT_TRUE(ipc.push(call(std::to_string(t * 1000 + i), answer), {static_cast<std::uint64_t>(t), 1}));
      }
    });
  }
  for (auto& p : pushers) p.join();
  ASSERT_TRUE(answer->wait_for(1000));
  EXPECT_TRUE(ipc.stop(std::chrono::seconds(5)));
  EXPECT_EQ(threads, (std::set<std::string>{"vantory-ipc"}));
  EXPECT_EQ(tags.size(), 4u);
  std::array<int, 4> last{-1, -1, -1, -1};
  for (int v : order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  EXPECT_EQ(order.size(), 1000u);
  EXPECT_EQ(platform::current_call(), nullptr);
}

TEST(IpcThread, StopDropsQueuedCallsWithTheirUnansweredErrorAndRefusesNewOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  platform::IpcThread ipc([&, released](api::Invocation& c) {
    if (c.command == "block") {
      entered.set_value();
      released.wait();
    }
    c.resolver.null();
  });
  auto answer = std::make_shared<Answer>();
  ASSERT_TRUE(ipc.push(call("block", answer), {}));
  entered.get_future().wait();
  ASSERT_TRUE(ipc.push(call("queued", answer), {}));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets stop() start waiting
    release.set_value();
  });
  EXPECT_TRUE(ipc.stop(std::chrono::seconds(5)));
  releaser.join();
  EXPECT_FALSE(ipc.push(call("late", answer), {}));
  ASSERT_TRUE(answer->wait_for(3));
  EXPECT_EQ(answer->answers[0], "j:null");
  EXPECT_EQ(answer->answers[1], "e:queued ended without an answer");
  EXPECT_EQ(answer->answers[2], "e:late ended without an answer");
}

}  // namespace ipc_test
