#pragma once
// The tray icon images the node carries: a named collection "../assets" of
// "icon.ico" (one 256 x 256, 32-bit image stored as PNG) and "icon.png"
// (400 x 400 with alpha). Each file is kept as its Base64 text inside a JSON
// string, registered at start and decoded only when read; the node itself
// reads them nowhere.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace pylonex::systemtray {

inline constexpr std::string_view kCollectionName = "../assets";

struct EmbeddedFile {
  std::string_view name;
  size_t size;                 // decoded length in bytes
  std::string_view json_text;  // the Base64 text as a JSON string literal
};

// The files compiled into the program (assets_data.cpp, generated).
const std::vector<EmbeddedFile>& EmbeddedAssets();

// Named collections of files. Thread-safe.
class AssetRegistry {
 public:
  // Adds (or replaces) the collection `collection`.
  void Register(std::string collection, const std::vector<EmbeddedFile>& files);
  // Names of the files of `collection`, sorted; empty when unknown.
  std::vector<std::string> List(std::string_view collection) const;
  // The decoded bytes of one file.
  types::Result<std::string> Read(std::string_view collection, std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string_view>, std::less<>> collections_;  // guarded by mu_
};

// The process's registry.
AssetRegistry& Registry();

// Registers the embedded files as "../assets" in Registry(). Run at start.
void RegisterAssets();

// Standard Base64 with padding; fails on any other character or length.
types::Result<std::string> Base64Decode(std::string_view text);

}  // namespace pylonex::systemtray
