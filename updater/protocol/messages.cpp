// Reading and writing of the Release and Response records.
//
// The member order of both records is part of the wire format: the extension and the tests
// compare frames byte for byte, so values are built as ordered objects in record order.
#include "protocol/messages.h"

namespace lumaret {

Status releaseFromJson(const json::Value& v, Release& out) {
  auto isObject = json::expectObject(v, "Release");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();  // null: the record stays as the caller made it (fresh)

  if (auto s = json::readInt64(v, "schema", out.schema); !s) return s;
  if (auto s = json::readString(v, "channel", out.channel); !s) return s;
  if (auto s = json::readString(v, "version", out.version); !s) return s;
  if (auto s = json::readInt64(v, "revision", out.revision); !s) return s;
  if (auto s = json::readString(v, "url", out.url); !s) return s;
  if (auto s = json::readString(v, "sha256", out.sha256); !s) return s;
  if (auto s = json::readInt64(v, "size", out.size); !s) return s;
  if (auto s = json::readStringList(v, "notes", out.notes); !s) return s;
  return ok();
}

json::Value releaseToJson(const Release& r) {
  json::Value v = json::Value::object();
  v["schema"] = r.schema;
  v["channel"] = r.channel;
  v["version"] = r.version;
  v["revision"] = r.revision;
  v["url"] = r.url;
  v["sha256"] = r.sha256;
  v["size"] = r.size;
  v["notes"] = json::stringList(r.notes);
  return v;
}

std::string encodeResponse(const Response& r) {
  json::Value v = json::Value::object();
  v["state"] = r.state;
  if (!r.error.empty()) v["error"] = r.error;
  if (r.release) v["release"] = releaseToJson(*r.release);
  if (!r.root.empty()) v["root"] = r.root;
  if (!r.backupPath.empty()) v["backupPath"] = r.backupPath;
  if (r.revision != 0) v["revision"] = r.revision;
  if (r.received) v["received"] = *r.received;
  if (r.total) v["total"] = *r.total;
  return json::encode(v, /*indented=*/false);
}

}  // namespace lumaret
