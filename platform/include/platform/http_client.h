// A blocking HTTP client over libcurl and OpenSSL. Each client owns one transport thread
// for as long as it exists; send() hands the request to it and waits for the reply.
// TLS: peer and host-name verification on, a fixed cipher list, HTTP/1.1 only, trust from
// SSL_CERT_FILE / SSL_CERT_DIR first, then the distribution's bundle and certificate folder
// (looked up once per process), plus OpenSSL's default verify paths. https addresses only;
// redirects are not followed. Request and reply contents are never logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace platform::http {

struct ClientOptions {
  std::optional<std::string> user_agent;                     // default header, none: libcurl's none
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's default
  std::chrono::milliseconds request_timeout{30000};          // whole request, body included
};

// Always sent as a POST (the only method the product uses).
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // sent as is
  std::string content_type;  // "" for none
  // True: a reply whose status is outside 200-299 ends at its headers, its body unread
  // (the Reply's body_complete is false), so that a slow body cannot hold the caller.
  bool body_only_for_success = false;
};

// A JSON POST: the body written compactly with keys in sorted byte order,
// content type "application/json".
Request post_json(std::string url, const json::Json& body);

struct Reply {
  long status = 0;
  std::string body;  // at most max_body_bytes
  // False when the status line came but the body did not: it broke off, ran past the
  // time-out or over max_body_bytes. body is then empty.
  bool body_complete = true;
};

class BlockingHttpClient {
 public:
  static constexpr std::size_t kMaxBodyBytes = 1 << 20;

  // Builds the client and starts its transport thread.
  static Result<BlockingHttpClient> build(const ClientOptions& options);

  // Sends and waits. A transport error or time-out before the status line, or a request that
  // cannot be built (a header value with a line break, say), is a failure with a text; a
  // failure after the status line is a Reply whose body_complete is false.
  Result<Reply> send(const Request& request) const;

  BlockingHttpClient(BlockingHttpClient&&) noexcept;
  BlockingHttpClient& operator=(BlockingHttpClient&&) noexcept;
  ~BlockingHttpClient();  // stops and joins the transport thread

 private:
  struct Transport;
  explicit BlockingHttpClient(std::unique_ptr<Transport> transport);
  std::unique_ptr<Transport> transport_;
};

}  // namespace platform::http
