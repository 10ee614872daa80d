/*
 * Registers the page's commands for app details, events, native dialogs, opening URLs and updates
 * with the command router. Each handler checks its JSON arguments, does its work and replies
 * either with a JSON text or with a plain error text. The dialogs and the updater take over the
 * reply: a dialog returns at once and answers later from its GTK response signal, with a
 * heap-allocated State carrying the reply until then.
 */
#include "platform/addons.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/gtk_shell.hpp"
#include "platform/hand_off.hpp"
#include "shell/app_config.hpp"

namespace quellmar::platform {
namespace {

namespace config = shell::config;
using shell::AccessDecision;
using shell::CallReply;

// The success path: the value goes out as JSON text. Failures call reply with false and a plain
// message instead.
void answer(const CallReply& reply, const Json& value) { reply(true, json::to_text(value)); }

// A missing key, a value of another type and arguments that are no object all give nothing, so an
// optional argument of the wrong type is treated as absent.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; 1 or "true" gives false.
bool bool_arg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string invalid_args(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
}

// A modal message dialog with one or two buttons; answers the chosen label.
void message_dialog(GtkShell& shell, const Json& args, CallReply reply) {
  const auto text = text_arg(args, "message");
  // The message is the one required argument; the others have defaults or are left out.
  if (!text) return reply(false, invalid_args("message", "message"));
  const auto kind = text_arg(args, "kind").value_or("info");
  const auto ok_label = text_arg(args, "okLabel").value_or("OK");
  const auto cancel_label = text_arg(args, "cancelLabel");

  // An unknown kind falls back to the info style.
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  // The text is passed through "%s" so that a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(
      shell.window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", text->c_str());
  if (const auto title = text_arg(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  if (cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  // Makes Enter choose the OK button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // Holds what the signal handler needs after message_dialog has returned. The handler owns it and
  // deletes it.
  struct State {
    CallReply reply;
    std::string ok, cancel;
  };
  // Without a cancel label there is one button, and closing the dialog answers the OK label too.
  // The reply is moved away here and must not be used below.
  auto* state = new State{std::move(reply), ok_label, cancel_label.value_or(ok_label)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     // Closing the dialog counts as the cancelling choice.
                     answer(s->reply, response == GTK_RESPONSE_OK ? s->ok : s->cancel);
                     // The state is gone after this, so the handler may run only once; the dialog
                     // is destroyed right after.
                     delete s;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   state);
  // Returns without waiting; the answer comes when the main loop delivers the response.
  gtk_widget_show(dialog);
}

// The native file or folder picker; answers a path, a list of paths, or null.
void open_dialog(GtkShell& shell, const Json& args, CallReply reply) {
  const bool directory = bool_arg(args, "directory");
  const bool multiple = bool_arg(args, "multiple");
  const auto title = text_arg(args, "title");
  // The native chooser is not a widget: the reference returned here is ours and is dropped in the
  // response handler.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, shell.window(),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

  struct State {
    CallReply reply;
    bool multiple;
  };
  auto* state = new State{std::move(reply), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     // Stays null when the user cancels or closes the picker.
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       Json paths = Json::array();
                       // Both the list and its strings belong to the caller. Each path is copied
                       // into the JSON array before they are freed.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         paths.push_back(static_cast<const char*>(f->data));
                       }
                       g_slist_free_full(files, g_free);
                       // The shape follows the request and not the number chosen: with multiple
                       // set, one picked file still gives a list of one; without it the answer is
                       // the bare path.
                       if (s->multiple) {
                         result = std::move(paths);
                       } else if (!paths.empty()) {
                         result = paths.front();
                       }
                     }
                     answer(s->reply, result);
                     delete s;
                     g_object_unref(d);
                   }),
                   state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Hands a URL to the desktop, but only after the scopes of the calling command allow it. Success
// answers null.
void open_url(const Json& args, const AccessDecision& access, CallReply reply) {
  const auto url = text_arg(args, "url");
  if (!url) return reply(false, invalid_args("open_url", "url"));
  const auto with = text_arg(args, "with");
  // A view into the string above, which has to live until the check is done.
  const std::optional<std::string_view> app = with ? std::optional<std::string_view>(*with) : std::nullopt;
  // Must stay ahead of the call that opens the URL, as this is the only check made here.
  if (!shell::opener_allows(*url, app, access.command_scopes)) return reply(false, shell::url_not_allowed_text(*url));
  if (auto opened = open_with_desktop(*url); !opened) return reply(false, opened.error());
  answer(reply, nullptr);
}

}  // namespace

// The handlers keep references to shell and updater, so both must outlive the router's use of
// these operations.
void add_addon_operations(shell::CommandRouter& router, GtkShell& shell, updater::UpdaterService& updater) {
  router.add_operation("core:app:version", [](const Json&, const AccessDecision&, CallReply reply) {
    answer(reply, std::string(config::kVersion));
  });
  router.add_operation("core:app:name", [](const Json&, const AccessDecision&, CallReply reply) {
    answer(reply, std::string(config::kProductName));
  });
  router.add_operation("core:app:identifier", [](const Json&, const AccessDecision&, CallReply reply) {
    answer(reply, std::string(config::kIdentifier));
  });
  // Events to every listener of the page, as the native side sends them.
  router.add_operation("core:event:emit", [&shell](const Json& args, const AccessDecision&, CallReply reply) {
    const auto event = text_arg(args, "event");
    // text_arg gives nothing for arguments that are no object, so the lookup of the payload below
    // runs only on an object.
    if (!event || !core::is_valid_event_name(*event)) return reply(false, invalid_args("emit", "event"));
    const auto payload = args.find("payload");
    // A missing payload is sent as JSON null, so listeners get a value either way.
    shell.emit_text(*event, json::to_text(payload == args.end() ? Json(nullptr) : *payload));
    answer(reply, nullptr);
  });
  router.add_operation("core:resources:close", [&updater](const Json& args, const AccessDecision&, CallReply reply) {
    updater.close_resource(args);
    // Answers null whatever the arguments named; no result of closing is passed on.
    answer(reply, nullptr);
  });
  router.add_operation("dialog:message", [&shell](const Json& args, const AccessDecision&, CallReply reply) {
    message_dialog(shell, args, std::move(reply));
  });
  router.add_operation("dialog:open", [&shell](const Json& args, const AccessDecision&, CallReply reply) {
    open_dialog(shell, args, std::move(reply));
  });
  router.add_operation("opener:open_url", [](const Json& args, const AccessDecision& access, CallReply reply) {
    open_url(args, access, std::move(reply));
  });
  // Without an update host (none shipped, none in the environment) the
  // check finds no update and goes nowhere.
  router.add_operation("updater:check", [&updater](const Json& args, const AccessDecision&, CallReply reply) {
    // The updater gets the reply and answers itself, so nothing is sent from here.
    updater.check(shell::CommandArgs("check", args), std::move(reply));
  });
  router.add_operation(
      "updater:download_and_install", [&updater](const Json& args, const AccessDecision&, CallReply reply) {
        updater.download_and_install(shell::CommandArgs("download_and_install", args), std::move(reply));
      });
}

}  // namespace quellmar::platform
