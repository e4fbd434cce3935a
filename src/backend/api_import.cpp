#include "backend/api.h"

#include "backend/archive.h"

namespace tessarin::backend {

ApiReply import_reply(Store& store, std::string_view body) {
    if (body.empty()) return error_reply(422, "a JSON body is required");
    ImportCounts counts;
    if (auto fault = import_export(store, body, &counts))
        return error_reply(fault->not_json ? 400 : 422, fault->message);
    ApiReply out;
    out.body = "{\"added\":" + std::to_string(counts.added) + ",\"skipped\":" + std::to_string(counts.skipped) +
               ",\"tags_created\":" + std::to_string(counts.tags_created) + "}";
    // One event for the whole request: a listener reloads once instead of
    // triaging every clip as a new capture.
    if (counts.added > 0 || counts.tags_created > 0)
        out.events.push_back("{\"event\":\"clips_imported\",\"data\":" + out.body + "}");
    return out;
}

}  // namespace tessarin::backend
