/*
 * Runs the HTTP method measurements. Each public verb decodes the job's configuration, with body
 * methods adding a request body to the verb settings, and hands over to httpCall. httpCall builds
 * the request with canonical, filtered headers and exactly one User-Agent, times it, and checks
 * the status against the accepted codes. Except for HEAD and TRACE it then stores a hash of a
 * non-empty body and every regex match; failures after decoding return the map with "ms" -1 and an
 * "error" text, while decoding failures return no map.
 */
#include "tests/httpverbs/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <re2/re2.h>

#include "services/url.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace pylonex::tests::httpverbs {
namespace {

using types::Error;
using types::JobResponseData;
using types::MeasurementResult;

// Token characters of an HTTP header name are printable ASCII other than the listed separators.
// Control bytes, space, DEL and bytes from 0x80 are refused before strchr, which would otherwise
// match 0 against the string's terminator.
bool isTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Width of the UTF-8 character at `pos`; 1 for a byte that does not start a
// valid sequence, so that the search always moves on.
size_t runeWidth(std::string_view s, size_t pos) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(pos);
  if (c < 0x80) return 1;
  size_t n = 0;
  // Bounds of the second byte; the narrower ones for E0, ED, F0 and F4 refuse overlong forms,
  // surrogates and values past U+10FFFF, as UTF-8 requires. For example C3 A9 gives 2, while a
  // lone C3 at the end gives 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (pos + n > s.size()) return 1;
  if (at(pos + 1) < lo || at(pos + 1) > hi) return 1;
  for (size_t i = 2; i < n; ++i) {
    if (at(pos + i) < 0x80 || at(pos + i) > 0xBF) return 1;
  }
  return n;
}

// Reads the configuration of `job` into `record`; no configuration keeps the
// defaults.
template <typename Record, typename Decode>
Error parseHTTPConfig(const std::optional<std::string>& raw, Record& record, Decode decode) {
  if (!raw) {
    log::Debug("No config specified for job, go ahead with defaults");
    return Error();
  }
  return Error::Wrap(decode(*raw, record), "Unable to parse Job Configuration");
}

// Sets "ms" to -1 and keeps any "error" already present; other keys written so far, such as
// "statusCode", stay in the map.
MeasurementResult handleError(JobResponseData result, const Error& err) {
  result["ms"] = -1;
  if (!result.contains("error")) result["error"] = err.Text();
  log::Debug(result);
  return MeasurementResult{std::move(result), err};
}

Error captureBodyHash(JobResponseData& result, std::string_view body) {
  // An empty body leaves "bodyHash" out rather than failing.
  if (body.empty()) return Error();
  types::Result<std::string> hash = utils::GetHashFromByteArray(body);
  if (!hash.ok()) return hash.error();
  result["bodyHash"] = hash.value();
  return Error();
}

Error captureRegexMatches(const types::HttpVerbConfiguration& config, JobResponseData& result,
                          std::string_view body) {
  types::Result<std::shared_ptr<const re2::RE2>> re = config.GetRegex();
  if (!re.ok()) return Error::Wrap(re.error(), "Error parsing regex");
  // A null regex with no error means none was configured; a configured regex that finds nothing is
  // a failure.
  if (!re.value()) {
    log::Debug("No Regex specified for test");
    return Error();
  }
  std::vector<std::string> matches = FindAllMatches(*re.value(), body);
  if (matches.empty()) return Error::New("No matches for given regex in response body");
  log::Debug("Current Regex ", config.Regex, " Empty? ", false);
  result["matches"] = std::move(matches);
  return Error();
}

// Headers that the client writes itself from the request; a configured copy
// would contradict them on the wire.
bool managedByClient(std::string_view name) {
  return equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Trailer");
}

}  // namespace

