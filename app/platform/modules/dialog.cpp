// The dialog plug-in: a message box and a file chooser, each modal to the
// calling window and answered from its response signal, so the main thread
// runs on while it shows.
#include "app/platform/modules/dialog.hpp"

#include <cctype>
#include <memory>

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/platform/modules/modules.hpp"
#include "app/platform/modules/on_main.hpp"
#include "kit/utf8.hpp"

namespace platform::modules {

namespace json = boost::json;

namespace {

// "ok-cancel", "okCancel", "OkCancel" and "ok_cancel" read alike.
std::string folded(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

api::Result<MessageRequest> read_message(const Args& args) {
  MessageRequest out;
  auto message = args.string("message");
  if (!message) return std::unexpected(message.error());
  out.message = std::move(*message);
  auto title = args.opt_string("title");
  if (!title) return std::unexpected(title.error());
  out.title = std::move(*title);
  auto kind = args.opt_string("kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind) {
    const std::string k = folded(**kind);
    if (k == "info") {
      out.kind = MessageKind::Info;
    } else if (k == "warning") {
      out.kind = MessageKind::Warning;
    } else if (k == "error") {
      out.kind = MessageKind::Error;
    } else {
      return std::unexpected(args.refuse("kind", "invalid value: expected info, warning or error"));
    }
  }
  auto buttons = args.opt_string("buttons");
  if (!buttons) return std::unexpected(buttons.error());
  if (*buttons) {
    const std::string b = folded(**buttons);
    if (b == "ok") {
      out.buttons = MessageButtons::Ok;
    } else if (b == "okcancel") {
      out.buttons = MessageButtons::OkCancel;
    } else if (b == "yesno") {
      out.buttons = MessageButtons::YesNo;
    } else {
      return std::unexpected(args.refuse("buttons", "invalid value: expected ok, okCancel or yesNo"));
    }
  }
  return out;
}

std::string_view dismissed_answer(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::Ok: return "ok";
    case MessageButtons::OkCancel: return "cancel";
    case MessageButtons::YesNo: return "no";
  }
  return "ok";
}

api::Result<OpenRequest> read_open(const Args& args) {
  OpenRequest out;
  auto title = args.opt_string("title");
  if (!title) return std::unexpected(title.error());
  out.title = std::move(*title);
  auto directory = args.opt_boolean("directory");
  if (!directory) return std::unexpected(directory.error());
  out.directory = directory->value_or(false);
  auto multiple = args.opt_boolean("multiple");
  if (!multiple) return std::unexpected(multiple.error());
  out.multiple = multiple->value_or(false);
  auto default_path = args.opt_string("defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  out.default_path = std::move(*default_path);
  if (args.members().contains("filters") && !args.members().at("filters").is_null()) {
    auto filters = args.array("filters");
    if (!filters) return std::unexpected(filters.error());
    for (const json::value& v : **filters) {
      constexpr std::string_view kShape = "invalid type: expected filters {name, extensions: [string]}";
      if (!v.is_object()) return std::unexpected(args.refuse("filters", kShape));
      Args filter(args.command(), v.as_object());
      auto name = filter.string("name");
      auto extensions = filter.strings("extensions");
      if (!name || !extensions) return std::unexpected(args.refuse("filters", kShape));
      out.filters.push_back(FileFilter{std::move(*name), std::move(*extensions)});
    }
  }
  return out;
}

namespace {

struct Pending {
  api::Resolver resolver;
  MessageButtons buttons = MessageButtons::Ok;
};

void show_message(api::App& app, api::Resolver& resolver, const std::string& label, const MessageRequest& request) {
  GtkWindow* parent = nullptr;
  if (auto target = gtk_target(app, label)) parent = target->toplevel;
  const GtkMessageType type = request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                              : request.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
  switch (request.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      break;
    case MessageButtons::YesNo:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
      break;
  }
  auto* pending = new Pending{std::move(resolver), request.buttons};
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* p = static_cast<Pending*>(data);
                          std::string_view answer = dismissed_answer(p->buttons);
                          if (response == GTK_RESPONSE_OK) answer = "ok";
                          if (response == GTK_RESPONSE_CANCEL) answer = "cancel";
                          if (response == GTK_RESPONSE_YES) answer = "yes";
                          if (response == GTK_RESPONSE_NO) answer = "no";
                          p->resolver.json(json_string(answer));
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

std::string case_folded_glob(const std::string& extension) {
  // "png" matches "x.png" and "x.PNG".
  std::string out = "*.";
  for (char c : extension) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void show_open(api::App& app, api::Resolver& resolver, const std::string& label, const OpenRequest& request) {
  GtkWindow* parent = nullptr;
  if (auto target = gtk_target(app, label)) parent = target->toplevel;
  const GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = request.title ? request.title->c_str() : (request.directory ? "Open Folder" : "Open File");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent, action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.default_path) {
    if (g_file_test(request.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, request.default_path->c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, request.default_path->c_str());
    }
  }
  if (!request.directory) {
    for (const FileFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& extension : f.extensions) {
        if (extension == "*") {
          gtk_file_filter_add_pattern(filter, "*");
        } else {
          gtk_file_filter_add_pattern(filter, case_folded_glob(extension).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* pending = new Pending{std::move(resolver), MessageButtons::Ok};
  g_object_set_data(G_OBJECT(dialog), "vantory-multiple", GINT_TO_POINTER(request.multiple ? 1 : 0));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* p = static_cast<Pending*>(data);
                          const bool multiple = g_object_get_data(G_OBJECT(d), "vantory-multiple") != nullptr;
                          if (response != GTK_RESPONSE_ACCEPT) {
                            p->resolver.null();
                          } else {
                            json::array paths;
                            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                            for (GSList* n = names; n != nullptr; n = n->next) {
                              paths.emplace_back(kit::lossy_utf8(static_cast<const char*>(n->data)));
                            }
                            g_slist_free_full(names, g_free);
                            if (multiple) {
                              p->resolver.json(to_text(paths));
                            } else if (paths.empty()) {
                              p->resolver.null();
                            } else {
                              p->resolver.json(to_text(paths.front()));
                            }
                          }
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace

api::Plugin dialog() {
  return make_group("dialog", [](api::App& app, api::Invocation& inv) {
    if (inv.command != "message" && inv.command != "open") return false;
    auto args = Args::parse(inv);
    if (!args) return refused(inv, args.error());
    std::string label = inv.window_label;
    if (inv.command == "message") {
      auto request = read_message(*args);
      if (!request) return refused(inv, request.error());
      on_main(app, std::move(inv.resolver), [&app, label, request = std::move(*request)](api::Resolver& r) {
        show_message(app, r, label, request);
      });
      return true;
    }
    auto request = read_open(*args);
    if (!request) return refused(inv, request.error());
    on_main(app, std::move(inv.resolver), [&app, label, request = std::move(*request)](api::Resolver& r) {
      show_open(app, r, label, request);
    });
    return true;
  });
}

}  // namespace platform::modules
