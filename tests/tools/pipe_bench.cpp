// Round trips on a named pipe of the service's kind, for scripts/bench:
//   kivrdp_pipe_bench echo <pipe> [listening instances]
//       a bare server answering each request line with itself, one thread per connection,
//       the same pipe flags, access list, overlapped I/O and number of listening instances
//       as the service; runs until killed
//   kivrdp_pipe_bench run <pipe> <clients> <round trips per client> <request JSON>
//       clients that wait for a busy pipe, as the logon tile does; prints
//       "round_trips=N failures=F busy=0 attempts=A seconds=S rps=R median_us=M p99_us=P"
//   kivrdp_pipe_bench nowait <pipe> <clients> <round trips per client> <request JSON>
//       the same with clients that never wait: a busy pipe ends that request (counted)
//   kivrdp_pipe_bench load <config file> <rounds>
//       the sign-in path's load of the file in this process (read, compare, reuse);
//       prints "rounds=N first_ms=F median_us=M"
//   kivrdp_pipe_bench dispatch <rounds> <request JSON>
//       the request answered by an AuthCore in this process, without the pipe (the
//       configuration from KIV_RDP_CONFIG); prints "rounds=N median_us=M"
//   kivrdp_pipe_bench signin <pipe> <clients> <rounds> <first user> <fake bot requests.jsonl>
//       complete sign-ins as the tile makes them, `clients` at once, each client `rounds` times
//       as its own user ("user" + five digits from <first user> on, chat 100000000 + n):
//       GetPolicy, RequestOtp, the code read from what the fake Bot API recorded, VerifyOtp;
//       prints "sign_ins=N failures=F get_policy_median_us=.. get_policy_p99_us=..
//       request_otp_median_us=.. request_otp_p99_us=.. verify_otp_median_us=.. verify_otp_p99_us=..
//       code_wait_median_us=.."
//   kivrdp_pipe_bench admin-save <pipe> <document file> <rounds>
//       sets up (or signs in as) the bench administrator, then AdminSave of the document
//       `rounds` times; prints "rounds=N bytes=B median_ms=M max_ms=X"
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/detached_thread.h"
#include "kiv/win_handle.h"
#include "pipe_server.h"
#include "auth_core.h"
#include "fake_bot.h"
#include "kiv/config_cache.h"
#include "json.h"
#include "service_log.h"
#include "kiv/text.h"

namespace {

using kiv::UniqueFile;
using kiv::UniqueHandle;

bool finish(BOOL started, HANDLE file, OVERLAPPED& ov, DWORD& bytes) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    return ::GetOverlappedResult(file, &ov, &bytes, TRUE) != FALSE;
}

void echo_client(UniqueFile pipe) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return;
    std::string line;
    char chunk[4096];
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        DWORD got = 0;
        if (!finish(::ReadFile(pipe.get(), chunk, sizeof chunk, nullptr, &ov), pipe.get(), ov, got) || got == 0) return;
        const void* feed = std::memchr(chunk, '\n', got);
        line.append(chunk, feed ? static_cast<const char*>(feed) - chunk : got);
        if (feed) break;
        if (line.size() > kiv::kMaxRequestBytes) return;
    }
    line.push_back('\n');
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD put = 0;
    if (finish(::WriteFile(pipe.get(), line.data(), static_cast<DWORD>(line.size()), nullptr, &ov), pipe.get(), ov,
               put) &&
        put == line.size()) {
        ::FlushFileBuffers(pipe.get());
    }
    ::DisconnectNamedPipe(pipe.get());
}

void echo_listener(const std::wstring& name, SECURITY_ATTRIBUTES security) {
    for (;;) {
        UniqueFile pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &security));
        if (!pipe) {
            ::Sleep(250);
            continue;
        }
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        bool connected = ::ConnectNamedPipe(pipe.get(), &ov) != FALSE;
        if (!connected) {
            const DWORD error = ::GetLastError();
            DWORD unused = 0;
            connected = error == ERROR_PIPE_CONNECTED ||
                        (error == ERROR_IO_PENDING && ::GetOverlappedResult(pipe.get(), &ov, &unused, TRUE));
        }
        if (connected) {
            kiv::start_detached_thread([pipe = std::move(pipe)]() mutable { echo_client(std::move(pipe)); });
        }
    }
}

