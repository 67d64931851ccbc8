// The page bridge: the pages' calls and their answers, the interface kept on
// its origin, its web processes' ends, and the "vantory" scheme.
#include "app/platform/gtk_shell.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/context/context.hpp"
#include "app/platform/gtk_shell_parts.hpp"
#include "app/platform/modules/opener.hpp"
#include "app/platform/page_call.hpp"

namespace platform {

using namespace shell_parts;

namespace {

// The page's reply and the script context its value is made in. Both are
// released on the main thread only; elsewhere (after the run loop ended)
// they are left to the process's end.
class ReplyRef {
 public:
  ReplyRef(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_(main) {}
  ReplyRef(ReplyRef&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)), main_(other.main_) {}
  ReplyRef(const ReplyRef&) = delete;
  ReplyRef& operator=(const ReplyRef&) = delete;
  ReplyRef& operator=(ReplyRef&&) = delete;
  ~ReplyRef() {
    if (std::this_thread::get_id() != main_) return;
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
  }
  WebKitScriptMessageReply* reply() const { return reply_; }
  JSCContext* context() const { return context_; }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_;
};

// Answers one page call: on the main thread, to the page that made it, or
// not at all when that web view is gone or shows another page since.
class PageResponder final : public api::Responder {
 public:
  PageResponder(std::weak_ptr<GtkShell> shell, std::shared_ptr<MainQueue> main, std::weak_ptr<WebviewRec> view,
                std::uint64_t generation, std::string command, ReplyRef reply)
      : shell_(std::move(shell)),
        main_(std::move(main)),
        view_(std::move(view)),
        generation_(generation),
        command_(std::move(command)),
        reply_(std::make_shared<ReplyRef>(std::move(reply))) {}

  void json(std::string text) override { send('j', std::move(text)); }
  void bytes(std::vector<std::uint8_t> body) override { send('b', base64_encode(body.data(), body.size())); }
  void error(std::string text) override { send('e', std::move(text)); }

 private:
  void send(char kind, std::string value) {
    // the reply moves into the task: its last reference must go on the main thread
    auto task = [shell = shell_, view = view_, generation = generation_, command = command_,
                 reply = std::move(reply_), kind, value = std::move(value)]() mutable {
      auto rec = view.lock();
      if (!rec || rec->generation != generation) {
        log(fmt::format("[vantory] INFO ipc.answer-dropped cmd={} reason={}", log_safe(command),
                        rec ? "navigated" : "gone"));
        return;
      }
      if (kind == 'e') {
        webkit_script_message_reply_return_error_message(reply->reply(), value.c_str());
        if (auto s = shell.lock()) s->on_answered(command, *rec);
        return;
      }
      std::string text;
      text.reserve(value.size() + 1);
      text.push_back(kind);
      text += value;
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* answer = jsc_value_new_string_from_bytes(reply->context(), bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply->reply(), answer);
      g_object_unref(answer);
      if (auto s = shell.lock()) s->on_answered(command, *rec);
    };
    main_->post(std::move(task));
  }

  std::weak_ptr<GtkShell> shell_;
  std::shared_ptr<MainQueue> main_;
  std::weak_ptr<WebviewRec> view_;
  std::uint64_t generation_;
  std::string command_;
  std::shared_ptr<ReplyRef> reply_;
};

// A window as api::Window: every operation runs on the main thread against
// the window's record, found by label.

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  return "unknown";
}

}  // namespace

namespace shell_parts {

// ---- GLib signal trampolines ----------------------------------------------------

gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  rec->shell->on_page_message(*rec, message, reply);
  return TRUE;
}

void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    rec->shell->on_main_frame_load(*rec);
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  rec->shell->on_load_committed(*rec);
}

void on_process_gone_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  rec->shell->on_process_gone(*rec, reason);
}

// An interface web view's main frame is kept on its origin when its page
// comes: WebKit asks for navigations of every frame alike, its answer for the
// main frame's page tells them apart (a frame of another origin is left to
// the page's policy).
gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // of a frame or of the main frame: the main frame's load start tells
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    rec->asked = uri ? uri : "";
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
  if (rec->shell->on_navigation(*rec, WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
  return TRUE;  // decided: ignored
}

// A main-frame load of another origin that fails before any answer came
// (no such host, nothing listening) never reaches the response decision;
// WebKit's error page would then replace the interface. Handled here, it
// shows nothing and the interface stays.
gboolean on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  // a load refused at its start or at its response ends here too: it was logged there
  const bool refused =
      error && (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
  return rec->shell->on_load_failed(*rec, failing_uri ? failing_uri : "", !refused) ? TRUE : FALSE;
}

}  // namespace shell_parts

