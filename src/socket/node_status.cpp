/*
 * Decodes a status update by reading the "name" and "reason" strings from a JSON object, and
 * applies one by storing the name as the configuration's status text.
 */
#include "socket/node_status.h"

#include "sysconfig/config.h"
#include "types/json.h"

namespace pylonex::socket {

types::Result<StatusUpdate> DecodeStatusUpdate(std::string_view json) {
  types::Result<types::JsonObject> object = types::JsonObject::Parse(json, "socket.StatusUpdate");
  if (!object.ok()) return object.error();
  StatusUpdate update;
  types::Error err = object->ReadString("name", update.newStatus);
  // Reading stops at the first error, so "reason" is read only after "name" succeeded.
  if (!err) err = object->ReadString("reason", update.reason);
  if (err) return err;
  return update;
}

void OnStatusChanged(const StatusUpdate& update) { sysconfig::GetConfig().SetStatus(update.newStatus); }

}  // namespace pylonex::socket
