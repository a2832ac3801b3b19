#pragma once
// The picture printed at the start of server mode.

#include <string_view>

namespace pylonex::startup {

// The product name drawn in ASCII characters, tab-indented lines, without a
// final line break.
extern const std::string_view kBanner;

}  // namespace pylonex::startup