// ---- the page bridge ---------------------------------------------------------------------------

void GtkShell::on_load_committed(WebviewRec& rec) {
  if (rec.window_label == "main" && rec.label == rec.window_label) startup_->mark("committed");
  ++rec.generation;
  listeners_.reset(rec.id, rec.generation);
}

// WebKitGTK names no frame at its navigation decision (a frame of another
// origin is the page's own affair), and its view's URI still names the page
// when the main frame's load starts; the main frame's load start follows its
// navigation decision at once, before any answer, so the address that
// decision was asked about is the load's. A main-frame load of another
// origin stops there, whether its host answers or not, and the plug-ins'
// hook is asked about it (a web page then goes to the user's browser).
void GtkShell::on_main_frame_load(WebviewRec& rec) {
  if (!rec.origin) return;
  std::string target;
  if (rec.asked) {
    target = std::move(*rec.asked);
    rec.asked.reset();
  } else if (const char* uri = webkit_web_view_get_uri(rec.view)) {
    target = uri;
  }
  if (url_origin(target) == rec.origin) {
    rec.stopped.reset();
    return;
  }
  webkit_web_view_stop_loading(rec.view);
  const bool again = rec.stopped == target;
  rec.stopped = target;
  if (again) return;
  for (const auto& p : plugins_.all()) {
    if (p->navigation) (void)p->navigation(*this, rec.label, target);
  }
  log(fmt::format("[vantory] WARN shell.navigation_refused webview={} scheme={}", log_safe(rec.label),
                  log_safe(url_scheme(target))));
}

