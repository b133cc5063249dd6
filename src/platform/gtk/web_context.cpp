/*
 * Hands out one WebKit context and answers requests for the program's own schemes from callbacks.
 * serve_scheme stores one callback per scheme and registers a pointer to it with WebKit;
 * serve_request gets that pointer back with each request and turns the callback's result into a
 * response or an error.
 */
#include "platform/gtk/web_context.h"

#include <utility>

namespace ondrel::platform::gtk {

WebKitWebContext* WebContext::get() {
  if (context_ == nullptr) context_ = webkit_web_context_new_ephemeral();
  return context_;
}

void WebContext::serve_scheme(const std::string& scheme, PageServer serve) {
  // WebKit already holds the address of this PageServer, so the new one is assigned into the same
  // object and the scheme is not registered twice.
  if (auto it = servers_.find(scheme); it != servers_.end()) {
    *it->second = std::move(serve);
    return;
  }
  auto* server = servers_.emplace(scheme, std::make_unique<PageServer>(std::move(serve))).first->second.get();
  WebKitWebContext* context = get();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &WebContext::serve_request, server, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void WebContext::serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& serve = *static_cast<PageServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageResponse> page;
  // A missing address, an unset server and a server without a page all end in the same error.
  if (uri != nullptr && serve) page = serve(uri);
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes borrow the string's buffer, so the string lives on the heap until their last
  // reference goes and the free function deletes it.
  auto* body = new std::string(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  if (page->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy->c_str());
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace ondrel::platform::gtk
