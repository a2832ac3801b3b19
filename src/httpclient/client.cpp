/*
 * Performs blocking HTTP requests on top of libcurl's multi interface. Do checks the URL,
 * configures one easy handle whose callbacks all write into a shared Transfer, and hands it to
 * Engine. Engine runs a single background thread that drives every transfer and signals completion
 * through the Transfer's mutex and condition variable. Do then blocks until that signal, or until
 * its stop token cancels the request. An optional guard checks each socket address both before
 * connecting and before each request. Failures are turned into messages that start with the method
 * and URL.
 */
#include "httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/log.h"
#include "utils/task.h"

namespace pylonex::httpclient {
namespace {

using types::Error;

// ASCII case-insensitive comparison via tolower; strings of different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Leading blanks and tabs are stripped, and trailing ones along with CR and LF, since header lines
// arrive with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct EasyDeleter { void operator()(CURL* h) const { curl_easy_cleanup(h); } };
struct SlistDeleter { void operator()(curl_slist* l) const { curl_slist_free_all(l); } };
struct UrlDeleter { void operator()(CURLU* u) const { curl_url_cleanup(u); } };

// One request in flight. Owned by the caller's Do() frame through a
// shared_ptr that the engine also holds while the handle is in the multi.
struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  Options options;
  std::string request_body;
  Response response;
  bool final_headers = false;    // headers of the response that is not followed further
  bool location_seen = false;
  // Set by onBody when the cap is hit, so Do can tell this write error from others.
  bool over_cap = false;
  // The first refusal from the guard, kept for the error message.
  Error guard_error;
  // libcurl writes its detailed error text here.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  // Written by the loop thread in finish and read by Do once done is seen.
  CURLcode result = CURLE_OK;

  // Set by the stop callback in Do and polled by the loop thread on each pass.
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

// libcurl calls this once per header line, including the status line and the blank line that ends
// the block. Returning anything but the full size aborts the transfer. On the blank line it
// decides whether this response is the last one: a 1xx is never final, and a 3xx with Location is
// not final when redirects are followed. E.g. a 302 with Location and max_redirects 5 gives false,
// but with max_redirects 0 gives true.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 1xx): start its headers afresh.
    t->response.headers.clear();
    t->final_headers = false;
    t->location_seen = false;
    return size * n;
  }
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // A max_redirects of 0 turns following off in Do, so a 3xx then stays final.
    bool followed = status >= 300 && status < 400 && t->location_seen && t->options.max_redirects != 0;
    t->final_headers = status >= 200 && !followed;
    return size * n;
  }
  size_t colon = trimmed.find(':');
  // Lines without a colon are ignored.
  if (colon == std::string_view::npos) return size * n;
  // Names keep their original case, and repeated headers are all kept in arrival order.
  std::string name(trim(trimmed.substr(0, colon)));
  if (equalFold(name, "location")) t->location_seen = true;
  t->response.headers.emplace_back(std::move(name), std::string(trim(trimmed.substr(colon + 1))));
  return size * n;
}