bool GtkShell::on_navigation(WebviewRec& rec, WebKitResponsePolicyDecision* decision) {
  if (!rec.origin || !webkit_response_policy_decision_is_main_frame_main_resource(decision)) return true;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
  const std::string target = asked ? asked : "";
  const std::string landed = answered ? answered : target;  // after redirects
  const bool asked_own = url_origin(target) == rec.origin;
  if (!asked_own && rec.stopped == target) {
    // stopped at its start, and refused there; its answer came all the same
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return false;
  }
  bool plugins_allow = true;
  for (const auto& p : plugins_.all()) {
    if (p->navigation && !p->navigation(*this, rec.label, target)) plugins_allow = false;
  }
  if (asked_own && url_origin(landed) == rec.origin) {
    if (plugins_allow) return true;  // the page's own
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return false;
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  log(fmt::format("[vantory] WARN shell.navigation_refused webview={} scheme={}", log_safe(rec.label),
                  log_safe(url_scheme(asked_own ? landed : target))));
  return false;
}

bool GtkShell::on_load_failed(WebviewRec& rec, const std::string& failing_uri, bool log_it) {
  if (!rec.origin || url_origin(failing_uri) == rec.origin) return false;  // the page's own: WebKit's handling
  // one stopped at its start may still fail on its own first (no such host)
  if (rec.stopped == failing_uri) log_it = false;
  if (log_it)
    log(fmt::format("[vantory] WARN shell.navigation_refused webview={} scheme={}", log_safe(rec.label),
                    log_safe(url_scheme(failing_uri))));
  return true;
}

void GtkShell::on_process_gone(WebviewRec& rec, WebKitWebProcessTerminationReason reason) {
  on_load_committed(rec);  // the page is gone: its answers and listeners with it
  // one the application ended itself is not brought back
  const bool ours = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  const bool reload = !ours && rec.reloads.take(ReloadBudget::Clock::now());
  std::string outcome = reload ? "yes"
                        : ours ? "no"
                               : fmt::format("refused reloads={} within_s={}", ReloadBudget::kReloads,
                                             ReloadBudget::kWithin.count());
  log(fmt::format("[vantory] WARN shell.web_process_ended webview={} reason={} reload={}", log_safe(rec.label),
                  termination_reason(reason), outcome));
  if (!reload) return;
  // after the signal's emission, and only while the web view is still ours
  std::weak_ptr<WebviewRec> weak;
  for (auto& w : windows_) {
    for (auto& v : w->webviews) {
      if (v.get() == &rec) weak = v;
    }
  }
  main_->post([weak] {
    auto view = weak.lock();
    if (!view) return;
    webkit_web_view_reload(view->view);
  });
}

void GtkShell::on_page_message(WebviewRec& rec, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto field = [&](unsigned i) { return jsc_value_object_get_property_at_index(message, i); };
  if (!jsc_value_is_array(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return;
  }
  JSCValue* cmd = field(0);
  JSCValue* body = field(1);
  JSCValue* headers = field(2);
  JSCValue* raw = field(3);
  bool well_formed = jsc_value_is_string(cmd) && jsc_value_is_string(body) && jsc_value_is_string(headers) &&
                     jsc_value_is_boolean(raw);
  std::string name, body_text, headers_text;
  bool is_raw = false;
  if (well_formed) {
    auto text = [](JSCValue* v) {
      char* s = jsc_value_to_string(v);
      std::string out(s ? s : "");
      g_free(s);
      return out;
    };
    name = text(cmd);
    body_text = text(body);
    headers_text = text(headers);
    is_raw = jsc_value_to_boolean(raw) != 0;
  }
  g_object_unref(cmd);
  g_object_unref(body);
  g_object_unref(headers);
  g_object_unref(raw);
  if (!well_formed) {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return;
  }
  const char* uri = webkit_web_view_get_uri(rec.view);
  auto verdict = admit(context_.authority, name, rec.window_label, rec.label, uri ? uri : "");
  if (!verdict.admitted) {
    log(fmt::format("[vantory] WARN ipc.refused cmd={} window={} webview={} local={}", log_safe(name),
                    log_safe(rec.window_label), log_safe(rec.label), app_context::is_local_url(uri ? uri : "")));
    webkit_script_message_reply_return_error_message(reply, verdict.error.c_str());
    return;
  }
  auto call_body = body_from_bridge(std::move(body_text), headers_text, is_raw);
  if (!call_body) {
    webkit_script_message_reply_return_error_message(reply, call_body.error().c_str());
    return;
  }
  api::Invocation call;
  call.name = name;
  call.module = verdict.module;
  call.command = verdict.command;
  call.body = std::move(*call_body);
  call.window_label = rec.window_label;
  call.webview_label = rec.label;
  call.grants = std::move(verdict.grants);
  std::weak_ptr<WebviewRec> weak_view;
  for (auto& w : windows_) {
    for (auto& v : w->webviews) {
      if (v.get() == &rec) weak_view = v;
    }
  }
  call.resolver = api::Resolver(
      name, std::make_unique<PageResponder>(weak_from_this(), main_, weak_view, rec.generation, name,
                                            ReplyRef(reply, jsc_value_get_context(message), main_->main_id())));
  ipc_->push(std::move(call), CallTag{rec.id, rec.generation});
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  std::optional<app_context::Served> served;
  if (host == "localhost" && context_.assets) {
    std::vector<std::string> media;
    {
      std::lock_guard lock(media_mutex_);
      media = media_origins_;
    }
    served = app_context::serve(*context_.assets, path,
                                app_context::policy_with_sources(context_.config.csp, "media-src", media));
  }
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

api::Result<> GtkShell::allow_asset_file(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected("not an absolute path: " + path);
  asset_scope_.allow(path);
  return {};
}

api::Result<> GtkShell::allow_media_origin(const std::string& origin) {
  if (!app_context::is_loopback_origin(origin)) return std::unexpected("not a loopback origin: " + origin);
  std::lock_guard lock(media_mutex_);
  if (std::find(media_origins_.begin(), media_origins_.end(), origin) == media_origins_.end())
    media_origins_.push_back(origin);
  return {};
}

api::Result<> GtkShell::reveal_item(const std::string& path, api::RevealKind kind) {
  return modules::reveal_in_file_manager(*this, path, kind, [](api::Result<> shown) {
    if (!shown) log(fmt::format("[vantory] WARN shell.reveal_failed err={}", log_safe(shown.error())));
  });
}

api::Result<> GtkShell::open_file(const std::string& path) {
  return modules::open_with_default_application(*this, path, [](api::Result<> opened) {
    if (!opened) log(fmt::format("[vantory] WARN shell.open_failed err={}", log_safe(opened.error())));
  });
}

}  // namespace platform
