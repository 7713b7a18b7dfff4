/*
 * Runs HTTP requests on libcurl easy handles, and splits, joins and encodes URLs. Session::perform
 * sets the options on the session's handle, lets libcurl block, and gathers the answer in a
 * Transfer on its own stack, which on_header and on_body fill and may abort once the size cap is
 * passed. A cap abort comes back as a Response with its limit set; other libcurl errors are sorted
 * by failure_of and thrown as HttpError. The handle, with its cookies, is all that lasts between
 * two requests of a session, so perform detaches its pointers from it before returning. The URL
 * functions use no shared state: join_url takes both texts apart with split_url and puts the
 * result together with unsplit_url.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "base/text.hpp"

namespace vosketra::http_client {
namespace {

// One redirect more than this ends the transfer with a libcurl error, which reaches the caller as
// HttpFailure::transport.
constexpr long kMaxRedirects = 10;
// The whole request may last the connect limit plus this many read time-outs, plus the
// time its body takes at the slowest upload still worth waiting for.
constexpr long kWholeRequestReadTimeouts = 3;
// A body of 1 MiB, for example, adds 32 seconds to the deadline; one below 32 KiB adds none, as
// the division rounds down.
constexpr std::size_t kSlowestUploadBytesPerSecond = 32 * 1024;

// Must run before curl_easy_init, which would otherwise do the global set-up itself, without this
// guard against two threads doing it at once. Threads that arrive during the first call wait until
// it has finished.
void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

// Returns a view into the caller's bytes, valid only as long as they are. Blank input gives an
// empty view, which is how on_header recognises the line that ends a header block.
std::string_view trim_ascii(std::string_view value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

// State of one transfer, seen by the libcurl callbacks.
struct Transfer {
  // Lets on_header ask for the status of the answer now being read.
  CURL* curl = nullptr;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  Response response;
};

// libcurl calls this once for each complete header line, line end included. Any return value other
// than the line's length makes it abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  auto& response = transfer->response;
  // Tested before the colon search, because the reason phrase of a status line may itself hold a
  // colon.
  if (line.rfind("HTTP/", 0) == 0) {
    // Every answer of a redirect chain starts afresh; only the last one is kept.
    response.headers.clear();
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    response.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                  std::string(trim_ascii(line.substr(colon + 1))));
    return length;
  }
  if (!trim_ascii(line).empty()) {
    return length;
  }
  // End of one answer's headers: refuse an announced oversized body before reading it.
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's own body is not what a following request is after, so its announced length ends
  // nothing. When redirects are not followed, on_body still holds that body to the cap.
  if (status / 100 == 3) {
    return length;
  }
  if (auto announced = response.header("Content-Length")) {
    const auto value = trim_ascii(*announced);
    unsigned long long bytes = 0;
    // Only a value that is a number to its last character counts. "12, 12" or one too large for
    // the type is passed over here, and on_body enforces the cap as the bytes arrive. A length
    // equal to the cap is accepted.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error == std::errc() && end == value.data() + value.size() &&
        bytes > transfer->max_body_bytes) {
      response.limit = BodyLimit::announced_over;
      return 0;  // aborts the transfer
    }
  }
  return length;
}

// The cap is tested before the append, so the body never grows past it: with a cap of 10 and 8
// bytes held, 2 more are taken and 3 end the transfer. The part already received is dropped, so a
// caller never sees a truncated body as if it were whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  auto& response = transfer->response;
  if (response.body.size() + length > transfer->max_body_bytes) {
    response.limit = BodyLimit::received_over;
    response.body.clear();
    return 0;
  }
  response.body.append(data, length);
  return length;
}

void set_method(CURL* curl, const std::string& method, const std::optional<std::string>& body) {
  // A reused handle keeps options of its previous request: reset every method option.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  // Puts the handle back to a plain GET, undoing the POST mode that CURLOPT_POSTFIELDS switched on
  // for an earlier request.
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // A HEAD request returns here, so a body given with it is not sent.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method != "GET" || body) {
    // The handle does not copy the body, so it must outlive the transfer: it does, as the
    // caller's request outlives perform().
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    // Setting this option switches the handle to POST. The explicit size set above lets the body
    // hold zero bytes, and a size of 0 sends an empty body instead of having libcurl ask its read
    // callback for one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (method != "POST") {
      // Changes only the method word on the POST set up above. A PUT, a DELETE or a GET with a
      // body all travel this way.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
}

// Reads the connect time from the handle, so it has to run before the handle starts another
// transfer.
HttpFailure failure_of(CURL* curl, CURLcode code) {
  if (code == CURLE_GOT_NOTHING) {
    return HttpFailure::closed_without_reply;
  }
  if (code != CURLE_OPERATION_TIMEDOUT) {
    return HttpFailure::transport;
  }
  curl_off_t connected_after = 0;
  if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_after) != CURLE_OK) {
    return HttpFailure::timeout;
  }
  // libcurl reports one code for every time-out, and the connect time tells them apart: zero means
  // that no connection was made. A total_limit that runs out is placed the same way.
  return connected_after > 0 ? HttpFailure::read_timeout : HttpFailure::connect_timeout;
}

// Finds the parameter in a lower-cased copy but cuts the value from the original, which relies on
// lowering keeping every byte at its offset. For text/html; Charset="GBK"; a=b the result is GBK;
// without the parameter it is empty.
std::string charset_of(std::string_view content_type) {
  const std::string lower = text::to_lower_ascii(content_type);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) {
    return {};
  }
  // 8 is the length of "charset=".
  std::string_view value = std::string_view(content_type).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = trim_ascii(value);
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

std::optional<std::string> decode_with_icu(std::string_view bytes, const std::string& charset) {
  // Four bytes, the longest UTF-8 character, for each source byte, plus 16 so that an empty body
  // has a buffer too: 10 bytes get room for 56.
  std::string out(bytes.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t written =
      ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // An unknown charset name ends here, and Response::text falls back to UTF-8. Undecodable bytes
  // do not: ICU's default is to substitute them.
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Moves the path from input to output one segment at a time. "/a/b/../c" first builds "/a/b", then
// "/.." takes "/b" off again, and "/c" gives "/a/c". Going above the root has no effect: "/../x"
// becomes "/x".
std::string remove_dot_segments(std::string_view path) {
  std::string input(path);
  std::string output;
  while (!input.empty()) {
    if (input.rfind("../", 0) == 0) {
      input.erase(0, 3);
    } else if (input.rfind("./", 0) == 0) {
      input.erase(0, 2);
    } else if (input.rfind("/./", 0) == 0) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.rfind("/../", 0) == 0 || input == "/..") {
      // The slash after the dots stays in the input as the start of the next segment. A final
      // "/.." leaves "/", so "/a/b/.." ends as "/a/" and not as "/a".
      input = input == "/.." ? "/" : input.substr(3);
      const auto slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // A segment takes its leading slash with it, so the search starts behind that slash.
      // Starting at 0 would find the same slash, move nothing and loop for ever.
      const auto next = input.find('/', input[0] == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// An absent charset and both spellings of UTF-8 go straight to sanitize_utf8, as does a body that
// ICU could not convert.
std::string Response::text() const {
  const std::string charset = charset_of(header("Content-Type").value_or(""));
  const std::string lower = text::to_lower_ascii(charset);
  if (!charset.empty() && lower != "utf-8" && lower != "utf8") {
    if (auto decoded = decode_with_icu(body, charset)) {
      return *decoded;
    }
  }
  return text::sanitize_utf8(body);
}

// Owns the libcurl handle and, with it, the session's cookies and open connections. The pointer is
// still null if curl_easy_init failed and the constructor of Session throws.
struct Session::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) {
      curl_easy_cleanup(curl);
    }
  }
};

Session::Session() : handle_(std::make_unique<Handle>()) {
  ensure_global_init();
  handle_->curl = curl_easy_init();
  if (handle_->curl == nullptr) {
    throw HttpError("无法初始化HTTP客户端", HttpFailure::transport);
  }
  // Set once here and not in perform, as the cookies belong to the handle and last for the whole
  // session.
  curl_easy_setopt(handle_->curl, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
}

// The destructor and the moves are defined here because unique_ptr needs the complete Handle to
// delete it, and the header only declares that type. A session that was moved from has no handle,
// and perform needs one.
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

// Passes over request.method but not request.body: a body that is set goes out with the GET.
Response Session::get(const Request& request) { return perform(request, "GET"); }

Response Session::send(const Request& request) { return perform(request, request.method); }

Response Session::perform(const Request& request, const std::string& method) {
  CURL* curl = handle_->curl;
  // Every option below is set for each request, so nothing of the previous one carries
  // over; the handle is not reset because that would restart the cookie engine.
  Transfer transfer;
  transfer.curl = curl;
  // A given cap of 0 is a real cap: the first body byte ends the transfer.
  transfer.max_body_bytes = request.max_body_bytes.value_or(kDefaultMaxBodyBytes);

  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name:" with nothing after it removes a header libcurl would add on its own.
    const std::string line = value.empty() ? name + ":" : name + ": " + value;
    // libcurl copies the text, so the line may go at the end of each turn. The list itself is not
    // copied and has to live until the transfer is over.
    header_list = curl_slist_append(header_list, line.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list,
                                                                           curl_slist_free_all);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  // Zero or negative time-outs are raised to one second, since a 0 would switch libcurl's
  // low-speed check off and bring its own default connect limit back.
  const long timeout_seconds = std::max<long>(1, static_cast<long>(request.timeout.count()));
  const long connect_seconds =
      request.connect_timeout
          ? std::max<long>(1, static_cast<long>(request.connect_timeout->count()))
          : timeout_seconds;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  set_method(curl, method, request.body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // This line governs the request's own URL and the next one every redirect target, so a Location
  // naming a file or another scheme fails instead of being opened.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Never a proxy: not from the environment, and loopback fakes must be reached directly.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Never credentials from a netrc file, always a verified peer.
  curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A limit of 0 would mean none to libcurl: the least is one millisecond.
  const auto within_total = [&](long milliseconds) {
    // With a total limit of 250 ms, a limit of 30000 ms becomes 250; with one of 60000 ms it stays
    // 30000. The upper bound is at least 1000 here, as the seconds start at one, so it never falls
    // below the lower bound that clamp is given.
    return request.total_limit
               ? std::clamp<long>(static_cast<long>(request.total_limit->count()), 1L, milliseconds)
               : milliseconds;
  };
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, within_total(connect_seconds * 1000L));
  // libcurl has no idle-read time-out; less than one byte per second for the whole
  // time-out is the same thing.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
  // A server that trickles a byte now and then passes the idle limit for ever and would
  // hold a worker with it; the whole request gets a deadline of its own.
  const long upload_seconds =
      request.body ? static_cast<long>(request.body->size() / kSlowestUploadBytesPerSecond) : 0L;
  // With a time-out of 30 s, no connect limit of its own and a body of 1 MiB, this is 30 + 90 + 32
  // = 152 seconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   within_total((connect_seconds + kWholeRequestReadTimeouts * timeout_seconds +
                                 upload_seconds) *
                                1000L));
  // Keeps libcurl from using signals for its time-outs; signals act on the whole process and would
  // disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  // Read on failure as well, so that an answer cut off by the cap still carries its status. It is
  // 0 when no answer arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // The handle outlives this call: it must not keep pointers to this frame, or an error
  // reported while it closes a connection later would write into a dead stack buffer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  // Has to come before the test of code: a callback that returns 0 makes libcurl report a write
  // error, which would be thrown below.
  if (transfer.response.limit != BodyLimit::within) {
    return std::move(transfer.response);  // our own abort, not a failure of the transport
  }
  if (code != CURLE_OK) {
    // The text written during the transfer is still in the buffer although the handle no longer
    // points to it. libcurl may leave it empty, and then the general text for the code serves.
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    throw HttpError(message, failure_of(curl, code));
  }
  return std::move(transfer.response);
}

Response get(const Request& request) {
  Session session;
  return session.get(request);
}

Response send(const Request& request) {
  Session session;
  return session.send(request);
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum must not be given a negative value and the shift below has to
    // yield an index from 0 to 15. Bytes are escaped singly, so "a b&c" becomes "a+b%26c" and a
    // two-byte UTF-8 character becomes two escapes.
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
    return out;
  };
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) {
      query += '&';
    }
    query += encode(key) + "=" + encode(value);
  }
  return query;
}

// Cuts the parts off from the front, then the fragment, then the query; whatever is left is the
// path. A part that is present but empty differs from an absent one: "x?" has an empty query and
// "x" has none, which lets unsplit_url restore the text.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const auto scheme_end = url.find_first_of(":/?#");
  // A colon starts a path or query character unless it comes before any slash, "?" or "#": "a/b:c"
  // has no scheme, while "host:80" is read as scheme "host" and path "80".
  if (scheme_end != std::string_view::npos && scheme_end > 0 && url[scheme_end] == ':') {
    parts.scheme = std::string(url.substr(0, scheme_end));
    url.remove_prefix(scheme_end + 1);
  }
  if (url.rfind("//", 0) == 0) {
    url.remove_prefix(2);
    const auto end = url.find_first_of("/?#");
    parts.authority = std::string(url.substr(0, end));
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  // The fragment goes before the query is looked for, because it may hold a question mark: "p#a?b"
  // has the fragment "a?b" and no query.
  const auto fragment = url.find('#');
  if (fragment != std::string_view::npos) {
    parts.fragment = std::string(url.substr(fragment + 1));
    url = url.substr(0, fragment);
  }
  const auto query = url.find('?');
  if (query != std::string_view::npos) {
    parts.query = std::string(url.substr(query + 1));
    url = url.substr(0, query);
  }
  parts.path = std::string(url);
  return parts;
}

std::string UrlParts::host_and_port() const {
  if (!authority) {
    return {};
  }
  // The last "@" ends the user information, so "u:p@h:80" gives "h:80".
  const auto at = authority->rfind('@');
  return at == std::string::npos ? *authority : authority->substr(at + 1);
}

std::string UrlParts::host() const {
  std::string host = host_and_port();
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  // A colon marks a port only behind the closing bracket: "[::1]:8080" loses its port, while
  // "[::1]" stays whole.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host.erase(colon);
  }
  return host;
}

std::string unsplit_url(const UrlParts& parts) {
  std::string url;
  if (!parts.scheme.empty()) {
    url += parts.scheme + ":";
  }
  if (parts.authority) {
    url += "//" + *parts.authority;
  }
  url += parts.path;
  if (parts.query) {
    url += "?" + *parts.query;
  }
  if (parts.fragment) {
    url += "#" + *parts.fragment;
  }
  return url;
}

std::string join_url(std::string_view base_text, std::string_view reference_text) {
  const UrlParts base = split_url(base_text);
  const UrlParts reference = split_url(reference_text);
  UrlParts target;
  if (!reference.scheme.empty()) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
  } else {
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      if (reference.path.empty()) {
        target.path = base.path;
        // "?p=2" replaces the base's query, while an empty reference or a bare "#f" keeps it.
        target.query = reference.query ? reference.query : base.query;
      } else {
        if (reference.path.front() == '/') {
          target.path = remove_dot_segments(reference.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + reference.path;
          } else {
            const auto slash = base.path.rfind('/');
            // Everything after the last slash of the base path is dropped: "/a/b" contributes
            // "/a/".
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
                     reference.path;
          }
          target.path = remove_dot_segments(merged);
        }
        target.query = reference.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  // The base's own fragment is never carried over.
  target.fragment = reference.fragment;
  return unsplit_url(target);
}

}  // namespace vosketra::http_client
