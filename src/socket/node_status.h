#pragma once
// "node_status_changed": a status text for the node to show.

#include <string>
#include <string_view>

#include "types/result.h"

namespace pylonex::socket {

struct StatusUpdate {
  std::string newStatus;  // "name"
  std::string reason;     // "reason": received, not used
};

// Case-insensitive keys, unknown keys ignored, missing ones left empty.
types::Result<StatusUpdate> DecodeStatusUpdate(std::string_view json);

// Sets the configuration's status text to the update's "name" (possibly empty).
void OnStatusChanged(const StatusUpdate& update);

}  // namespace pylonex::socket
