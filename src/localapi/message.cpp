/*
 * Writes a Message as JSON without its empty fields, and turns a finished upload into messages for
 * the pairing named by the job's "cid" metadata.
 */
#include "src/localapi/message.h"

namespace quillpost::localapi {

namespace base = sablekit::base;

void to_json(base::Json& j, const Message& m) {
  j = base::Json::object();
  if (!m.Id.empty()) j["Id"] = m.Id;
  if (!m.Result.is_null()) j["Result"] = m.Result;
  // Only an Error that is an empty text is left out; an Error of another JSON kind goes in as it
  // is.
  if (!m.Error.is_null() && !(m.Error.is_string() && m.Error.get_ref<const std::string&>().empty())) {
    j["Error"] = m.Error;
  }
  if (!m.Broadcast.empty()) j["Broadcast"] = m.Broadcast;
}

void SendUploadDone(const DeliverFunc& deliver, const sablekit::uploads::Done& done) {
  auto cid = done.Meta.find("cid");
  if (cid == done.Meta.end() || cid->second.empty() || !deliver) return;
  if (done.Err) {
    (void)deliver(cid->second, Message{.Error = done.Err->Message(), .Broadcast = done.ID});
    return;
  }
  // The server's answer goes on as JSON; an answer that is not JSON goes on as its text.
  base::Json result;
  if (!done.Result.empty()) {
    auto parsed = base::ParseJson(done.Result);
    // An empty answer leaves Result null, so the outcome message carries only Broadcast.
    result = parsed ? std::move(*parsed) : base::Json(done.Result);
  }
  (void)deliver(cid->second, Message{.Result = std::move(result), .Broadcast = done.ID});
  (void)deliver(cid->second, Message{.Result = {{"progress", 100}}, .Broadcast = "console"});
}

}  // namespace quillpost::localapi
