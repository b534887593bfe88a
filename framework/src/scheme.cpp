// The embedded assets under the layer's own scheme ("shell://localhost/..."): a secure,
// CORS-enabled origin whose pages count as Local for admission.
#include <array>

#include <libsoup/soup.h>

#include "core.h"

namespace fw::detail {
namespace {

struct MimeType {
  // Lower case and without the dot, because mime_type lowers the path's extension before it
  // compares.
  std::string_view extension;
  const char* type;
};

// Keep the count equal to the number of rows. A larger count would add rows with an empty
// extension and a null type, and a path that ends in a dot would match them.
constexpr std::array<MimeType, 24> kMimeTypes{{
    {"html", "text/html"},      {"htm", "text/html"},         {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},        {"json", "application/json"}, {"map", "application/json"},  {"svg", "image/svg+xml"},
    {"png", "image/png"},       {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},     {"ico", "image/x-icon"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},        {"otf", "font/otf"},          {"wasm", "application/wasm"}, {"txt", "text/plain"},
    {"xml", "application/xml"}, {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},         {"webm", "video/webm"},
}};

const char* mime_type(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // Copied so that it can be lowered, without regard to the locale: "/LOGO.PNG" is looked up as
  // "png". Only the part after the last dot counts, so "app.min.js" gives "js".
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = char(g_ascii_tolower(c));
  for (const auto& m : kMimeTypes)
    if (m.extension == ext) return m.type;
  return "application/octet-stream";
}

bool is_text(const char* type) {
  std::string_view t = type;
  // JSON, SVG and XML are text as well, though their types do not begin with "text/".
  return t.starts_with("text/") || t == "application/json" || t == "image/svg+xml" || t == "application/xml";
}

// Borrows body: the stream takes a reference of its own, so the caller may drop its one as soon as
// this returns.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const char* type, GBytes* body) {
  auto stream = platform::GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  auto response = platform::GPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  // The assets are UTF-8; say so, or pages without a charset declaration are misread.
  std::string content_type = std::string(type) + (is_text(type) ? "; charset=utf-8" : "");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  auto headers = platform::GPtr<SoupMessageHeaders>::adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // The same string goes to the response and into its headers, so the two cannot name different
  // types.
  soup_message_headers_replace(headers.get(), "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  auto core = current_core();
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // The closing slash ends the host name; without it a longer host that begins the same way would
  // match too.
  std::string origin = std::string(kAssetOrigin) + "/";
  std::optional<std::vector<std::uint8_t>> asset;
  std::string path;
  if (core && core->context.assets && uri.starts_with(origin)) {
    // Turns "/a%20b.png" into "/a b.png". A malformed escape gives null, path stays empty and the
    // request ends in the 404 below.
    auto decoded =
        platform::GPtr<char>::adopt(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
    if (decoded) path = decoded.get();
    if (!path.empty()) {
      asset = core->context.assets->get(path);
      // A directory is answered with its index page: "/docs/" is tried as it is and then as
      // "/docs/index.html". path itself is changed, so the type is later taken from the html
      // extension.
      if (!asset && path.back() == '/') {
        path += "index.html";
        asset = core->context.assets->get(path);
      }
    }
  }
  // Each way to fail arrives here with no asset: no core, no assets, another origin, an unreadable
  // path or an unknown file.
  if (!asset) {
    static constexpr std::string_view kText = "not found";
    auto body = platform::GPtr<GBytes>::adopt(g_bytes_new_static(kText.data(), kText.size()));
    finish(request, 404, "Not Found", "text/plain", body.get());
    return;
  }
  // WebKit may read the body after this function has returned, so the vector moves to the heap and
  // is deleted when the last reference to the GBytes goes.
  auto* bytes = new std::vector<std::uint8_t>(std::move(*asset));
  auto body = platform::GPtr<GBytes>::adopt(g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes));
  finish(request, 200, "OK", mime_type(path), body.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  std::string scheme(kAssetScheme);
  // No user data is passed: the handler asks for the current core on each request and answers 404
  // when there is none.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace fw::detail
