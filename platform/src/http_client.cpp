/*
 * Sends HTTPS POST requests through libcurl, one at a time, from a worker thread that belongs to
 * the client. build checks the options and starts the thread; send queues a pointer to a job on
 * its own stack and blocks until the worker has run perform and fulfilled the job's promise.
 * perform checks the request, sets up a fresh curl handle and turns the outcome into a Reply or a
 * failure. The certificate locations and libcurl's global set-up are worked out once per process
 * and shared by the clients. Destroying a client stops and joins its worker.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/env.h"

namespace platform::http {
namespace {

// In OpenSSL's syntax "!" removes a group for good, so nothing later in the string can bring it
// back. The list governs TLS 1.2 and below; TLS 1.3 suites are configured separately.
constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Where the distributions keep their CA bundle and hashed certificate folder.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/pki/tls/cacert.pem",
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/ssl"};

struct TrustLocations {
  std::string file;  // "" when none was found
  std::string dir;
  bool add_openssl_defaults = false;  // OpenSSL's own default paths name other places
};

// Resolves links, so two spellings of one place compare equal; a path that does not exist gives ""
// rather than an exception.
std::string canonical_or_empty(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

template <class Exists, std::size_t N>
std::string first_location(const char* env_name, const char* const (&fallbacks)[N], Exists exists) {
  // The variable wins only when it names something that exists; otherwise the fallbacks are tried
  // in order. With SSL_CERT_FILE=/missing, a Debian system that has its usual bundle still gets
  // that bundle.
  if (auto v = env::text(env_name); v && !v->empty() && exists(*v)) return *v;
  for (const char* p : fallbacks)
    if (exists(p)) return p;
  return {};
}

TrustLocations look_up_trust() {
  const auto is_file = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  const auto is_dir = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
  };
  TrustLocations t;
  t.file = first_location("SSL_CERT_FILE", kBundleFiles, is_file);
  t.dir = first_location("SSL_CERT_DIR", kCertDirs, is_dir);

  // OpenSSL's defaults honour the same variables, so they usually name the same places
  // (Debian's /usr/lib/ssl/cert.pem is a link to the bundle); load them only when not.
  const auto openssl_default = [](const char* env_name, const char* built_in) {
    auto v = env::text(env_name);
    return canonical_or_empty(v && !v->empty() ? *v : built_in);
  };
  const std::string default_file = openssl_default(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string default_dir = openssl_default(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  // A default that does not exist has an empty canonical path and does not count. One that exists
  // counts when it resolves elsewhere than the location chosen above, or when none was chosen, as
  // the right side is then empty.
  t.add_openssl_defaults = (!default_file.empty() && default_file != canonical_or_empty(t.file)) ||
                           (!default_dir.empty() && default_dir != canonical_or_empty(t.dir));
  return t;
}

// Looked up at the first transfer and kept for the process, so later changes to SSL_CERT_FILE or
// SSL_CERT_DIR have no effect.
const TrustLocations& trust_locations() {
  static const TrustLocations t = look_up_trust();
  return t;
}

// curl calls this after it has applied its own TLS options, so the default paths add to CAINFO and
// CAPATH instead of replacing them.
CURLcode add_openssl_defaults(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// The static makes curl_global_init run once here, even when several threads build clients
// together; a failure is remembered too.
bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// RFC 9110 token characters, for header names.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// A field value may hold tabs but no other control character: a CR or LF would split the
// header and put text of the caller's choosing on the wire.
bool is_field_value(std::string_view s) {
  // Bytes are taken as unsigned, so that those from 0x80 up do not turn negative and count as
  // control characters.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

Status check_request(const Request& r) {
  for (unsigned char c : r.url)
    if (c <= 0x20 || c == 0x7F) return fail("request cannot be built: the address holds a space or control character");
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return fail("request cannot be built: a header name is not a token");
    if (!is_field_value(value))
      return fail("request cannot be built: the value of header " + name + " holds a line break or control character");
  }
  if (!is_field_value(r.content_type))
    return fail("request cannot be built: the content type holds a line break or control character");
  return {};
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  bool add_header(const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list as it was, so headers is
    // replaced only on success and the destructor can still free it.
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return false;
    headers = next;
    return true;
  }
};

struct BodySink {
  std::string body;
  bool over_limit = false;
};

// Stops the transfer at the end of the final header block when the request wants no body
// for a status outside 200-299. Interim 1xx blocks pass.
struct HeaderWatch {
  CURL* handle;
  bool body_only_for_success;
};

size_t watch_headers(char* data, size_t size, size_t count, void* user) {
  const auto* watch = static_cast<const HeaderWatch*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // A header block ends with an empty line; the other lines pass unread.
  if (!watch->body_only_for_success || (line != "\r\n" && line != "\n")) return n;
  long status = 0;
  curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status);
  // 0 makes curl end the transfer with a write error; the status stays readable.
  return status < 300 ? n : 0;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Subtracting cannot wrap, because the body never grows past the limit. A body of exactly
  // kMaxBodyBytes passes.
  if (n > BlockingHttpClient::kMaxBodyBytes - sink->body.size()) {
    sink->over_limit = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

Result<Reply> perform(const Request& request, const ClientOptions& options) {
  VELMO_TRY(check_request(request));
  CurlHandle curl;
  if (!curl.h) return fail("request cannot be built: no transfer handle");
  CURL* h = curl.h;
  const TrustLocations& trust = trust_locations();
  BodySink sink;
  HeaderWatch watch{h, request.body_only_for_success};
  char error[CURL_ERROR_SIZE] = "";

  // A curl header line "Name:" removes the header; "Name;" sends it with an empty value.
  bool headers_ok =
      curl.add_header("Expect:") &&
      curl.add_header(request.content_type.empty() ? "Content-Type:" : "Content-Type: " + request.content_type);
  for (const auto& [name, value] : request.headers)
    headers_ok = headers_ok && curl.add_header(value.empty() ? name + ";" : name + ": " + value);
  if (!headers_ok) return fail("request cannot be built: out of memory");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is not followed: the caller gets its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Time-outs must not rely on signals, since the transfer runs on a worker thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
  // Sets the lowest version, not the only one: TLS 1.3 can still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kCipherList);
  // Both set explicitly (null when none was found), so that libcurl adds no trust of its own.
  curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
  if (trust.add_openssl_defaults) curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_openssl_defaults);
  // This limit covers the whole transfer, connecting included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  if (options.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // curl keeps this pointer without copying, so request.body must stay unchanged until the
  // transfer ends. The explicit size lets the body hold NUL bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  // Refuses a reply whose announced length is too large before its body is read; collect_body
  // catches one that announces none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(BlockingHttpClient::kMaxBodyBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watch_headers);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no response came; a transfer that broke off is then a failure rather than a
  // Reply.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool body_failed = sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED || rc != CURLE_OK;
  // The status line came but the body did not: callers still judge the status.
  if (body_failed && status != 0) return Reply{status, {}, false};
  if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("request failed: the reply body is over " + std::to_string(BlockingHttpClient::kMaxBodyBytes) +
                " bytes");
  // curl may leave the buffer empty; the general text for the code is used then.
  if (rc != CURLE_OK) return fail(std::string("request failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  // An HTTP error status also ends here: without CURLOPT_FAILONERROR a 404 completes with
  // CURLE_OK.
  return Reply{status, std::move(sink.body)};
}

}  // namespace

Request post_json(std::string url, const json::Json& body) {
  return Request{std::move(url), {}, json::write_compact(body), "application/json"};
}

// Lives on the heap, so its address stays the same when the client is moved and the worker's raw
// pointer to it keeps working. mutex guards jobs and stopping; options is const and read without
// it.
struct BlockingHttpClient::Transport {
  // Lives on the stack of send, which waits for the reply, so the reference and the queued pointer
  // hold until the promise is set.
  struct Job {
    const Request& request;
    std::promise<Result<Reply>> reply;
  };

  explicit Transport(ClientOptions o) : options(std::move(o)) {}
  // Waits for a transfer in progress to end, which can take up to the request time-out. thread is
  // not joinable when build failed to start it.
  ~Transport() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  void run() {
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        // The wait ends with an empty queue only when stopping is set, so this is the worker's one
        // way out; jobs still queued are first answered below.
        if (jobs.empty()) return;
        job = jobs.front();
        jobs.pop_front();
        if (stopping) {
          job->reply.set_value(fail("request failed: the client is closing"));
          continue;
        }
      }
      // The lock is released by now, so others can queue jobs during the transfer. The job must
      // not be used after set_value, as its sender may have returned.
      job->reply.set_value(perform(job->request, options));
    }
  }

  const ClientOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job*> jobs;
  bool stopping = false;
  std::thread thread;
};

Result<BlockingHttpClient> BlockingHttpClient::build(const ClientOptions& options) {
  if (!curl_ready()) return fail("HTTP client: libcurl could not be set up");
  if (options.user_agent && !is_field_value(*options.user_agent))
    return fail("HTTP client: the user agent holds a line break or control character");
  // To curl a zero means no time-out at all, not an immediate one.
  if (options.request_timeout.count() <= 0) return fail("HTTP client: the request time-out must be positive");
  if (options.connect_timeout && options.connect_timeout->count() <= 0)
    return fail("HTTP client: the connect time-out must be positive");
  auto transport = std::make_unique<Transport>(options);
  try {
    transport->thread = std::thread([t = transport.get()] { t->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("HTTP client: cannot start its thread: ") + e.what());
  }
  return BlockingHttpClient(std::move(transport));
}

Result<Reply> BlockingHttpClient::send(const Request& request) const {
  if (!transport_) return fail("request failed: the client was moved away");
  Transport::Job job{request, {}};
  auto reply = job.reply.get_future();
  {
    std::lock_guard lock(transport_->mutex);
    // Checked under the same lock as the push: a job queued after the worker has left would get no
    // answer, and reply.get would block for good.
    if (transport_->stopping) return fail("request failed: the client is closing");
    transport_->jobs.push_back(&job);
  }
  transport_->wake.notify_one();
  return reply.get();
}

BlockingHttpClient::BlockingHttpClient(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
BlockingHttpClient::BlockingHttpClient(BlockingHttpClient&&) noexcept = default;
// Replacing a transport destroys the old one, which joins its worker first.
BlockingHttpClient& BlockingHttpClient::operator=(BlockingHttpClient&&) noexcept = default;
// Defined here, where Transport is a complete type, as unique_ptr needs in order to delete it.
BlockingHttpClient::~BlockingHttpClient() = default;

}  // namespace platform::http