// discard_body consumes the data without storing it, and a cap of 0 means no limit. E.g. with a
// cap of 1048576 and 1048000 bytes stored, a 1000-byte chunk sets over_cap.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  if (t->options.discard_body) return bytes;
  size_t cap = t->options.max_body_bytes;
  if (cap != 0 && t->response.body.size() + bytes > cap) {
    t->over_cap = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  // Reserves once, on the first chunk, from the advertised length, and only when that length fits
  // the cap.
  if (t->response.body.empty()) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && (cap == 0 || static_cast<size_t>(length) <= cap)) {
      t->response.body.reserve(static_cast<size_t>(length));
    }
  }
  t->response.body.append(data, bytes);
  return bytes;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // Only sockets for connections are checked, against the resolved address before connecting;
  // returning CURL_SOCKET_BAD makes libcurl fail that connection attempt.
  if (purpose == CURLSOCKTYPE_IPCXN && t->options.guard) {
    Error refused = t->options.guard(&address->addr, address->addrlen);
    if (refused) {
      if (!t->guard_error) t->guard_error = refused;
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket from being inherited across exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Checked again just before each request is sent, on the connection actually
// used: a pooled connection may have been opened by a request without a guard.
int onPreRequest(void* user, char* primary_ip, char* /*local_ip*/, int primary_port, int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  // Without a guard, or when libcurl reports no IP, the request proceeds.
  if (!t->options.guard || primary_ip == nullptr) return CURL_PREREQFUNC_OK;
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Rebuilds a sockaddr from the textual IP and port so the guard sees the same form as in
  // onOpenSocket; an IP that parses as neither family is passed as AF_UNSPEC.
  if (::inet_pton(AF_INET, primary_ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(primary_port));
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, primary_ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(primary_port));
    length = sizeof(sockaddr_in6);
  } else {
    storage.ss_family = AF_UNSPEC;
    length = sizeof(sockaddr);
  }
  Error refused = t->options.guard(reinterpret_cast<const sockaddr*>(&storage), length);
  if (!refused) return CURL_PREREQFUNC_OK;
  if (!t->guard_error) t->guard_error = refused;
  return CURL_PREREQFUNC_ABORT;
}

// A URL must carry its scheme; libcurl would otherwise guess one.
Error checkUrl(const std::string& url) {
  // Parsed with a CURLU before any handle is built; a failure on a string without "://", such as
  // "example.com/x", is reported as a scheme problem.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error::New("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) return Error();
  if (rc == CURLUE_BAD_SCHEME || url.find("://") == std::string::npos) {
    return Error::New("unsupported protocol scheme");
  }
  return Error::New(curl_url_strerror(rc));
}

std::string describe(const Request& request) {
  std::string method = request.method;
  for (size_t i = 1; i < method.size(); ++i) method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return method + " \"" + request.url + "\"";
}

}  // namespace

// The first case-insensitive match wins; nullopt when the name is absent.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Owns the multi handle and the single thread that drives it; other threads only touch `incoming`
// under mu and wake the thread with curl_multi_wakeup.
struct Client::Engine {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::shared_ptr<Transfer>> incoming;  // guarded by mu
  std::vector<std::shared_ptr<Transfer>> active;   // loop thread only
  std::jthread loop;

  Engine() {
    multi = curl_multi_init();
    // Keep enough idle connections for the concurrent jobs of a busy node.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
    loop = utils::StartThread("http-client", [this](std::stop_token stop) { run(stop); });
  }

  // The thread is stopped first so `active` is touched only here; every pending transfer is then
  // finished as aborted so a waiting Do returns.
  ~Engine() {
    loop.request_stop();
    curl_multi_wakeup(multi);
    if (loop.joinable()) loop.join();
    for (auto& t : active) {
      curl_multi_remove_handle(multi, t->easy.get());
      finish(*t, CURLE_ABORTED_BY_CALLBACK);
    }
    {
      std::scoped_lock lock(mu);
      for (auto& t : incoming) finish(*t, CURLE_ABORTED_BY_CALLBACK);
      incoming.clear();
    }
    curl_multi_cleanup(multi);
  }

  // Callable from any thread; the wakeup interrupts the poll so the transfer is added without
  // waiting out the one-second timeout.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::scoped_lock lock(mu);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  // done is set under t.mu, so the waiter in Do cannot miss the notification.
  static void finish(Transfer& t, CURLcode code) {
    t.result = code;
    std::scoped_lock lock(t.mu);
    t.done = true;
    t.cv.notify_all();
  }

