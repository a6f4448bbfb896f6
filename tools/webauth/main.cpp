// tessera-webauth: the sign-in window of the web authentication broker. It opens one start page,
// follows the player's navigation and ends as soon as a navigation reaches the callback address,
// before that address is loaded. It writes exactly one line on its standard output:
//
//   success <the callback URL as navigated to, query and fragment included>
//   cancel                      the player closed the window
//   error-http <status>         the page answered with an HTTP error status
//   error <reason>              anything else: no display, a page that did not load, bad arguments
//
// Usage: tessera-webauth --start <http(s) URL> --callback <URL> [--title <text>]
//
// Only http and https pages are loaded; a navigation to any other scheme (other than the callback
// itself) is refused. The browsing session is ephemeral: no cookie, cache or password outlives the
// window. The time limit belongs to the library that started us (it ends this process).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Window {
  std::string start;
  GUri* callback = nullptr;
  bool done = false;
};

// Prints the outcome once and leaves the main loop; later outcomes are ignored.
void finish(Window& w, const std::string& line) {
  if (w.done) return;
  w.done = true;
  std::string text = line;
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
  gtk_main_quit();
}

int portOf(GUri* uri) {
  const int port = g_uri_get_port(uri);
  if (port > 0) return port;
  const char* scheme = g_uri_get_scheme(uri);
  if (scheme && g_ascii_strcasecmp(scheme, "https") == 0) return 443;
  if (scheme && g_ascii_strcasecmp(scheme, "http") == 0) return 80;
  return -1;
}

bool sameText(const char* a, const char* b, bool ignoreCase) {
  if (!a || !b) return (a == nullptr || !*a) && (b == nullptr || !*b);
  return ignoreCase ? g_ascii_strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
}

// Whether `address` is the callback address: same scheme, host, port and path; any query or
// fragment.
bool isCallback(const Window& w, const char* address) {
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* path = g_uri_get_path(uri);
  const char* want = g_uri_get_path(w.callback);
  auto emptyOrSlash = [](const char* p) { return !p || !*p || std::strcmp(p, "/") == 0; };
  const bool samePath = (emptyOrSlash(path) && emptyOrSlash(want)) || sameText(path, want, false);
  const bool same = sameText(g_uri_get_scheme(uri), g_uri_get_scheme(w.callback), true) &&
                    sameText(g_uri_get_host(uri), g_uri_get_host(w.callback), true) &&
                    portOf(uri) == portOf(w.callback) && samePath;
  g_uri_unref(uri);
  return same;
}

bool isWebScheme(const char* address) {
  char* scheme = g_uri_parse_scheme(address);
  const bool web = scheme && (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0);
  g_free(scheme);
  return web;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!address) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (isCallback(w, address)) {
    // The callback is never loaded: its address is the answer.
    webkit_policy_decision_ignore(decision);
    finish(w, std::string("success ") + address);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !isWebScheme(address)) {
    // No pop-ups, and nothing but web pages.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (status >= 400) finish(w, "error-http " + std::to_string(status));
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // A navigation we ignored on purpose ends as "cancelled" here; it is no failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  finish(w, std::string("error page did not load: ") + (error ? error->message : "unknown"));
  return TRUE;
}

gboolean onTlsError(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
  finish(*static_cast<Window*>(data), "error the page's certificate was refused");
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer data) { finish(*static_cast<Window*>(data), "cancel"); }

// The page closed its window (window.close()): the same as the player closing it.
void onClose(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

int main(int argc, char** argv) {
  Window w;
  std::string callback, title = "Sign in";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--start") w.start = argv[i + 1];
    else if (name == "--callback") callback = argv[i + 1];
    else if (name == "--title") title = argv[i + 1];
  }
  if (w.start.empty() || callback.empty()) {
    std::puts("error usage: tessera-webauth --start <url> --callback <url>");
    return 2;
  }
  if (!isWebScheme(w.start.c_str())) {
    std::puts("error the start page is not an http or https address");
    return 2;
  }
  w.callback = g_uri_parse(callback.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!w.callback) {
    std::puts("error the callback is not an absolute address");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::puts("error no display");
    std::fflush(stdout);
    return 3;
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-developer-extras", FALSE,
                                                               "allow-file-access-from-file-urls", FALSE,
                                                               "allow-universal-access-from-file-urls", FALSE,
                                                               "javascript-can-open-windows-automatically", FALSE,
                                                               nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &w);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), &w);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(onTlsError), &w);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 700);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &w);
  g_signal_connect(view, "close", G_CALLBACK(onClose), window);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, w.start.c_str());
  gtk_main();
  return 0;
}
