// quillet-desktop: builds the managed state, the GTK application (single
// instance, quillet:// links forwarded to the running one), the window "main"
// with the embedded page, the menu, and the background threads; locks
// everything when the window is destroyed.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "bridge.hpp"
#include "desktop/account_state.hpp"
#include "desktop/biometric_prompt.hpp"
#include "desktop/browser_host.hpp"
#include "desktop/browser_link.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/engine_vault.hpp"
#include "desktop/lock_sweep.hpp"
#include "desktop/loops.hpp"
#include "desktop/paths.hpp"
#include "gtk_shell.hpp"

namespace desktop {
namespace {

// What the build fixes about the shell: identifiers, the page's policy, the
// window.
struct ShellConfig {
  // The identity passed to gtk_application_new, by which GApplication keeps a single running
  // instance.
  std::string application_id;
  // Sent as a header with every asset that serve_asset returns.
  std::string content_security_policy;
  std::string title;
  // width and height set the window's default size. The minimums become the view's size request.
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

ShellConfig build_config() {
  ShellConfig config;
  config.application_id = std::string(bundle_identifier);
  // The page loads nothing remote and reaches the back end only through its
  // command channel (a script message handler, not a network connection).
  config.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; "
      "connect-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
      "form-action 'none'";
  config.title = "密码管理器";
  config.width = 1120;
  config.height = 760;
  config.min_width = 860;
  config.min_height = 620;
  return config;
}

// Builds the configuration on a thread with an 8 MiB stack, as the start-up
// sequence requires; false when that thread could not run.
bool build_config_on_thread(ShellConfig& out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* target) -> void* {
        *static_cast<ShellConfig*>(target) = build_config();
        return nullptr;
      },
      &out);
  pthread_attr_destroy(&attr);
  // A thread that cannot be created ends the program at once instead of returning false.
  if (rc != 0) {
    std::fputs("failed to spawn the configuration thread\n", stderr);
    std::abort();
  }
  // False when the join fails or the built configuration has an empty application id.
  return pthread_join(thread, nullptr) == 0 && !out.application_id.empty();
}

// Lives on app_main's stack for the whole run, and every GTK callback receives a pointer to it as
// user data.
struct App {
  ShellConfig config;
  // WebDriver may drive the page: only in test builds, never in the program
  // that is installed or run for real.
  bool automation = false;
  int exit_status = 0;
  GtkApplication* gtk = nullptr;
  // Shared with commands, the fingerprint prompt and the browser link.
  std::shared_ptr<GtkShell> shell;
  NativeHandle native;
  std::shared_ptr<SharedDeepLinks> links;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Dispatcher> dispatcher;
  // The last button press on the page, for window dragging.
  guint press_button = 0;
  // Root coordinates, because gtk_window_begin_move_drag takes screen positions.
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

// ------------------------------------------------------------ the page

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  std::optional<assets::Loaded> asset;
  // Only host "localhost" is served. An unparsable URI, another host or an unknown path is
  // answered with not found.
  if (url && url->host == "localhost") asset = assets::load(url->path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The asset moves to the heap so the GBytes can point at it without copying. The free function
  // deletes the string when the last reference goes.
  auto* heap = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every asset carries the page policy and is never cached.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              app->config.content_security_policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request now holds what it needs, so our three references are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One answer to the page: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
void reply(App* app, WebKitScriptMessageReply* handle, JSCContext* context, Answer answer) {
  // Built in a SecretText because the value may hold secrets. The value is spliced in as JSON that
  // is already encoded. The error string is JSON-encoded, with invalid UTF-8 replaced instead of
  // throwing, e.g. {"ok":false,"error":"malformed command"}.
  core::SecretText text;
  if (answer) {
    text.append("{\"ok\":true,\"value\":");
    text.append(answer->view());
    text.append("}");
  } else {
    text.append("{\"ok\":false,\"error\":");
    text.append(nlohmann::json(answer.error())
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    text.append("}");
  }
  // Held by shared_ptr because the job is copied into a std::function and runs later on the main
  // thread. g_bytes_new_static points into it without copying.
  auto shared_text = std::make_shared<core::SecretText>(std::move(text));
  app->shell->run_on_main([handle, context, shared_text] {
    GBytes* bytes = g_bytes_new_static(shared_text->data(), shared_text->size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    webkit_script_message_reply_return_value(handle, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
    // Releases the handle and context references taken in on_invoke, so each message is answered
    // once.
    webkit_script_message_reply_unref(handle);
    g_object_unref(context);
  });
}

// The shell's own commands: the only shell functions the page may call.
std::optional<Answer> shell_command(App* app, std::string_view name) {
  // The bridge's invoke refuses names beginning with "plugin:", so the page reaches these through
  // its app and window wrappers.
  GtkWindow* window = app->shell->window();
  if (name == "plugin:app|version") return answer_json(std::string(product_version));
  if (name == "plugin:window|start_dragging") {
    // Dragging needs a recorded button press. With none (button 0) nothing moves, but null is
    // still answered.
    if (window != nullptr && app->press_button != 0) {
      gtk_window_begin_move_drag(window, static_cast<gint>(app->press_button), app->press_x,
                                 app->press_y, app->press_time);
    }
    return answer_null();
  }
  if (name == "plugin:window|toggle_maximize") {
    if (window != nullptr) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    return answer_null();
  }
  // Not a shell command, so the name goes to the dispatcher.
  return std::nullopt;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* handle,
                   gpointer data) {
  auto* app = static_cast<App*>(data);
  // Referenced here and released in reply's main-thread job, because the answer may come later
  // from a job thread.
  webkit_script_message_reply_ref(handle);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  WebKitWebView* view = app->shell->view();
  // Commands are answered only while the view shows the app's own origin. Otherwise every message
  // is refused.
  if (view == nullptr || !is_app_origin(webkit_web_view_get_uri(view))) {
    reply(app, handle, context, std::unexpected(std::string("command channel closed")));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(message);
  auto parsed = record::parse(std::string_view(raw != nullptr ? raw : ""));
  // The raw message may hold secrets, so it is wiped before it is freed.
  if (raw != nullptr) {
    core::wipe(raw, std::strlen(raw));
    g_free(raw);
  }
  // Anything that is not an object with a text "cmd" is malformed.
  const record::Value* cmd = parsed && parsed->is_object() ? parsed->find("cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_text()) {
    reply(app, handle, context, std::unexpected(std::string("malformed command")));
    return TRUE;
  }
  std::string name(cmd->text_view());
  if (auto answer = shell_command(app, name)) {
    reply(app, handle, context, std::move(*answer));
    return TRUE;
  }
  // args defaults to an empty object. When "args" appears more than once, the last one wins.
  auto args = std::make_shared<record::Value>(record::Value::object());
  for (auto& member : parsed->members()) {
    if (member.key == "args") *args = std::move(member.value);
  }
  CommandContext command_context{app->native, app->links, app->shell, app->runtime.get()};
  // The dispatcher answers through the callback, possibly from a job thread, and reply carries the
  // answer back to the main thread. It returns false for names it does not know.
  bool handled = app->dispatcher->dispatch(
      name, std::move(args), command_context,
      [app, handle, context](Answer answer) { reply(app, handle, context, std::move(answer)); });
  // Example: "foo" gets "command foo not found", the same text the bridge's invoke gives for names
  // it refuses.
  if (!handled) reply(app, handle, context, std::unexpected("command " + name + " not found"));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Requests for new windows are always refused.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window stays on the page's own start address.
  if (uri != nullptr && is_app_origin(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "page load failed: %s: %s\n", uri, error != nullptr ? error->message : "");
  // FALSE leaves the failure to WebKit's default handling.
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer window) {
  // Destroys the window from an idle callback that holds its own reference, so the view's close
  // signal has returned before the window and view go.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* app = static_cast<App*>(data);
  app->press_button = event->button;
  app->press_x = static_cast<gint>(event->x_root);
  app->press_y = static_cast<gint>(event->y_root);
  app->press_time = event->time;
  // FALSE lets the page still receive the press.
  return FALSE;
}

// ------------------------------------------------------------ automation
#ifdef QUILLET_AUTOMATION

WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
  // Automation drives the existing view; no new one is made.
  return static_cast<App*>(data)->shell->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillet-desktop");
  webkit_application_info_set_version(info, 0, 2, 2);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(no_throw<on_automation_web_view>), data);
}
#endif

// ------------------------------------------------------------ window and menu

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // detach first, so open dialogs and prompts end cancelled and their waiting jobs are answered
  // before the lock loop below.
  app->shell->detach();
  // The main thread never blocks on the state lock: a job holding it may be
  // waiting for the main thread (the clipboard), so keep serving it meanwhile.
  for (;;) {
    auto guard = app->native->try_lock();
    if (guard) {
      lock_everything(**guard);
      break;
    }
    // A poisoned lock ends the attempt. Any other failure runs one non-blocking iteration, so
    // main-thread work a lock holder waits on can proceed, then sleeps 2 ms and tries again.
    if (guard.error() == SharedNative::LockFault::poisoned) break;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void on_menu_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* app = static_cast<App*>(data);
  auto which = menu_action_for(g_action_get_name(G_ACTION(action)));
  // Action names that menu_action_for does not map are ignored.
  if (!which) return;
  // Copies of the shared handles keep the state and the shell alive for the job.
  NativeHandle native = app->native;
  AppHandle shell = app->shell;
  // The menu never waits for a running command job.
  app->runtime->spawn([native, shell, which] { run_menu_action(*native, shell, *which); });
}

// The page's storage (its device record) lives under the program's data
// directory, not in WebKit's XDG default; without a home nothing is kept.
WebKitWebsiteDataManager* page_data_manager() {
  auto data = app_data_dir();
  // Without a data directory the storage is ephemeral and nothing is written to disk.
  if (!data) return webkit_website_data_manager_new_ephemeral();
  const std::string base = (*data / "WebKit").string();
  const std::string cache = (*data / "WebKit" / "Caches").string();
  // Private like the rest of the data directory.
  g_mkdir_with_parents(cache.c_str(), 0700);
  return webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

std::expected<void, std::string> create_window(App* app) {
  WebKitWebsiteDataManager* data = page_data_manager();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the manager.
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(),
                                         no_throw<serve_asset>, app, nullptr);
  // WebKit treats the app scheme like a secure one, such as https.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), std::string(app_scheme).c_str());
#ifdef QUILLET_AUTOMATION
  if (app->automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(no_throw<on_automation_started>),
                     app);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name "invoke" is the handler the bridge reaches through
  // window.webkit.messageHandlers.invoke.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke",
                                                                              nullptr)) {
    return std::unexpected(std::string("the command channel could not be registered"));
  }
  g_signal_connect(content, "script-message-with-reply-received::invoke",
                   G_CALLBACK(no_throw<on_invoke>), app);
  // The bridge is injected only into top frames whose address matches this pattern, before the
  // page's own scripts run.
  std::string allowed = std::string(app_scheme) + "://localhost/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", app->automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (view == nullptr) return std::unexpected(std::string("the web view could not be created"));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // No inspector, and scripts cannot open windows by themselves.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(no_throw<on_decide_policy>), app);
  g_signal_connect(view, "button-press-event", G_CALLBACK(no_throw<on_button_press>), app);
  g_signal_connect(view, "load-failed", G_CALLBACK(no_throw<on_load_failed>), app);
  // The window's minimum size comes from this request: 860 × 620 with the built configuration.
  gtk_widget_set_size_request(GTK_WIDGET(view), app->config.min_width, app->config.min_height);

  GtkWidget* window = gtk_application_window_new(app->gtk);
  if (window == nullptr) return std::unexpected(std::string("the window could not be created"));
  // This widget name is the window "main" referred to throughout the shell.
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), app->config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), app->config.width, app->config.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(no_throw<on_window_destroyed>), app);
  // A close asked of the web view (automation, window.close()) closes the
  // window, once the web engine has finished answering the request.
  g_signal_connect(view, "close", G_CALLBACK(no_throw<on_view_close>), window);
  // Attached before loading, so commands from the first page load find the view and can pass the
  // origin check.
  app->shell->attach(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(view, std::string(start_address).c_str());
  gtk_widget_show_all(window);
  return {};
}

// The default menus: the window and editing work of any application. Quitting
// closes the window, so everything is locked on the way out.
void on_default_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::string_view name = g_action_get_name(G_ACTION(action));
  GtkWindow* window = app->shell->window();
  WebKitWebView* view = app->shell->view();
  // Both are null after detach, and then every action does nothing.
  if (window == nullptr || view == nullptr) return;
  if (name == "quit" || name == "close") {
    // Quit and close both destroy the window, so on_window_destroyed locks everything on either
    // path.
    gtk_widget_destroy(GTK_WIDGET(window));
  } else if (name == "minimize") {
    gtk_window_iconify(window);
  } else if (name == "undo") {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
  } else if (name == "redo") {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
  } else if (name == "cut") {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
  } else if (name == "copy") {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
  } else if (name == "paste") {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
  } else if (name == "select-all") {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  }
}

// Each pair is a label and a detailed action name.
GMenu* section_menu(std::initializer_list<std::pair<const char*, const char*>> items) {
  GMenu* menu = g_menu_new();
  for (const auto& [label, action] : items) g_menu_append(menu, label, action);
  return menu;
}

void install_menu(App* app) {
  static const GActionEntry entries[] = {
      {"vault-lock", no_throw<on_menu_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"browser-cancel", no_throw<on_menu_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
  };
  // app is passed as user data to on_menu_action.
  g_action_map_add_action_entries(G_ACTION_MAP(app->gtk), entries, G_N_ELEMENTS(entries), app);
  static const GActionEntry defaults[] = {
      {"quit", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"close", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"minimize", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"undo", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"redo", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"cut", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"copy", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"paste", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"select-all", no_throw<on_default_action>, nullptr, nullptr, nullptr, {0, 0, 0}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app->gtk), defaults, G_N_ELEMENTS(defaults), app);
  // <Primary> is the Control key here.
  const gchar* lock_accels[] = {"<Primary>l", nullptr};
  const gchar* cancel_accels[] = {"<Primary>period", nullptr};
  const gchar* quit_accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app->gtk, "app.vault-lock", lock_accels);
  gtk_application_set_accels_for_action(app->gtk, "app.browser-cancel", cancel_accels);
  gtk_application_set_accels_for_action(app->gtk, "app.quit", quit_accels);

  // Editing keys stay with the page itself; the edit menu only mirrors them.
  GMenu* bar = g_menu_new();
  GMenu* application = section_menu({{"退出", "app.quit"}});
  GMenu* edit = section_menu({{"撤销", "app.undo"},
                              {"重做", "app.redo"},
                              {"剪切", "app.cut"},
                              {"复制", "app.copy"},
                              {"粘贴", "app.paste"},
                              {"全选", "app.select-all"}});
  GMenu* window = section_menu({{"最小化", "app.minimize"}, {"关闭窗口", "app.close"}});
  GMenu* vault =
      section_menu({{"锁定保险库", "app.vault-lock"}, {"取消浏览器查询", "app.browser-cancel"}});
  g_menu_append_submenu(bar, "Quillet", G_MENU_MODEL(application));
  g_menu_append_submenu(bar, "编辑", G_MENU_MODEL(edit));
  g_menu_append_submenu(bar, "窗口", G_MENU_MODEL(window));
  g_menu_append_submenu(bar, "保险库", G_MENU_MODEL(vault));
  gtk_application_set_menubar(app->gtk, G_MENU_MODEL(bar));
  // The menu bar and the application hold their own references, so ours are dropped.
  for (GMenu* menu : {application, edit, window, vault, bar}) g_object_unref(menu);
}

std::expected<void, std::string> setup_app(App* app) {
  {
    // The state is prepared under its lock before any window exists. A lock that cannot be taken
    // ends startup with an error.
    auto guard = app->native->lock();
    if (!guard) return std::unexpected(std::string("client state unavailable"));
    Native& native = **guard;
    native.data_dir = app_data_dir();
    if (native.account) native.account->set_data_dir(app_data_dir());
    native.browser_settings = browser_settings::load(app_data_dir());
  }
  // The window comes before the menu and before app_handle, so the handle is given out only once a
  // window exists.
  if (auto made = create_window(app); !made) return made;
  install_menu(app);
  {
    auto guard = app->native->lock();
    if (!guard) return std::unexpected(std::string("client state unavailable"));
    (*guard)->app_handle = app->shell;
    if (auto* link = dynamic_cast<BrowserLink*>((*guard)->link.get()))
      link->attach_window(app->shell);
  }
  // The account idle loop, then the native-messaging manifests, then the
  // vault idle ticker.
  try {
    // Detached threads share the native state and run until the process ends, which main ends with
    // _exit.
    std::thread(account_idle_loop, app->native).detach();
    std::thread([] {
      std::string report = browser_host::registration_report(browser_host::register_native_hosts());
      if (!report.empty()) std::fputs(report.c_str(), stderr);
    }).detach();
    std::thread(idle_lock_loop, app->native).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return {};
}

void on_startup(GApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (auto ready = setup_app(app); !ready) {
    std::fprintf(stderr, "desktop runtime failed: %s\n", ready.error().c_str());
    // This status replaces g_application_run's when app_main returns.
    app->exit_status = 101;
    g_application_quit(G_APPLICATION(app->gtk));
  }
}

void on_activate(GApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // A second launch reaches the running instance, which brings its existing window forward instead
  // of making another.
  if (app->shell->has_main_window()) app->shell->present_main_window();
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto* app = static_cast<App*>(data);
  for (gint i = 0; i < count; ++i) {
    // Each opened file is handled as a deep link through its URI. Files without a URI are skipped.
    gchar* uri = g_file_get_uri(files[i]);
    if (uri == nullptr) continue;
    // Without biometric unlock in this build, an unlock link asks the page
    // for the master password instead.
    handle_deep_link(*app->shell, *app->links, uri,
                     [shell = app->shell] { emit_unlock_use_password(*shell); });
    g_free(uri);
  }
}

int app_main(int argc, char** argv) {
  App app;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
#ifdef QUILLET_AUTOMATION
    // i > 0 skips the program name. The flag is removed so GApplication never sees it.
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      app.automation = true;
      continue;
    }
#endif
    args.push_back(argv[i]);
  }
  // argv stays NUL-terminated, which is why its count is passed as size - 1.
  args.push_back(nullptr);

