/*
 * Splits URI references into the five components of Reference, resolves one reference against an
 * absolute base by RFC 3986 section 5.2, and builds the form of a URL that a request sends. Parse
 * splits in a fixed order: scheme colon, "//" authority, '#', then '?'. Only after that does it
 * check the escapes and the port. Resolve parses both strings, combines their components with
 * merge and removeDotSegments, and recomposes the result with Reference::ToString. RequestURL
 * percent-encodes disallowed bytes, then runs the same Parse and adds the scheme and host checks.
 * Parse errors are prefixed with the whole input in quotes.
 */
#include "services/url.h"

#include <cctype>

#include "utils/utils.h"

namespace pylonex::services::url {
namespace {

using types::Error;

// The cast to unsigned char keeps bytes above 0x7F from reaching isxdigit as negative values.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// substr clamps at the end of the string, so a truncated escape quotes only what is there: "100%"
// gives "%" and "seg%2" gives "%2".
Error escapeError(std::string_view s, size_t at) {
  return Error::New("invalid URL escape \"" + std::string(s.substr(at, 3)) + "\"");
}

// Each '%' needs two hex digits after it, and i skips past them. For "a%2" (size 3) at i = 1, 1 +
// 2 >= 3 fails, so a '%' too close to the end is rejected. A default Error means no fault.
Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s, i);
    i += 2;
  }
  return Error();
}

// The port of an authority ("user@host:port", "[v6]:port") must be digits.
Error checkPort(std::string_view authority) {
  // The last '@' ends the userinfo. Only a colon after the closing ']' of a bracketed host starts
  // a port; otherwise the first colon does. An empty port ("h:") passes because the digit loop
  // never runs. The message quotes the port with its colon, e.g. ":port".
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  size_t colon = std::string_view::npos;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return Error::New("invalid character after host \"" + std::string(hostport) + "\"");
      colon = close + 1;
    }
  } else {
    colon = hostport.find(':');
  }
  if (colon == std::string_view::npos) return Error();
  std::string_view port = hostport.substr(colon + 1);
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return Error::New("invalid port \"" + std::string(hostport.substr(colon)) + "\" after host");
    }
  }
  return Error();
}

// Returns the host without the userinfo and port, keeping the brackets of a bracketed host;
// "user@h:80" gives "h". An unclosed '[' returns the rest of the authority whole.
std::string_view hostOf(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    return hostport.substr(0, close == std::string_view::npos ? hostport.size() : close + 1);
  }
  return hostport.substr(0, hostport.find(':'));
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      // Removes the last output segment together with its slash; on an empty output this erases
      // nothing.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts after a leading slash, so each copied segment carries its own leading
      // '/'.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      std::string_view segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// RFC 3986, section 5.2.3.
std::string merge(const Reference& base, std::string_view path) {
  std::string out;
  if (base.authority && base.path.empty()) {
    out = "/";
  } else if (size_t slash = base.path.rfind('/'); slash != std::string::npos) {
    out.assign(base.path, 0, slash + 1);
  }
  out.append(path);
  return out;
}

// '%' is let through so that existing escapes are not encoded twice; Parse later checks that they
// are well formed. Blanks, quotes, '<', '>', controls and every byte above 0x7F are encoded.
bool allowedInURL(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                   // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':      // gen-delims
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':     // sub-delims
    case '+': case ',': case ';': case '=':
    case '%':                                                                  // escapes (checked)
      return true;
    default:
      return false;
  }
}