int run_echo(const std::wstring& name, int listeners_wanted) {
    kiv::UniqueLocal descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kiv::kPipeSddl, SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr)) {
        return 1;
    }
    const SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    std::vector<std::thread> listeners;
    for (int i = 0; i < listeners_wanted; ++i) {
        listeners.emplace_back(echo_listener, name, security);
    }
    for (std::thread& listener : listeners) listener.join();
    return 0;
}

struct Attempts {
    std::atomic<long> made{0};
    std::atomic<long> busy{0};
};

// A client that waits for a busy pipe (WaitNamedPipe) and tries again, or one that never
// does: for it a busy pipe ends the request, as for a tool or a tile without retries. Every
// busy answer is counted. This stays a bare client rather than kiv::pipe_exchange: the
// figures need every busy answer of every attempt, and the floor must be the transport
// alone, without the shared client's server-identity check.
UniqueFile connect(const std::wstring& name, bool wait, Attempts& attempts) {
    for (int tries = 0; tries < 2000; ++tries) {
        ++attempts.made;
        UniqueFile pipe(
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe) return pipe;
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            ++attempts.busy;
            if (!wait) break;
            ::WaitNamedPipeW(name.c_str(), 1000);
        } else {
            ::Sleep(1);
        }
    }
    return UniqueFile();
}

// One request line out, everything up to the server's line feed back (empty on failure).
std::string round_trip(const std::wstring& name, const std::string& line, bool wait, Attempts& attempts) {
    UniqueFile pipe = connect(name, wait, attempts);
    if (!pipe) return {};
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteFile(pipe.get(), data, static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20)), &written,
                         nullptr)) {
            return {};
        }
        data += written;
        left -= written;
    }
    std::vector<char> chunk(65536);
    DWORD got = 0;
    std::string answer;
    while (::ReadFile(pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0) {
        answer.append(chunk.data(), got);
        if (answer.back() == '\n') return answer;
    }
    return {};
}

int run_clients(const std::wstring& name, int clients, int per_client, const std::string& request, bool wait) {
    using Clock = std::chrono::steady_clock;
    const std::string line = request + "\n";
    std::vector<std::vector<double>> samples(clients);
    std::atomic<int> failures{0};
    Attempts attempts;
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            samples[c].reserve(per_client);
            for (int i = 0; i < per_client; ++i) {
                const Clock::time_point begin = Clock::now();
                if (round_trip(name, line, wait, attempts).empty()) {
                    ++failures;
                    continue;
                }
                samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& client : samples) all.insert(all.end(), client.begin(), client.end());
    if (all.empty()) {
        std::fputs("no round trip succeeded\n", stderr);
        return 1;
    }
    std::sort(all.begin(), all.end());
    const double median = all[all.size() / 2];
    const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
    std::printf("round_trips=%zu failures=%d busy=%ld attempts=%ld seconds=%.3f rps=%.1f median_us=%.1f p99_us=%.1f\n",
                all.size(), failures.load(), attempts.busy.load(), attempts.made.load(), seconds, all.size() / seconds,
                median, p99);
    return failures.load() == 0 ? 0 : 1;
}

std::string read_whole(const std::wstring& path) {
    std::string content;
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return content;
    std::vector<char> chunk(65536);
    DWORD got = 0;
    while (::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0) {
        content.append(chunk.data(), got);
    }
    return content;
}

kiv::Json call(const std::wstring& pipe, const kiv::Json& request) {
    Attempts attempts;
    const std::string answer = round_trip(pipe, request.dump() + "\n", true, attempts);
    return answer.empty() ? kiv::Json() : kiv::Json::parse(answer);
}

int run_load(const std::wstring& path, int rounds) {
    using Clock = std::chrono::steady_clock;
    kiv::ConfigCache cache;
    std::vector<double> times;
    for (int i = 0; i <= rounds; ++i) {
        const Clock::time_point begin = Clock::now();
        const kiv::CachedConfig loaded = cache.load(path);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (!loaded.snapshot) {
            std::fputs("the file is not a usable configuration\n", stderr);
            return 1;
        }
    }
    const double first = times.front();
    times.erase(times.begin());
    std::sort(times.begin(), times.end());
    std::printf("rounds=%d first_ms=%.1f median_us=%.1f\n", rounds, first / 1000, times[times.size() / 2]);
    return 0;
}

