// Messages from the local API to paired browsers, and the upload outcomes they carry.
#pragma once

#include <functional>
#include <string>

#include "sablekit/base/json.h"
#include "sablekit/uploads/queue.h"

namespace quillpost::localapi {

// One message to a paired browser. Empty fields (null JSON, "" text) are left out of its JSON.
struct Message {
  std::string Id;
  sablekit::base::Json Result;  // any JSON value
  sablekit::base::Json Error;   // here a text
  std::string Broadcast;        // the event name
};

void to_json(sablekit::base::Json& j, const Message& m);

// Hands a message to the pairing with this id; false when that pairing is gone.
using DeliverFunc = std::function<bool(const std::string& pairing, const Message& m)>;

// Reports a finished or rejected upload to the pairing that posted it (the job's "cid"): the
// outcome under the upload id, and after a success {"progress": 100} under "console". Uploads
// queued without a pairing report nothing; a pairing that is gone loses its outcome.
void SendUploadDone(const DeliverFunc& deliver, const sablekit::uploads::Done& done);

}  // namespace quillpost::localapi