// Upper-cases the first letter and each letter after '-', and lower-cases the rest: "content-TYPE"
// becomes "Content-Type" and "x-1a" becomes "X-1a". A name holding any non-token character, such
// as a space, comes back unchanged.
std::string CanonicalHeaderKey(const std::string& name) {
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return name;
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Returns every leftmost match, left to right and without overlap, as the matched text. For "a*"
// on "baaac" it yields "", "aaa", "": the empty match at 4 is dropped because it touches the end
// of "aaa", while the one at 5 is kept.
std::vector<std::string> FindAllMatches(const re2::RE2& re, std::string_view text) {
  std::vector<std::string> out;
  const re2::StringPiece input(text.data(), text.size());
  const size_t end = text.size();
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;  // none yet
  // `<=` lets an empty match at the very end be found; after it `pos` passes `end` and the loop
  // stops.
  while (pos <= end) {
    re2::StringPiece m;
    if (!re.Match(input, pos, end, RE2::UNANCHORED, &m, 1)) break;
    size_t m_start = static_cast<size_t>(m.data() - input.data());
    size_t m_end = m_start + m.size();
    bool accept = true;
    if (m_end == pos) {
      // An empty match: not right after the previous match, and the next
      // search starts one character further on.
      if (m_start == prev_end) accept = false;
      // Stepping a whole UTF-8 character keeps the next search from starting inside one.
      pos = pos < end ? pos + runeWidth(text, pos) : end + 1;
    } else {
      pos = m_end;
    }
    prev_end = m_end;
    if (accept) out.emplace_back(m.data(), m.size());
  }
  return out;
}

HTTPTester::HTTPTester(std::unique_ptr<interfaces::IHTTPService> http, std::unique_ptr<interfaces::ITimerService> timer)
    : http_(std::move(http)), timer_(std::move(timer)) {}

MeasurementResult HTTPTester::Get(const types::Job& job) { return verbCall("GET", job); }
MeasurementResult HTTPTester::Head(const types::Job& job) { return verbCall("HEAD", job); }
MeasurementResult HTTPTester::Options(const types::Job& job) { return verbCall("OPTIONS", job); }
MeasurementResult HTTPTester::Post(const types::Job& job) { return bodyCall("POST", job); }
MeasurementResult HTTPTester::Put(const types::Job& job) { return bodyCall("PUT", job); }
MeasurementResult HTTPTester::Patch(const types::Job& job) { return bodyCall("PATCH", job); }
MeasurementResult HTTPTester::Delete(const types::Job& job) { return bodyCall("DELETE", job); }

MeasurementResult HTTPTester::verbCall(const std::string& method, const types::Job& job) {
  types::HttpVerbConfiguration config;
  if (Error err = parseHTTPConfig(job.Configuration, config, types::DecodeHttpVerbConfiguration); err) {
    return MeasurementResult{std::nullopt, err};
  }
  return httpCall(method, job.Endpoint, config, std::nullopt);
}

MeasurementResult HTTPTester::bodyCall(const std::string& method, const types::Job& job) {
  types::HttpBodyConfiguration config;
  if (Error err = parseHTTPConfig(job.Configuration, config, types::DecodeHttpBodyConfiguration); err) {
    return MeasurementResult{std::nullopt, err};
  }
  return httpCall(method, job.Endpoint, config.Verb, config.GetBody());
}

MeasurementResult HTTPTester::httpCall(const std::string& method, const std::string& url,
                                       const types::HttpVerbConfiguration& config, std::optional<std::string> body) {
  JobResponseData result = JobResponseData::object();
  const std::vector<int64_t> accepted = config.GetStatusCodes();

  types::Result<std::string> wire = services::url::RequestURL(url);
  // A URL that cannot be turned into a request URL fails before the timer starts, so the map holds
  // only "ms" and "error".
  if (!wire.ok()) return handleError(std::move(result), Error::Wrap(wire.error(), services::url::Describe(method, url)));
  httpclient::Request request;
  request.method = method;
  request.url = std::move(wire).value();
  request.body = std::move(body);

  // Names are canonicalized, so "x-token" goes out as "X-Token"; values are passed as given.
  for (const auto& [name, value] : config.GetHeaders()) {
    if (managedByClient(name)) continue;
    request.headers.emplace_back(CanonicalHeaderKey(name), value);
  }
  // One User-Agent goes out: the first configured one, or the node's own
  // when none (or an empty one) is configured.
  auto is_ua = [](const auto& h) { return equalFold(h.first, "User-Agent"); };
  auto first_ua = std::find_if(request.headers.begin(), request.headers.end(), is_ua);
  std::string user_agent = kDefaultUserAgent;
  // For example "user-agent: a" followed by "User-Agent: b" sends only "User-Agent: a".
  if (first_ua != request.headers.end() && !first_ua->second.empty()) user_agent = first_ua->second;
  std::erase_if(request.headers, is_ua);
  request.headers.emplace_back("User-Agent", user_agent);

  // Timing covers the request and reading the body; End is called only after both succeed, so a
  // transport or body error leaves the timer unended.
  timer_->Start();
  types::Result<httpclient::Response> response = http_->Do(request);
  if (!response.ok()) return handleError(std::move(result), response.error());
  // Stored before the body check, so a body error still reports the status.
  result["statusCode"] = response->status;
  if (response->body_error) return handleError(std::move(result), response->body_error);

  types::Result<int64_t> elapsed = timer_->End();
  if (!elapsed.ok()) return handleError(std::move(result), elapsed.error());
  const int64_t ms = elapsed.value();
  result["response_time"] = ms;

  // A status outside the accepted list fails, but "statusCode" and "response_time" remain in the
  // map.
  if (std::find(accepted.begin(), accepted.end(), response->status) == accepted.end()) {
    return handleError(std::move(result),
                       Error::New(log::Format("The response from the server did not satisfy the given status codes. %d",
                                              {response->status})));
  }
  // HEAD replies carry no body, so neither the hash nor the regex is checked for them.
  if (method != "HEAD" && method != "TRACE") {
    if (Error err = captureBodyHash(result, response->body); err) {
      return handleError(std::move(result), Error::Wrap(err, "Unable to hash website body"));
    }
    if (Error err = captureRegexMatches(config, result, response->body); err) {
      return handleError(std::move(result), Error::Wrap(err, "No matches for given regex in response body"));
    }
  }
  // A success never reports 0 ms: 0 becomes 1, while "response_time" keeps the raw value.
  result["ms"] = ms == 0 ? int64_t{1} : ms;
  return MeasurementResult{std::move(result), Error()};
}

}  // namespace pylonex::tests::httpverbs