int run_dispatch(int rounds, const std::string& request) {
    using Clock = std::chrono::steady_clock;
    kiv::AuthCore core;
    const kiv::ScopedLogHold log_hold;  // as the pipe server keeps the log
    const kiv::Json parsed = kiv::Json::parse(request);
    std::vector<double> times;
    for (int i = 0; i <= rounds; ++i) {
        const Clock::time_point begin = Clock::now();
        core.dispatch(parsed);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    times.erase(times.begin());  // the first parses the document
    std::sort(times.begin(), times.end());
    std::printf("rounds=%d median_us=%.1f\n", rounds, times[times.size() / 2]);
    return 0;
}

// The codes the fake Bot API has recorded, by chat: one reader thread follows the record
// file (another process appends to it; there is no event to wait on) and wakes the clients.
class BotCodes {
public:
    explicit BotCodes(std::wstring path) : path_(std::move(path)), reader_([this] { follow(); }) {}
    ~BotCodes() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        reader_.join();
    }

    std::size_t count(const std::string& chat) {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_[chat].size();
    }

    // The code of the chat's message number `index` (from 0); "" when none came in time.
    std::string wait(const std::string& chat, std::size_t index, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return codes_[chat].size() > index; });
        const std::vector<std::string>& codes = codes_[chat];
        return codes.size() > index ? codes[index] : std::string();
    }

private:
    void follow() {
        std::size_t done = 0;  // bytes of whole lines already taken
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
            }
            const std::string text = read_whole(path_);
            std::size_t start = done;
            bool added = false;
            for (std::size_t end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
                try {
                    const kiv::Json request = kiv::Json::parse(text.substr(start, end - start));
                    const kiv::Json body = kiv::Json::parse(kiv::json_string(request, "body", ""));
                    std::lock_guard<std::mutex> lock(mutex_);
                    codes_[kiv::json_string(body, "chat_id", "")].push_back(
                        kiv::fakebot::code_in_message(kiv::json_string(body, "text", "")));
                    added = true;
                } catch (const std::exception&) {
                    // Not a message of ours.
                }
                start = end + 1;
            }
            done = start;
            if (added) changed_.notify_all();
            ::Sleep(20);
        }
    }

    std::wstring path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> codes_;
    bool stopping_ = false;
    std::thread reader_;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * share))];
}

