// One command call from a page, as the handlers see it: what was invoked, its
// body, where it came from, the grants that admitted it, and the one-shot
// resolver through which it is answered.
//
// A call is answered exactly once. The resolver may be moved to any thread and
// answered there; the shell carries the answer to the page on its own main
// thread, and drops it when the calling page has been reloaded or closed
// since. A resolver destroyed unanswered answers the error
// "<command> ended without an answer", so a page never waits on a call
// nobody holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace app_context {
struct Grant;
}

namespace api {

// A body of raw bytes (an ArrayBuffer from the page) with the headers the
// page gave it, in the page's order.
struct RawBody {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the page passed: the JSON text of its argument object, or raw bytes.
using Body = std::variant<std::string, RawBody>;

// Where an answer goes. Implemented by the shell for a page's call and by the
// tests' recording version; exactly one of the three is called, once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void json(std::string text) = 0;                 // a JSON value as compact text
  virtual void bytes(std::vector<std::uint8_t> body) = 0;  // an ArrayBuffer for the page
  virtual void error(std::string text) = 0;                // the promise is rejected with this text
};

// The one-shot answer of a call. Move-only; the first answer wins, later ones
// are ignored; an unanswered resolver answers an error when destroyed.
class Resolver {
 public:
  Resolver() = default;
  Resolver(std::string command, std::unique_ptr<Responder> responder)
      : command_(std::move(command)), responder_(std::move(responder)) {}
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void json(std::string text);
  void bytes(std::vector<std::uint8_t> body);
  void error(std::string text);
  // Answers JSON null.
  void null() { json("null"); }

  // Whether an answer can still be given.
  bool pending() const { return responder_ != nullptr; }

 private:
  std::string command_;                   // the full command name, for the unanswered error
  std::unique_ptr<Responder> responder_;  // null once answered
};

// One admitted call.
struct Invocation {
  std::string name;     // as invoked: "plugin:agents|gui_send", "log_event"
  std::string module;   // "agents" for "plugin:agents|…"; empty for the shell's own commands
  std::string command;  // the command within its module: "gui_send", "log_event"
  Body body;
  std::string window_label;   // the window holding the calling webview
  std::string webview_label;  // the calling webview
  // The grants that admitted the call, in table order; they point into the
  // application context, which outlives every call.
  std::vector<const app_context::Grant*> grants;
  Resolver resolver;

  // The JSON text of the arguments; empty for a raw body.
  const std::string* json() const { return std::get_if<std::string>(&body); }
  const RawBody* raw() const { return std::get_if<RawBody>(&body); }
};

}  // namespace api
