// A private service on the real pipe name: its own AuthCore (with a clock the test moves),
// its own configuration file and log folder, and clients that talk to it as the
// administrator window does.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "admin_test_support.h"
#include "auth_core.h"
#include "json.h"
#include "pipe_server.h"
#include "self_test.h"

namespace kiv {
namespace admin_test {

class AdminPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        stop_ = std::make_unique<ScopedStopEvent>();
        ASSERT_EQ(stop_->error(), static_cast<DWORD>(NO_ERROR));
        std::shared_ptr<std::atomic<std::int64_t>> now = now_;
        core_ = std::make_shared<AuthCore>([now] { return now->load(); });
        server_ = std::thread([core = core_] { run_pipe_server(core); });
    }

    void TearDown() override {
        if (stop_) stop_->signal();
        if (server_.joinable()) server_.join();
        stop_.reset();
    }

    Json call(const Json& request) {
        Json response;
        EXPECT_TRUE(pipe_exchange_for_test(request, response)) << request.dump();
        return response;
    }

    static Json request(const char* action) {
        Json r = Json::object();
        r["action"] = action;
        return r;
    }
    Json credentials_call(const char* action, const std::string& user, const std::string& password) {
        Json r = request(action);
        r["username"] = user;
        r["password"] = password;
        return call(r);
    }
    Json setup(const std::string& user, const std::string& password) {
        return credentials_call("AdminSetup", user, password);
    }
    Json reset(const std::string& user, const std::string& password) {
        return credentials_call("AdminReset", user, password);
    }
    Json authenticate(const std::string& user, const std::string& password) {
        return credentials_call("AdminAuthenticate", user, password);
    }
    Json get(const std::string& token) {
        Json r = request("AdminGet");
        r["admin_session"] = token;
        return call(r);
    }
    Json save(const std::string& token, const Json& config) {
        Json r = request("AdminSave");
        r["admin_session"] = token;
        r["config"] = config;
        return call(r);
    }

    // Sets up administrator access and returns the session token.
    std::string setup_session(const std::string& user = "Admin", const std::string& password = "first-password") {
        const Json answer = setup(user, password);
        EXPECT_TRUE(json_bool(answer, "ok", false)) << answer.dump();
        return json_string(answer, "admin_session", "");
    }

    void advance(std::int64_t seconds) { now_->fetch_add(seconds); }

    IsolatedConfig config_;
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(1700000000);
    std::shared_ptr<AuthCore> core_;
    std::unique_ptr<ScopedStopEvent> stop_;
    std::thread server_;
};

inline bool ok(const Json& answer) { return json_bool(answer, "ok", false); }
inline std::string error_of(const Json& answer) { return json_string(answer, "error", ""); }

}  // namespace admin_test
}  // namespace kiv
