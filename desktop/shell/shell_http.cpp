/*
 * Runs each HTTP request on a libcurl handle of its own and either collects the answer's body or
 * streams it to a sink. Both public calls fill a Transfer and pass it to perform, which sets the
 * options, blocks until the transfer ends and turns failures into HttpRequestError. Meanwhile
 * libcurl calls on_body, which reads the sink and handle from the Transfer and leaves the body or
 * a refusal mark in it. The encoders at the end only build text.
 */
#include "desktop/shell/shell_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vosketra::shell {
namespace {

// Threads that make their first request at the same moment wait here until the one initialisation
// is done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  std::string body;
  // Null means the body is collected in `body`; otherwise the chunks go to the sink and `body`
  // stays empty.
  const ChunkSink* sink = nullptr;
  // Borrowed from perform, which frees it on return.
  CURL* handle = nullptr;
  bool refused_status = false;
};

// libcurl takes a return value other than the chunk's length as a failed write and ends the
// transfer, which is how this function stops one.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.sink == nullptr) {
    transfer.body.append(data, length);
    return length;
  }
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    transfer.refused_status = true;
    return 0;  // abandons the transfer: an error page is no download
  }
  curl_off_t declared = -1;
  // Stays -1 when the answer declares no length, which becomes nullopt for the sink.
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  const std::optional<std::uint64_t> total =
      declared >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(declared))
                    : std::nullopt;
  // An exception must not unwind through libcurl's C code. The sink's own error is dropped, and
  // the caller sees an HttpRequestError for the failed write.
  try {
    (*transfer.sink)(std::string_view(data, length), total);
  } catch (...) {
    return 0;
  }
  return length;
}

long perform(const HttpRequest& request, Transfer& transfer) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    throw HttpRequestError("无法初始化 HTTP 客户端", RequestFailure::other);
  }
  CURL* curl = handle.get();
  transfer.handle = curl;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) {
      throw HttpRequestError("无法构造 HTTP 请求头", RequestFailure::other);
    }
    // Appending to a list that is not empty returns the same head, so a reset without the release
    // would free the list just extended. On failure the old list is still owned and is freed by
    // the throw.
    headers.release();
    headers.reset(appended);
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // "*" matches every host, which also overrides proxies set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for time-outs, which would not work with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  const AllowedProtocols protocols = allowed_protocols(request);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.request);
  if (request.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols.redirects);
    // A sixth redirect fails the request. Without follow_redirects a 3xx answer is returned like
    // any other.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    // The explicit size lets a body contain zero bytes. libcurl does not copy the body, so it must
    // outlive the transfer; hence the reference to the request's own string or to a static empty
    // one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Checked before `code`, because the refusal itself makes libcurl report a write error, which
  // would hide the real cause, say a 404.
  if (transfer.refused_status) {
    throw HttpRequestError("下载地址返回 HTTP " + std::to_string(status), RequestFailure::other);
  }
  if (code != CURLE_OK) {
    std::string description = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') {
      description += "（" + std::string(error_buffer) + "）";
    }
    throw HttpRequestError(description, code == CURLE_OPERATION_TIMEDOUT ? RequestFailure::timeout
                                                                         : RequestFailure::other);
  }
  return status;
}

}  // namespace

AllowedProtocols allowed_protocols(const HttpRequest& request) {
  // A redirect that leaves https would hand the rest of the exchange to anyone on the path.
  const bool secure = request.https_only || request.url.rfind("https://", 0) == 0;
  // For an https address without https_only this gives "http,https" for the request but "https"
  // for redirects.
  return {request.https_only ? "https" : "http,https", secure ? "https" : "http,https"};
}

HttpResponse CurlHttpClient::send(const HttpRequest& request) {
  Transfer transfer;
  HttpResponse response;
  response.status = perform(request, transfer);
  response.body = std::move(transfer.body);
  return response;
}

void CurlHttpClient::download(const HttpRequest& request, const ChunkSink& sink) {
  Transfer transfer;
  transfer.sink = &sink;
  const long status = perform(request, transfer);
  // on_body never runs for an answer without a body, so an empty 404 is caught only here.
  if (status < 200 || status > 299) {
    throw HttpRequestError("下载地址返回 HTTP " + std::to_string(status), RequestFailure::other);
  }
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : text) {
    // Without the unsigned type, bytes from 0x80 up could be negative and index outside kHex. Each
    // byte is escaped by itself: "é" in UTF-8 becomes "%C3%A9".
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '*') {
      encoded.push_back(ch);
    } else if (byte == ' ') {
      encoded.push_back('+');
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    // Every pair adds at least "=", so an empty query means the first pair, even when a key and
    // value are empty.
    if (!query.empty()) {
      query += '&';
    }
    query += form_encode(key) + "=" + form_encode(value);
  }
  return query;
}

}  // namespace vosketra::shell
