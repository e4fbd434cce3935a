#include "backend/api.h"

#include "backend/archive.h"
#include "contract/events.h"

namespace tessarin::backend {

ApiReply import_reply(Store& store, std::string_view body) {
    if (body.empty()) return error_reply(422, "a JSON body is required");
    ImportCounts counts;
    if (auto fault = import_export(store, body, &counts))
        return error_reply(fault->not_json ? 400 : 422, fault->message);
    ApiReply out;
    out.body = counts.to_json();
    // One event for the whole request: a listener reloads once instead of
    // triaging every clip as a new capture.
    if (counts.added > 0 || counts.tags_created > 0) out.events.push_back(encode_event(ClipsImported{counts}));
    return out;
}

}  // namespace tessarin::backend