  // The lambda is called at once to build the initial state.
  app.native = std::make_shared<SharedNative>([] {
    Native native(platform::system_clock());
    native.engine = make_engine_vault(platform::system_clock());
    native.account = std::make_unique<AccountState>();
    native.link = std::make_shared<BrowserLink>(LinkPlaces::program());
    return native;
  }());
  app.links = std::make_shared<SharedDeepLinks>();
  app.runtime = std::make_unique<Runtime>(8);
  app.dispatcher = std::make_unique<Dispatcher>(command_table());

  if (!build_config_on_thread(app.config)) {
    std::fputs("the generated configuration failed during creation\n", stderr);
    return 101;
  }
  // Called with no arguments, it fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("desktop runtime failed: no display could be opened\n", stderr);
    return 101;
  }
  // Created here, on the thread that runs the GTK loop, so its on_main_thread matches that thread.
  app.shell = std::make_shared<GtkShell>();
  // The fingerprint reader's prompt is this program's window.
  biometric::set_prompt(std::make_shared<ShellBiometricPrompt>(app.shell));
  // HANDLES_OPEN delivers launch arguments as files to "open", which GApplication forwards to the
  // instance already running.
  app.gtk = gtk_application_new(app.config.application_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app.gtk, "startup", G_CALLBACK(no_throw<on_startup>), &app);
  g_signal_connect(app.gtk, "activate", G_CALLBACK(no_throw<on_activate>), &app);
  g_signal_connect(app.gtk, "open", G_CALLBACK(no_throw<on_open>), &app);
  int status =
      g_application_run(G_APPLICATION(app.gtk), static_cast<int>(args.size()) - 1, args.data());
  // Nothing serves the main thread any more: wake the jobs still waiting for
  // it, so the pool's threads end with the program.
  app.shell->close();
  // Clears the prompt, dropping its reference to the shell.
  biometric::set_prompt(nullptr);
  // A startup failure status takes precedence over the loop's own status.
  return app.exit_status != 0 ? app.exit_status : status;
}

}  // namespace
}  // namespace desktop

int main(int argc, char** argv) {
  int status = desktop::app_main(argc, argv);
  // Background loops run until the process ends; leave without unwinding the
  // state they still use.
  std::fflush(nullptr);
  // fflush(nullptr) flushes every output stream first, because _exit runs no static destructors or
  // atexit handlers.
  _exit(status);
}
