/*
 * Decodes standard padded Base64 and keeps named collections of embedded files, each holding its
 * Base64 inside a JSON string. Register stores views into each file's text under a lock, so that
 * text must outlive the registry. List and Read look entries up, and Read parses and decodes only
 * when asked.
 */
#include "systemtray/assets.h"

#include <utility>

#include "types/json.h"

namespace pylonex::systemtray {
namespace {

using types::Error;

// Index of `c` in the standard alphabet, 0 to 63; -1 for anything else, including '=', '-', '_'
// and newlines.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

types::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::New("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    unsigned value = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts only in the last group, at position 2 or 3, and at 2 only when position 3 is
      // '=' too. "Zg==" pads twice and gives 25<<18 | 32<<12, whose top byte is 102, "f"; in
      // "Zg=a" the '=' falls through to an error.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++padding;
        value <<= 6;
        continue;
      }
      int v = base64Value(c);
      if (v < 0 || padding > 0) return Error::New("illegal base64 data at input byte " + std::to_string(i + k));
      value = (value << 6) | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    // Two pad characters leave one byte, one leaves two.
    if (padding < 2) out.push_back(static_cast<char>((value >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(value & 0xFF));
  }
  return out;
}

void AssetRegistry::Register(std::string collection, const std::vector<EmbeddedFile>& files) {
  std::map<std::string, std::string_view> entries;
  // A repeated name keeps the last file; the map is built before the lock is taken, so the lock
  // covers only the replacement.
  for (const EmbeddedFile& f : files) entries[std::string(f.name)] = f.json_text;
  std::scoped_lock lock(mu_);
  collections_[std::move(collection)] = std::move(entries);
}

std::vector<std::string> AssetRegistry::List(std::string_view collection) const {
  std::vector<std::string> names;
  std::scoped_lock lock(mu_);
  auto it = collections_.find(collection);
  if (it == collections_.end()) return names;
  for (const auto& [name, text] : it->second) names.push_back(name);
  return names;
}

types::Result<std::string> AssetRegistry::Read(std::string_view collection, std::string_view name) const {
  std::string_view json_text;
  {
    std::scoped_lock lock(mu_);
    auto it = collections_.find(collection);
    if (it == collections_.end()) return Error::New("no asset collection " + std::string(collection));
    auto file = it->second.find(std::string(name));
    if (file == it->second.end()) return Error::New("open " + std::string(name) + ": file does not exist");
    // The lock is released here; the view still points into the registered text, so parsing and
    // decoding run unlocked.
    json_text = file->second;
  }
  types::Result<nlohmann::json> parsed = types::ParseJson(json_text);
  if (!parsed.ok()) return Error::Wrap(parsed.error(), "asset " + std::string(name));
  if (!parsed->is_string()) return Error::New("asset " + std::string(name) + ": not a JSON string");
  return Base64Decode(parsed->get<std::string>());
}

AssetRegistry& Registry() {
  // Never deleted, so the registry is not destroyed at exit.
  static AssetRegistry* registry = new AssetRegistry();  // lives until exit
  return *registry;
}

void RegisterAssets() { Registry().Register(std::string(kCollectionName), EmbeddedAssets()); }

}  // namespace pylonex::systemtray
