// Helpers for test programs that talk to the fake Bot API of the "fakebot" fixture
// (tests/fake_bot_api.py). A test program opts in from CMake with
//   include(${PROJECT_SOURCE_DIR}/tests/FakeBot.cmake)
//   kiv_use_fake_bot(<test program>)
// and then points its configuration document at the fake server:
//   Json config = ...;
//   kiv::fakebot::use_fake_bot(config);                 // telegram_api = localhost:<port>
//   const std::string token = kiv::fakebot::token("ok"); // unique per call
//   ... run the code under test with that token ...
//   for (const Json& m : kiv::fakebot::messages_for_token(token)) { m["chat_id"], m["text"] }
//
// The reply is chosen by the request (see fake_bot_api.py): a chat id starting with "fail"
// gets 400; otherwise the token decides: "status<NNN>" (for example token("status403")),
// "rejected" (ok false), "html", "bodysize<N>", "huge", "silent", "trickle<MS>" (the body a
// byte every MS ms), "retry<N>" (429 with retry_after N once, then delivered), "limited<N>"
// (always 429), "evildesc" (a description with line breaks and control characters),
// anything else delivers.
// The recorded requests of all test programs share one file; filter by your own token.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace kiv {
namespace fakebot {

// The fixture's state folder (Windows path), from KIV_FAKEBOT_DIR.
inline std::wstring state_dir() {
    wchar_t buffer[1024];
    const DWORD length = ::GetEnvironmentVariableW(L"KIV_FAKEBOT_DIR", buffer, ARRAYSIZE(buffer));
    if (length == 0 || length >= ARRAYSIZE(buffer))
        throw std::runtime_error("KIV_FAKEBOT_DIR is not set: declare the test with kiv_use_fake_bot()");
    return std::wstring(buffer, length);
}

// The whole file; false when it cannot be opened.
inline bool read_state_file(const wchar_t* name, std::string& content) {
    const std::wstring path = state_dir() + L"\\" + name;
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"rb"), &std::fclose);
    if (!file) return false;
    content.clear();
    char chunk[4096];
    std::size_t read = 0;
    while ((read = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) content.append(chunk, read);
    return true;
}

inline int read_port_file(const wchar_t* name) {
    std::string text;
    if (!read_state_file(name, text)) throw std::runtime_error("the fake Bot API wrote no port file");
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        port = port * 10 + (c - '0');
        if (port > 65535) break;
    }
    if (port < 1 || port > 65535) throw std::runtime_error("the fake Bot API's port file is not a port");
    return port;
}

// The HTTPS port of the fake server (its name is "localhost").
inline int port() { return read_port_file(L"port"); }

// A port on 127.0.0.1 that refuses connections while the fixture runs: a server that is down.
inline int closed_port() { return read_port_file(L"closed_port"); }

// The configuration's `telegram_api` object for the fake server (or another port of localhost).
inline Json telegram_api(int port_number) {
    Json api = Json::object();
    api["host"] = "localhost";
    api["port"] = port_number;
    return api;
}
inline Json telegram_api() { return telegram_api(port()); }

inline void use_fake_bot(Json& config) { config["telegram_api"] = telegram_api(); }

// A bot token that no other call, test program or earlier program of this run shares
// (Wine reuses process ids quickly, hence the start time), with the behaviour word in it.
inline std::string token(std::string_view behaviour) {
    static const std::string run = [] {
        FILETIME now{};
        ::GetSystemTimePreciseAsFileTime(&now);
        const unsigned long long ticks =
            (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(ticks);
    }();
    static std::atomic<unsigned> counter{0};
    return "7000000001:kivtest-" + std::string(behaviour) + "-" + run + "-" + std::to_string(++counter);
}

// Every request the fake server received in this fixture run, oldest first: objects with
// method, path, host, content_type, user_agent, body (text) and status (replied).
inline std::vector<Json> requests() {
    std::vector<Json> result;
    std::string text;
    if (!read_state_file(L"requests.jsonl", text)) return result;
    // A line still being written has no line feed yet; it is left for the next read.
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        if (end > start) result.push_back(Json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}

inline std::string send_path(const std::string& bot_token) { return "/bot" + bot_token + "/sendMessage"; }

// The code a message text carries: its last line that is all digits (a warning follows it);
// "" when there is none.
inline std::string code_in_message(const std::string& text) {
    std::string code;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) code = line;
        start = end + 1;
    }
    return code;
}

// The requests sent with this bot token, oldest first.
inline std::vector<Json> requests_for_token(const std::string& bot_token) {
    std::vector<Json> result;
    const std::string path = send_path(bot_token);
    for (Json& request : requests()) {
        if (json_string(request, "path", "") == path) result.push_back(std::move(request));
    }
    return result;
}

// The parsed bodies ({"chat_id":..., "text":...}) sent with this bot token, oldest first; a
// body that is not JSON appears as null.
inline std::vector<Json> messages_for_token(const std::string& bot_token) {
    std::vector<Json> result;
    for (const Json& request : requests_for_token(bot_token)) {
        try {
            result.push_back(Json::parse(json_string(request, "body", "")));
        } catch (const std::runtime_error&) {
            result.emplace_back();
        }
    }
    return result;
}

// Queues the updates (a JSON array of Telegram Update objects) that getUpdates hands out
// for this bot token from now on.
inline void queue_updates(const std::string& bot_token, const Json& updates) {
    const std::wstring folder = state_dir() + L"\\updates";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring name;
    for (char c : bot_token) name.push_back(c == ':' ? L'_' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    const std::wstring path = folder + L"\\" + name + L".json";
    const std::wstring temporary = path + L".tmp";
    {
        std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(temporary.c_str(), L"wb"), &std::fclose);
        if (!file) throw std::runtime_error("cannot write the fake Bot API's updates");
        const std::string text = updates.dump();
        if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
            throw std::runtime_error("cannot write the fake Bot API's updates");
    }
    if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        throw std::runtime_error("cannot write the fake Bot API's updates");
}

}  // namespace fakebot
}  // namespace kiv
