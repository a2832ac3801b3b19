/*
 * Parses the pushed manifest as an update.UpdateFile JSON object and returns the parse error if
 * that fails; a valid manifest is only logged and then dropped.
 */
#include "socket/update_requested.h"

#include "types/json.h"
#include "utils/log.h"

namespace pylonex::socket {

types::Error OnNodeUpdateRequested(std::string_view manifest_json) {
  types::Result<types::JsonObject> manifest = types::JsonObject::Parse(manifest_json, "update.UpdateFile");
  if (!manifest.ok()) return manifest.error();
  log::Info("Update requested by the job server; self-update is not part of this build, request dropped: ",
            std::string(manifest_json));
  return types::Error();
}

}  // namespace pylonex::socket