  // Each pass adopts new transfers, drops cancelled ones, performs, collects finished ones, and
  // then polls for up to 1000 ms or until woken.
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::scoped_lock lock(mu);
        while (!incoming.empty()) {
          std::shared_ptr<Transfer> t = std::move(incoming.front());
          incoming.pop_front();
          // A handle the multi refuses fails at once with CURLE_FAILED_INIT.
          if (CURLMcode rc = curl_multi_add_handle(multi, t->easy.get()); rc != CURLM_OK) {
            finish(*t, CURLE_FAILED_INIT);
            continue;
          }
          active.push_back(std::move(t));
        }
      }
      for (auto it = active.begin(); it != active.end();) {
        // Cancelled handles leave the multi before perform, so no further callbacks run for them.
        if ((*it)->cancelled.load()) {
          curl_multi_remove_handle(multi, (*it)->easy.get());
          finish(**it, CURLE_ABORTED_BY_CALLBACK);
          it = active.erase(it);
        } else {
          ++it;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, easy);
        // The shared_ptr held in `active` keeps the Transfer alive until finish has run.
        for (auto it = active.begin(); it != active.end(); ++it) {
          if ((*it)->easy.get() == easy) {
            finish(**it, code);
            active.erase(it);
            break;
          }
        }
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

Client::Client() : engine_(std::make_unique<Engine>()) {}
Client::~Client() = default;

// Returns a Response on success, or on a body failure after the final headers arrived, with
// body_error set; otherwise it returns an Error prefixed by describe().
types::Result<Response> Client::Do(const Request& request, const Options& options, std::stop_token stop) {
  if (Error bad = checkUrl(request.url); bad) return Error::New(describe(request) + ": " + bad.Text());

  // Shared with the engine, which holds it while the handle is in the multi.
  auto t = std::make_shared<Transfer>();
  t->easy.reset(curl_easy_init());
  if (!t->easy) return Error::New(describe(request) + ": out of memory");
  t->options = options;
  CURL* h = t->easy.get();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  // Signals are disabled because the handle runs on the background thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error_buffer);
  // Only http and https are allowed, for the first request and for every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects != 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPreRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
  // The stall timeout applies only when positive and is passed as seconds: the transfer aborts if
  // it stays below 1 byte/s that long.
  if (options.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }

  // HEAD uses NOBODY so no body is awaited. A GET with a body still gets CUSTOMREQUEST, since
  // setting POSTFIELDS would otherwise turn it into a POST.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  bool has_content_type = false;
  curl_slist* list = nullptr;
  // If an append fails, the previous list is kept, so headers already added are not lost.
  auto append = [&list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : request.headers) {
    if (equalFold(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body) {
    // Copied into the Transfer because POSTFIELDS does not copy, and the data must outlive the
    // transfer.
    t->request_body = *request.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->request_body.data());
    // Send the body exactly as given: no form content type, no 100-continue.
    if (!has_content_type) append("Content-Type:");
    append("Expect:");
  }
  // The Transfer owns the list, so it is freed together with the handle that points to it.
  t->header_list.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  Engine& engine = *engine_;
  engine.submit(t);
  {
    // Active only while waiting; if stop was already requested, it runs at construction. The loop
    // thread then finishes the transfer as aborted.
    std::stop_callback on_stop(stop, [&t, &engine] {
      t->cancelled.store(true);
      curl_multi_wakeup(engine.multi);
    });
    std::unique_lock lock(t->mu);
    // Returns only after finish has run on the loop thread or in the engine's destructor,
    // cancellation included.
    t->cv.wait(lock, [&t] { return t->done; });
  }

  long status = 0;
  // Read after the handle has left the multi; status is 0 when no response arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t->response.status = status;
  if (effective) t->response.effective_url = effective;

  if (t->result == CURLE_OK) return std::move(t->response);

  // Precedence for the message: guard refusal, body cap, cancellation, redirect limit, then
  // libcurl's own text.
  std::string message;
  if (t->guard_error) {
    message = t->guard_error.Text();
  } else if (t->over_cap) {
    message = "response body exceeds the limit of " + std::to_string(options.max_body_bytes) + " bytes";
  } else if (t->cancelled.load()) {
    message = "request stopped";
  } else if (t->result == CURLE_TOO_MANY_REDIRECTS) {
    message = "stopped after " + std::to_string(options.max_redirects) + " redirects";
  } else {
    message = t->error_buffer[0] != '\0' ? t->error_buffer : curl_easy_strerror(t->result);
  }
  Error err = Error::New(describe(request) + ": " + message);
  // After the final headers, a failure is attached as body_error and the partial response is
  // returned, unless the guard refused.
  if (t->final_headers && !t->guard_error) {
    t->response.body_error = err;
    return std::move(t->response);
  }
  return err;
}

Client& DefaultClient() {
  // Never destroyed: tasks may still use it while the process ends.
  static Client* client = new Client();
  return *client;
}

Options RestOptions() {
  Options options;
  // 1 << 20 caps REST bodies at 1048576 bytes.
  options.max_body_bytes = 1 << 20;
  return options;
}

}  // namespace pylonex::httpclient
