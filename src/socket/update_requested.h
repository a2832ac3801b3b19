#pragma once
// "node_update_requested": the job server pushes an update manifest.

#include <string_view>

#include "types/errors.h"

namespace pylonex::socket {

// Checks that `manifest_json` is a manifest object (an error drops the event)
// and hands it to the update decision. Until self-update exists in this build
// the manifest is logged and dropped.
types::Error OnNodeUpdateRequested(std::string_view manifest_json);

}  // namespace pylonex::socket
