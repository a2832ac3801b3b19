/*
 * Implements the JSON helpers: a strict scanner that validates text and emits its compact form
 * byte for byte, quoting and escaping functions that apply the wire's < > & and U+2028/U+2029
 * rules, and JsonObject. JsonObject splits one top-level object into decoded keys and compacted
 * raw values. Typed reads look a key up by exact or case-folded match and convert only that
 * member's raw text, so unknown or unread members are never interpreted. ParseJson and DumpJson
 * bridge to nlohmann::json where a document tree is needed.
 */
#include "types/json.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <limits>

namespace pylonex::types {
namespace {

// A strict JSON scanner over raw text. It validates and produces the compact
// form (white space outside strings dropped) without touching anything else.
class Scanner {
 public:
  // The scanner holds only a view, so the text must outlive it.
  explicit Scanner(std::string_view text) : s_(text) {}

  // Scans one value at the current position, appending its compact form.
  bool Value(std::string& out, int depth = 0) {
    // Bounds recursion at 512 nested containers, so deeply nested input fails with a message.
    if (depth > 512) return fail("nesting too deep");
    skipSpace();
    // This check runs after leading space is skipped, so an empty or all-blank text fails here.
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': return string(out, nullptr);
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case 'n': return literal("null", out);
      default:
        // Literals are picked by their first letter and checked whole in literal; numbers start
        // with a minus or a digit, and anything else is rejected.
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(std::string("invalid character '") + c + "' looking for beginning of value");
    }
  }