// Each other byte becomes '%' and two uppercase hex digits, high nibble first: a blank (0x20)
// gives "%20" and 0xC3 gives "%C3".
std::string encodeForWire(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (allowedInURL(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// A component that is defined but empty still writes its delimiter, so a reference ending in "?"
// keeps the "?".
std::string Reference::ToString() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

types::Result<Reference> Parse(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The whole text is checked before any splitting, 0x7F included.
    if (c < 0x20 || c == 0x7F) return Error::New("parse \"" + std::string(text) + "\": invalid control character in URL");
  }
  Reference ref;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  size_t delim = rest.find_first_of("/?#");
  // A colon is a scheme delimiter only when it comes before any '/', '?' or '#'; in "a/b:c" the
  // colon belongs to the path.
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    std::string_view scheme = rest.substr(0, colon);
    if (!validScheme(scheme)) {
      return Error::New("parse \"" + std::string(text) + "\": first path segment in URL cannot contain colon");
    }
    ref.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    ref.authority = std::string(rest.substr(0, end));
    rest.remove_prefix(ref.authority->size());
  }
  // The fragment is cut off before the query is looked for, so a '?' inside a fragment stays in
  // the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    ref.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    ref.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  ref.path = std::string(rest);

  // The scheme is left out of this loop because validScheme already limits its characters.
  for (const std::optional<std::string>* part : {&ref.authority, &ref.query, &ref.fragment}) {
    if (*part) {
      if (Error err = checkEscapes(**part); err) return Error::Wrap(err, "parse \"" + std::string(text) + "\"");
    }
  }
  if (Error err = checkEscapes(ref.path); err) return Error::Wrap(err, "parse \"" + std::string(text) + "\"");
  if (ref.authority) {
    if (Error err = checkPort(*ref.authority); err) return Error::Wrap(err, "parse \"" + std::string(text) + "\"");
  }
  return ref;
}

// Only the base must be absolute; the reference may be relative or absolute.
types::Result<std::string> Resolve(std::string_view base_text, std::string_view reference_text) {
  types::Result<Reference> base = Parse(base_text);
  if (!base.ok()) return base.error();
  if (!base->scheme) return Error::New("parse \"" + std::string(base_text) + "\": base URL is not absolute");
  types::Result<Reference> r = Parse(reference_text);
  if (!r.ok()) return r.error();
  const Reference& b = base.value();
  const Reference& ref = r.value();

  Reference t;
  // A reference with its own scheme is taken whole, only reduced by dot segments, so "http:g"
  // stays "http:g".
  if (ref.scheme) {
    t.scheme = ref.scheme;
    t.authority = ref.authority;
    t.path = removeDotSegments(ref.path);
    t.query = ref.query;
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      // With an empty path the base path stays, and the base query is used unless the reference
      // defines one: "?y" gives d;p?y and "" gives d;p?q.
      if (ref.path.empty()) {
        t.path = b.path;
        t.query = ref.query ? ref.query : b.query;
      } else {
        // An absolute path is reduced as it stands; a relative one is first merged onto the base
        // directory.
        t.path = ref.path.front() == '/' ? removeDotSegments(ref.path) : removeDotSegments(merge(b, ref.path));
        t.query = ref.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  // The fragment always comes from the reference, so "#s" adds one and "" drops any fragment the
  // base had.
  t.fragment = ref.fragment;
  return t.ToString();
}

types::Result<std::string> QueryUnescape(std::string_view text) {
  std::optional<std::string> out = utils::QueryUnescape(text);
  // When utils::QueryUnescape yields nothing, checkEscapes builds the message that quotes the bad
  // escape, e.g. "100%" gives invalid URL escape "%".
  if (!out) return checkEscapes(text);
  return std::move(*out);
}

types::Result<std::string> RequestURL(std::string_view text) {
  // Blanks are legal in what a job or a playlist names; they are encoded
  // before the parse so that only real faults are reported.
  std::string encoded = encodeForWire(text);
  // Control characters are checked on the raw text. encodeForWire would already have turned "\r\n"
  // into "%0D%0A", which Parse accepts.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return Error::New("parse \"" + std::string(text) + "\": invalid control character in URL");
  }
  types::Result<Reference> parsed = Parse(encoded);
  if (!parsed.ok()) return parsed.error();
  Reference ref = std::move(parsed).value();
  // The scheme is lowercased both for the comparison and for the output, so "HTTPS" is sent as
  // "https". The error still quotes the scheme as written, or "" when there is none.
  std::string scheme = ref.scheme.value_or("");
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + ref.scheme.value_or("") + "\"");
  }
  if (!ref.authority || hostOf(*ref.authority).empty()) return Error::New("no Host in request URL");
  ref.scheme = scheme;
  ref.fragment.reset();
  return ref.ToString();
}

std::string Describe(std::string_view method, std::string_view url) {
  std::string out(method);
  // The first character is kept as given and the rest are lowercased, so "GET" gives "Get".
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out + " \"" + std::string(url) + "\"";
}

}  // namespace pylonex::services::url
