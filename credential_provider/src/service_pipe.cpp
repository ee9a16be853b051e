#include "service_pipe.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "kiv/secret.h"
#include "kiv/text.h"
#include "name_for_log.h"
#include "pipe_backoff.h"
#include "tile_log.h"

namespace kiv::tile {

namespace {

PipeSettings pipe_settings;
TimeoutBackoff backoff;

std::uint64_t now_ms() { return pipe_settings.clock_ms ? pipe_settings.clock_ms() : ::GetTickCount64(); }

// The request as it may be logged: the value of "code" replaced by a mask.
std::wstring redacted(const kiv::Json& request) {
    kiv::Json shown = kiv::Json::object();
    for (const auto& [name, value] : request.object_or_empty()) {
        if (name == "code") {
            shown[name] = kiv::Json("***");
        } else if (name == "username" && value.is_string()) {
            shown[name] = kiv::wide_to_utf8(name_for_log(kiv::utf8_to_wide(value.string_value)));
        } else {
            shown[name] = value;
        }
    }
    return kiv::utf8_to_wide(shown.dump());
}

}  // namespace

bool exchange(const kiv::Json& request, DWORD read_limit_ms, std::string& line, bool& absent) {
    line.clear();
    absent = false;
    if (backoff.holds(now_ms())) {
        log_line(L"Pipe skipped after a recent time-out, request=" + redacted(request));
        return false;
    }
    kiv::PipeClientOptions options;
    options.pipe_name = pipe_settings.pipe_name;
    options.busy_wait_total_ms = kBusyWaitTotalMs;
    options.on_busy = pipe_settings.on_pipe_busy;
    options.time_limit_ms =
        pipe_settings.read_limit_override_ms != 0 ? pipe_settings.read_limit_override_ms : read_limit_ms;
    options.single_read = true;
    // Only the service itself, never another administrator's process that took the name.
    options.require_local_system = true;
    options.max_response_bytes = kMaxAnswerBytes - 1;  // the line; its line feed is the last byte
    if (pipe_settings.clock_ms) options.clock = [] { return static_cast<ULONGLONG>(now_ms()); };

    std::string bytes;
    request.dump_into(bytes);
    kiv::PipeExchangeResult result = kiv::pipe_exchange(bytes, options);
    kiv::clear_secret(bytes);
    const std::wstring error = std::to_wstring(result.error);
    switch (result.failure) {
        case kiv::PipeFailure::none:
            line = std::move(result.line);
            log_line(L"Pipe response=" + kiv::utf8_to_wide(line));
            return true;
        case kiv::PipeFailure::connect:
            absent = result.server_absent;
            log_line(L"Pipe open failed, error=" + error + L", request=" + redacted(request));
            return false;
        case kiv::PipeFailure::server_check:
            log_line(L"Pipe open failed, error=" + error + L" (the server is not the sign-in service), request=" +
                     redacted(request));
            return false;
        case kiv::PipeFailure::write:
            log_line(L"Pipe write failed, error=" + error);
            return false;
        case kiv::PipeFailure::time_limit:
            backoff.arm(now_ms());
            log_line(L"Pipe read timed out after " + std::to_wstring(options.time_limit_ms) +
                     L" ms; the service is skipped for " + std::to_wstring(kTimeoutBackoffMs / 1000) + L" s");
            return false;
        case kiv::PipeFailure::read:
        case kiv::PipeFailure::too_long:
            log_line(L"Pipe read failed, error=" + error);
            return false;
    }
    return false;
}

bool parse_answer(const std::string& line, kiv::Json& answer) {
    try {
        answer = kiv::Json::parse(line, kiv::Json::DuplicateKeys::reject);
    } catch (const std::runtime_error& e) {
        log_line(L"Pipe answer rejected: " + kiv::utf8_to_wide(e.what()));
        return false;
    }
    if (!answer.is_object()) {
        log_line(L"Pipe answer rejected: not an object");
        return false;
    }
    return true;
}

bool pipe_request(const kiv::Json& request, std::wstring& response, DWORD read_limit_ms) {
    response.clear();
    std::string line;
    bool absent = false;
    const bool answered = exchange(request, read_limit_ms, line, absent);
    if (answered) response = kiv::utf8_to_wide(line);
    kiv::clear_secret(line);
    return answered;
}

struct TestOnlyScopedPipeSettings::Saved {
    PipeSettings pipe;
    TimeoutBackoff backoff;
};

TestOnlyScopedPipeSettings::TestOnlyScopedPipeSettings(PipeSettings settings)
    : saved_(new Saved{std::move(pipe_settings), backoff}) {
    pipe_settings = std::move(settings);
    backoff = TimeoutBackoff();
}
TestOnlyScopedPipeSettings::~TestOnlyScopedPipeSettings() {
    pipe_settings = std::move(saved_->pipe);
    backoff = saved_->backoff;
}

}  // namespace kiv::tile