int run_signins(const std::wstring& pipe, int clients, int rounds, int first_user, const std::wstring& record) {
    using Clock = std::chrono::steady_clock;
    BotCodes codes(record);
    std::mutex results_mutex;
    std::vector<double> policy, request, verify, code_wait;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    const auto elapsed_us = [](Clock::time_point since) {
        return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            char login[32];
            std::snprintf(login, sizeof login, "user%05d", first_user + c);
            const std::string chat = std::to_string(100000000 + first_user + c);
            char challenge[40];
            std::snprintf(challenge, sizeof challenge, "8f89b26c-4e77-46bd-b06b-%012d", first_user + c);
            for (int r = 0; r < rounds; ++r) {
                kiv::Json ask = kiv::Json::object();
                ask["username"] = std::string("CORP\\") + login;
                ask["challenge_id"] = challenge;
                ask["groups"] = kiv::Json::array();
                ask["groups"].push_back("Users");

                ask["action"] = "GetPolicy";
                Clock::time_point begin = Clock::now();
                const kiv::Json got_policy = call(pipe, ask);
                const double policy_us = elapsed_us(begin);

                const std::size_t seen = codes.count(chat);
                ask["action"] = "RequestOtp";
                begin = Clock::now();
                const kiv::Json sent = call(pipe, ask);
                const double request_us = elapsed_us(begin);

                begin = Clock::now();
                const std::string code = codes.wait(chat, seen, std::chrono::seconds(30));
                const double wait_us = elapsed_us(begin);

                ask["action"] = "VerifyOtp";
                ask["code"] = code;
                begin = Clock::now();
                const kiv::Json checked = call(pipe, ask);
                const double verify_us = elapsed_us(begin);

                const bool ok = kiv::json_bool(got_policy, "required", false) &&
                                kiv::json_string(sent, "status", "") == "sent" && !code.empty() &&
                                kiv::json_bool(checked, "ok", false);
                if (!ok) {
                    if (failures++ < 5) {
                        std::fprintf(stderr, "sign-in of %s failed: policy %s, request %s, verify %s\n", login,
                                     got_policy.dump().c_str(), sent.dump().c_str(), checked.dump().c_str());
                    }
                    continue;
                }
                ++done;
                std::lock_guard<std::mutex> lock(results_mutex);
                policy.push_back(policy_us);
                request.push_back(request_us);
                verify.push_back(verify_us);
                code_wait.push_back(wait_us);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::printf(
        "sign_ins=%d failures=%d get_policy_median_us=%.1f get_policy_p99_us=%.1f request_otp_median_us=%.1f "
        "request_otp_p99_us=%.1f verify_otp_median_us=%.1f verify_otp_p99_us=%.1f code_wait_median_us=%.1f\n",
        done.load(), failures.load(), percentile(policy, 0.5), percentile(policy, 0.99), percentile(request, 0.5),
        percentile(request, 0.99), percentile(verify, 0.5), percentile(verify, 0.99), percentile(code_wait, 0.5));
    return failures.load() == 0 ? 0 : 1;
}

int run_admin_save(const std::wstring& pipe, const std::wstring& document_path, int rounds) {
    using Clock = std::chrono::steady_clock;
    const std::string text = read_whole(document_path);
    if (text.empty()) {
        std::fputs("cannot read the document\n", stderr);
        return 1;
    }
    kiv::Json credentials = kiv::Json::object();
    credentials["username"] = "bench.admin";
    credentials["password"] = "bench-password-1";
    credentials["action"] = "AdminSetup";
    kiv::Json session = call(pipe, credentials);
    if (!kiv::json_bool(session, "ok", false)) {
        credentials["action"] = "AdminAuthenticate";
        session = call(pipe, credentials);
    }
    const std::string token = kiv::json_string(session, "admin_session", "");
    if (token.empty()) {
        std::fprintf(stderr, "no administrator session: %s\n", session.dump().c_str());
        return 1;
    }
    kiv::Json save = kiv::Json::object();
    save["action"] = "AdminSave";
    save["admin_session"] = token;
    save["config"] = kiv::Json::parse(text);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point begin = Clock::now();
        const kiv::Json answer = call(pipe, save);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (!kiv::json_bool(answer, "ok", false)) {
            std::fprintf(stderr, "AdminSave failed: %s\n", kiv::json_string(answer, "error", "no answer").c_str());
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("rounds=%d bytes=%zu median_ms=%.1f max_ms=%.1f\n", rounds, save.dump().size(), times[times.size() / 2],
                times.back());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"echo" && argc == 3) return run_echo(argv[2], kiv::PipeServerOptions{}.listening_instances);
    if (mode == L"echo" && argc == 4) return run_echo(argv[2], std::max(1, _wtoi(argv[3])));
    if ((mode == L"run" || mode == L"nowait") && argc == 6) {
        const int clients = std::max(1, _wtoi(argv[3]));
        const int per_client = std::max(1, _wtoi(argv[4]));
        return run_clients(argv[2], clients, per_client, kiv::wide_to_utf8(argv[5]), mode == L"run");
    }
    if (mode == L"dispatch" && argc == 4) return run_dispatch(std::max(1, _wtoi(argv[2])), kiv::wide_to_utf8(argv[3]));
    if (mode == L"load" && argc == 4) return run_load(argv[2], std::max(1, _wtoi(argv[3])));
    if (mode == L"admin-save" && argc == 5) return run_admin_save(argv[2], argv[3], std::max(1, _wtoi(argv[4])));
    if (mode == L"signin" && argc == 7) {
        return run_signins(argv[2], std::max(1, _wtoi(argv[3])), std::max(1, _wtoi(argv[4])),
                           std::max(1, _wtoi(argv[5])), argv[6]);
    }
    std::fputs(
        "usage: kivrdp_pipe_bench echo <pipe> | run|nowait <pipe> <clients> <round trips per client> <request>"
        " | admin-save <pipe> <document file> <rounds>"
        " | signin <pipe> <clients> <rounds> <first user> <fake bot requests.jsonl>\n",
        stderr);
    return 2;
}
