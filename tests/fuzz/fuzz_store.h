#pragma once

// The service's request handler over a real store in a temporary folder (in
// /dev/shm when there is one, so that fsync costs nothing), made once per
// fuzzing process and removed when it ends.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/api.h"
#include "backend/store.h"

namespace tessarin::fuzz {

inline backend::Api& api() {
    static std::unique_ptr<backend::Store> store;
    static std::unique_ptr<backend::Api> handler;
    static std::string dir;
    if (!handler) {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/tessarin-fuzz.XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        std::string error;
        store = backend::Store::open(dir + "/fuzz.db", &error);
        if (!store) {
            std::fprintf(stderr, "fuzz store: %s\n", error.c_str());
            std::abort();
        }
        handler = std::make_unique<backend::Api>(*store);
    }
    return *handler;
}

// The contract every answer keeps, whatever the request: a JSON body (none
// only with 204), errors as {"detail": text}, events as JSON objects, and never
// a 500 (the store is healthy, so a 500 is a fault of ours).
inline void check_reply(const backend::ApiReply& r) {
    using nlohmann::json;
    if (r.status < 200 || r.status > 599 || r.status == 500) {
        std::fprintf(stderr, "status %u: %s\n", r.status, r.body.c_str());
        std::abort();
    }
    if (r.status == 204 && !r.body.empty()) std::abort();
    json body = r.status == 204 ? json::object() : json::parse(r.body, nullptr, false);
    if (body.is_discarded()) std::abort();
    if (r.status >= 400 && !(body.is_object() && body.contains("detail") && body["detail"].is_string()))
        std::abort();
    if (r.status == 405 && r.allow.empty()) std::abort();
    for (const std::string& e : r.events) {
        json event = json::parse(e, nullptr, false);
        if (!event.is_object() || !event["event"].is_string()) std::abort();
    }
}

}  // namespace tessarin::fuzz
