/*
 * Builds the WebKit view that shows the application and answers what its page asks for.
 * create_web_view registers the vosketra scheme, injects the bridge script and connects the
 * handlers; load_app then starts the page. Requests for its resources come back through
 * on_scheme_request, which serves them from the asset table, and script messages through
 * on_message, which passes the text to BridgeCalls and returns the answer. Resource requests,
 * messages and navigation all rely on is_app_address to tell the application's addresses from
 * others.
 */
#include "desktop/shell/gtk/web_view.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "desktop/context/app_context.hpp"
#include "desktop/context/asset_table.hpp"
#include "desktop/shell/bridge_calls.hpp"
#include "desktop/shell/bridge_dispatch.hpp"

namespace vosketra::shell::gtk {

// Without extern this const would have internal linkage and could not refer to a definition in
// another source file.
extern const char* const kBridgeScript;

namespace {

// Must equal the detail after the double colon in the signal name that create_web_view connects,
// or messages never reach on_message.
constexpr const char* kChannelName = "vosketra";

// User data for on_message. `host` is borrowed, `calls` is owned and is filled before the signal
// is connected, so the handler uses it without a null check.
struct ViewContext {
  GtkShellHost* host;
  std::unique_ptr<BridgeCalls> calls;
};

// Finishes the request as its last fallible step. An exception before that leaves the request open
// for on_scheme_request to finish with an error, so nothing that can throw belongs after the
// finish call.
void finish_with_asset(WebKitURISchemeRequest* request, const context::Asset& asset) {
  // The text lives on the heap because WebKit may read the stream after this function returns. The
  // GBytes borrows its buffer, and the free function deletes the string once the last reference is
  // gone.
  auto* bytes = new std::string(context::decompress(asset));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  // The copy gives the C calls below a null-terminated string.
  std::string mime(asset.mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The comparison is exact: an asset typed "text/html; charset=utf-8" would be served without the
  // policy header.
  if (asset.mime_type == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                context::content_security_policy().c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  // The whole address is checked before the lookup, which sees only the path; otherwise a known
  // path under a foreign host would be served.
  if (!is_app_address(uri)) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown origin");
  } else if (const auto asset = context::lookup(webkit_uri_scheme_request_get_path(request))) {
    try {
      finish_with_asset(request, *asset);
      return;
    } catch (const std::exception& failure) {
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, failure.what());
    }
  } else {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page");
  }
  // Reached by the three failure branches only, since success has returned above; a request must
  // be finished exactly once.
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers inside the handler, in the script context the message came in: WebKit builds the reply
// from the context it holds at that moment and drops it after a while without messages, so a
// value made later in a context kept from an earlier message crashes the engine. Long commands
// are answered with a ticket here and settled by a script (BridgeCalls).
void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* context = static_cast<ViewContext*>(data);
  // The sender is judged by the address the view has at this moment. With no view or no address
  // the command is refused.
  WebKitWebView* view = context->host->view();
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  // Only the application's own pages may call commands.
  if (!page || !is_app_address(page) || !jsc_value_is_string(message)) {
    // A refusal is still a reply, so the promise the page got from posting the message settles
    // instead of hanging.
    reply_now(reply, message, bridge_reply({false, Json(), "命令未获允许"}));
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw);
  g_free(raw);
  reply_now(reply, message, context->calls->receive(text));
  return TRUE;
}

// TRUE means the decision was made here. FALSE leaves it to WebKit's default handling, which is
// how application addresses and response decisions go through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // New windows are refused whatever their address, the application's own included.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    // The null test must come first, because a string_view cannot be made from a null pointer.
    // about:blank is matched whole, so about:blank#top gains nothing from this exception.
    const char* uri = webkit_uri_request_get_uri(target);
    // The window shows the application and nothing else; other addresses are refused.
    if (!uri || (!is_app_address(uri) && std::string_view(uri) != "about:blank")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// No native alert or confirm reaches the user: the page prompts in-page.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  // TRUE marks the dialog as handled, which keeps WebKit from showing its own.
  return TRUE;
}

// The default context is shared by the whole process, so a second view must not register the
// scheme again. The plain flag relies on calls coming from one thread.
void register_scheme_once() {
  static bool registered = false;
  if (registered) {
    return;
  }
  registered = true;
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, "vosketra", on_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure makes WebKit treat these pages like https ones, for example in mixed content checks;
  // the next call lets the scheme take part in CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "vosketra");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vosketra");
}

}  // namespace

WebKitWebView* create_web_view(const CommandTable& table, GtkShellHost& host,
                               CommandWorkers& workers, bool developer_tools) {
  register_scheme_once();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // Lives as long as the process.
  auto* context = new ViewContext{&host, nullptr};
  // Scripts that settle long commands go back to the page through this callback. It holds `host`
  // by reference.
  context->calls = std::make_unique<BridgeCalls>(
      table, workers, [&host](std::string script) { host.run_in_page(std::move(script)); });
  // Connected before the handler is registered, so no message can arrive without a listener.
  g_signal_connect(content, "script-message-with-reply-received::vosketra", G_CALLBACK(on_message),
                   context);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName,
                                                                         nullptr);

  // The seller's previews start playing as soon as they are shown, sound included; WebKit's
  // default lets only muted media start without a click.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Both properties can be set only during construction, so they are passed here and not through
  // later calls.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "website-policies", policies, nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  // As a new GTK widget the view carries a floating reference, which the container it is added to
  // takes over.
  return view;
}

// The slash is added here, so the page name must not begin with one: index.html becomes the origin
// followed by /index.html. This load also passes on_decide_policy, so the origin must satisfy
// is_app_address.
void load_app(WebKitWebView* view) {
  const std::string page = std::string(kAppOrigin) + "/" + std::string(context::main_window().page);
  webkit_web_view_load_uri(view, page.c_str());
}

}  // namespace vosketra::shell::gtk
