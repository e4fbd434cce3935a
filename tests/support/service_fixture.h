#pragma once

// A test with the real service and a client of it, and the calls most service
// tests make over HTTP.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "backend_link/client.h"
#include "support/test_service.h"

namespace tessarin::testing {

class ServiceFixture : public ::testing::Test {
protected:
    TestService service;
    Client client = service.client();

    HttpResponse call(const std::string& method, const std::string& path,
                      const std::optional<std::string>& body = std::nullopt) {
        auto r = client.request(method, path, body, Millis(10000));
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : HttpResponse{};
    }
    nlohmann::json call_json(const std::string& method, const std::string& path,
                             const std::optional<std::string>& body = std::nullopt, long expect = 200) {
        HttpResponse r = call(method, path, body);
        EXPECT_EQ(r.status, expect) << method << " " << path << ": " << r.body;
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    nlohmann::json get_json(const std::string& path) { return call_json("GET", path); }
    // Rewrites created_at behind the service's back (an existing clip's age).
    void set_created_at(int64_t id, const std::string& when) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        std::string sql = "UPDATE clips SET created_at = '" + when + "' WHERE id = " + std::to_string(id);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
};

}  // namespace tessarin::testing