  // Scans a string, appending its raw text to `out`, and its decoded value to
  // `decoded` when given.
  bool string(std::string& out, std::string* decoded) {
    // The opening quote is at pos_. The raw text from it through the closing quote is appended in
    // one piece, so escapes stay exactly as received.
    size_t start = pos_++;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        out.append(s_.substr(start, pos_ - start));
        return true;
      }
      // Raw control bytes below 0x20 may not appear inside a JSON string and must be escaped.
      if (c < 0x20) return fail("invalid character in string literal");
      if (c == '\\') {
        // A backslash at the very end breaks out of the loop and fails as unexpected end of input.
        if (++pos_ >= s_.size()) break;
        char e = s_[pos_];
        if (e == 'u') {
          // Requires the four hex digits after the u plus at least one more byte, since the string
          // still has to be closed.
          if (pos_ + 4 >= s_.size()) break;
          unsigned cp = 0;
          for (int i = 1; i <= 4; ++i) {
            char h = s_[pos_ + i];
            if (!std::isxdigit(static_cast<unsigned char>(h))) return fail("invalid escape in string");
            // Hex digit value: digits by subtraction, letters folded to lower case and offset by
            // 10, so "00e9" gives 0xE9.
            cp = cp * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
          }
          // Skips the u and its four digits, leaving pos_ just after the escape.
          pos_ += 5;
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 5 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            unsigned low = 0;
            bool ok = true;
            for (int i = 2; i <= 5; ++i) {
              char h = s_[pos_ + i];
              if (!std::isxdigit(static_cast<unsigned char>(h))) { ok = false; break; }
              low = low * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            }
            // If the second escape is not a low surrogate, it is left unread and scanned on the
            // next turn of the loop.
            if (ok && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          // Any surrogate still unpaired decodes as U+FFFD, while the raw text keeps the original
          // escape.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
          if (decoded) appendCodePoint(*decoded, cp);
          continue;
        }
        // Each escape letter in kSimple maps to the byte at the same index in kValue; for example,
        // n maps to a newline.
        static constexpr std::string_view kSimple = "\"\\/bfnrt";
        static constexpr std::string_view kValue = "\"\\/\b\f\n\r\t";
        size_t k = kSimple.find(e);
        if (k == std::string_view::npos) return fail("invalid escape in string");
        if (decoded) decoded->push_back(kValue[k]);
        ++pos_;
        continue;
      }
      // Other bytes, including UTF-8 sequences, are copied to the decoded value unchanged.
      if (decoded) decoded->push_back(static_cast<char>(c));
      ++pos_;
    }
    return fail("unexpected end of JSON input");
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Trailing white space is allowed; anything else after the value is reported by the caller.
  bool atEnd() { skipSpace(); return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  // Returns NUL past the end so callers can compare without a bounds check; NUL never equals any
  // delimiter they look for.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void advance() { ++pos_; }
  const std::string& error() const { return error_; }
  bool fail(std::string message) {
    // Keeps the first message, so the innermost failure's precise cause survives the outer
    // callers' returns.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

 private:
  // UTF-8 encoding by range: one byte below 0x80, two below 0x800, three below 0x10000, otherwise
  // four. For example, 0xE9 gives C3 A9.
  static void appendCodePoint(std::string& out, unsigned cp) {
    // Surrogate halves are kept as individual code points; they only matter
    // for keys, which are compared as bytes.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Emits the object compactly while scanning: keys keep their raw text, colons and commas are
  // written without spaces, and each value recurses one level deeper.
  bool object(std::string& out, int depth) {
    out.push_back('{');
    ++pos_;
    skipSpace();
    if (peek() == '}') { ++pos_; out.push_back('}'); return true; }
    for (;;) {
      skipSpace();
      // Also catches a trailing comma such as {"a":1,}, since the loop expects another key after
      // each comma.
      if (peek() != '"') return fail("invalid character looking for beginning of object key string");
      if (!string(out, nullptr)) return false;
      skipSpace();
      if (peek() != ':') return fail("invalid character after object key");
      ++pos_;
      out.push_back(':');
      if (!Value(out, depth + 1)) return false;
      skipSpace();
      if (peek() == ',') { ++pos_; out.push_back(','); continue; }
      if (peek() == '}') { ++pos_; out.push_back('}'); return true; }
      return fail("invalid character after object key:value pair");
    }
  }

  // An empty array is accepted before the loop. After that, each comma must be followed by a
  // value, so [1,] fails in Value.
  bool array(std::string& out, int depth) {
    out.push_back('[');
    ++pos_;
    skipSpace();
    if (peek() == ']') { ++pos_; out.push_back(']'); return true; }
    for (;;) {
      if (!Value(out, depth + 1)) return false;
      skipSpace();
      if (peek() == ',') { ++pos_; out.push_back(','); continue; }
      if (peek() == ']') { ++pos_; out.push_back(']'); return true; }
      return fail("invalid character after array element");
    }
  }

  bool literal(std::string_view word, std::string& out) {
    // Compares the whole word, so "tru" or a misspelling fails here; extra letters after it, as in
    // "truex", are left for the caller to reject.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal in JSON");
    pos_ += word.size();
    out.append(word);
    return true;
  }

  // Follows the JSON number grammar: an optional minus, a single 0 or digits not starting with 0,
  // then an optional fraction and exponent, each needing at least one digit. The text is appended
  // untouched, so 1.50e+2 stays as written.
  bool number(std::string& out) {
    size_t start = pos_;
    auto digits = [this] {
      size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') { ++pos_; ++n; }
      return n;
    };
    if (peek() == '-') ++pos_;
    // A leading zero ends the integer part, so in 012 the scan stops after the 0 and the caller
    // rejects the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    out.append(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// Byte-wise comparison through std::tolower; bytes of multibyte characters must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Accepts an optional minus followed by at least one digit and nothing else, so 1.0, 1e3 and a
// lone - are not integers.
bool isIntegerText(std::string_view raw) {
  size_t i = raw.starts_with('-') ? 1 : 0;
  if (i >= raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

// Classifies compacted raw JSON by its first byte, which is enough because the text was already
// validated.
std::string typeName(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw[0]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// The raw value is cut to 64 bytes in the message, as in the element errors of the HTTP decoders.
Error typeError(std::string_view raw, std::string_view key, std::string_view want) {
  return Error::New("json: cannot unmarshal " + typeName(raw) + " " + std::string(raw.size() > 64 ? raw.substr(0, 64) : raw) +
                    " into field \"" + std::string(key) + "\" of type " + std::string(want));
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 encodings of U+2028 and U+2029; the two bytes after the
    // lead byte are consumed with it.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// Rejects anything but white space after the first value, so "1 2" fails.
Result<std::string> CompactJson(std::string_view text) {
  Scanner scanner(text);
  std::string out;
  // Compacting only removes bytes, so the output never exceeds the input and this reserve avoids
  // regrowth.
  out.reserve(text.size());
  if (!scanner.Value(out)) return Error::New(scanner.error());
  if (!scanner.atEnd()) return Error::New("invalid character after top-level value");
  return out;
}

std::string EscapeRawJson(std::string_view raw) {
  // Valid JSON has <, >, & and the two separators only inside strings, so
  // they can be escaped on the finished text.
  std::string out;
  // Each escaped byte grows to six, so this reserve is only a starting size.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') { out += "\\u003c"; continue; }
    if (c == '>') { out += "\\u003e"; continue; }
    if (c == '&') { out += "\\u0026"; continue; }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
        static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string DumpJson(const nlohmann::json& value) {
  // Dumps compactly without ASCII escaping, replaces invalid UTF-8 instead of throwing, and then
  // applies the wire escapes.
  return EscapeRawJson(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    // nlohmann's parser reports failures by exception; the exception's message becomes the error
    // text.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

// Scans the object by hand rather than through Scanner::Value, so that each key is decoded while
// its value is kept as compacted raw text. Duplicate keys are all stored, and Find decides which
// one wins.
Result<JsonObject> JsonObject::Parse(std::string_view text, std::string_view record_name) {
  Scanner scanner(text);
  scanner.skipSpace();
  JsonObject object;
  // A top level that is not an object is still fully validated. Only null succeeds, giving an
  // object without members, so 123 reports a number where the record was expected.
  if (scanner.peek() != '{') {
    std::string value;
    if (!scanner.Value(value)) return Error::New(scanner.error());
    if (!scanner.atEnd()) return Error::New("invalid character after top-level value");
    if (value == "null") return object;
    return Error::New("json: cannot unmarshal " + typeName(value) + " into value of type " + std::string(record_name));
  }
  scanner.advance();
  scanner.skipSpace();
  if (scanner.peek() == '}') {
    scanner.advance();
  } else {
    for (;;) {
      scanner.skipSpace();
      if (scanner.peek() != '"') return Error::New("invalid character looking for beginning of object key string");
      std::string raw_key, key;
      if (!scanner.string(raw_key, &key)) return Error::New(scanner.error());
      scanner.skipSpace();
      if (scanner.peek() != ':') return Error::New("invalid character after object key");
      scanner.advance();
      std::string value;
      // Depth 1 counts the enclosing object toward the nesting limit.
      if (!scanner.Value(value, 1)) return Error::New(scanner.error());
      object.members_.emplace_back(std::move(key), std::move(value));
      scanner.skipSpace();
      if (scanner.peek() == ',') { scanner.advance(); continue; }
      if (scanner.peek() == '}') { scanner.advance(); break; }
      return Error::New("invalid character after object key:value pair");
    }
  }
  // Only white space may follow the closing brace.
  if (!scanner.atEnd()) return Error::New("invalid character after top-level value");
  return object;
}

// Scans every member, so the last duplicate wins within each kind of match, and an exact match
// anywhere beats any case-folded one. With members Name:1 and name:2, Find("NAME") gives 2 and
// Find("Name") gives 1.
std::optional<std::string_view> JsonObject::Find(std::string_view key) const {
  std::optional<std::string_view> folded;
  std::optional<std::string_view> exact;
  for (const auto& [k, v] : members_) {
    if (k == key) exact = v;
    else if (equalFold(k, key)) folded = v;
  }
  return exact ? exact : folded;
}

Error JsonObject::ReadString(std::string_view key, std::string& out) const {
  auto raw = Find(key);
  if (!raw || *raw == "null") return Error();
  // Raw values are compacted and non-empty, so the first byte tells the type; only a string is
  // accepted.
  if (raw->front() != '"') return typeError(*raw, key, "string");
  Scanner scanner(*raw);
  std::string ignored, decoded;
  // Scans the raw text again only to decode its escapes; it was validated when the object was
  // parsed.
  if (!scanner.string(ignored, &decoded)) return Error::New(scanner.error());
  out = std::move(decoded);
  return Error();
}

Error JsonObject::ReadInt64(std::string_view key, int64_t& out) const {
  auto raw = Find(key);
  if (!raw || *raw == "null") return Error();
  // Only plain integer text is accepted, so 1.0 or 1e3 is a type error even when the value is
  // whole.
  if (!isIntegerText(*raw)) return typeError(*raw, key, "int64");
  errno = 0;
  char* end = nullptr;
  std::string text(*raw);
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll sets ERANGE outside the int64 range, for example for 9223372036854775808.
  if (errno == ERANGE) return typeError(*raw, key, "int64");
  out = v;
  return Error();
}

Error JsonObject::ReadInt32(std::string_view key, int32_t& out) const {
  int64_t v = 0;
  auto raw = Find(key);
  if (!raw || *raw == "null") return Error();
  // Any int64 failure is reported as int32 so the message names the requested type; 3000000000
  // parses as int64 but fails the range check below.
  if (Error err = ReadInt64(key, v); err) return typeError(*raw, key, "int32");
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return typeError(*raw, key, "int32");
  }
  out = static_cast<int32_t>(v);
  return Error();
}

Error JsonObject::ReadBool(std::string_view key, bool& out) const {
  auto raw = Find(key);
  if (!raw || *raw == "null") return Error();
  if (*raw == "true") { out = true; return Error(); }
  if (*raw == "false") { out = false; return Error(); }
  return typeError(*raw, key, "bool");
}

Error JsonObject::ReadRaw(std::string_view key, std::optional<std::string>& out) const {
  auto raw = Find(key);
  // Unlike the typed reads, a null member is kept, as the text null.
  if (raw) out = std::string(*raw);
  return Error();
}

Error JsonObject::ReadValue(std::string_view key, nlohmann::json& out) const {
  auto raw = Find(key);
  // The raw member is parsed again into a document, and that parse's own error is returned
  // unchanged.
  if (!raw || *raw == "null") return Error();
  Result<nlohmann::json> parsed = ParseJson(*raw);
  if (!parsed.ok()) return parsed.error();
  out = std::move(parsed).value();
  return Error();
}

}  // namespace pylonex::types
