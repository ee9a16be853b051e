#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_test_support.h"
#include "kiv/detached_thread.h"
#include "kiv/session_origin.h"
#include "pipe_create.h"

namespace kiv {
namespace {

using test::ClientResult;
using test::PrivateEnvironment;

constexpr char kPolicyRequest[] = R"({"action":"GetPolicy","username":"alice"})";
constexpr char kPolicyAnswer[] =
    R"({"configured":false,"error":null,"failClosed":true,"required":false,"telegramConfigured":false,)"
    R"("totpConfigured":false,"verified":false})";
constexpr char kRejection[] = R"({"error":"service_unavailable"})";

// A GetPolicy request padded with an unused member to exactly `size` bytes.
std::string padded_request(std::size_t size) {
    const std::string head = R"({"action":"GetPolicy","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class PipeServerTest : public ::testing::Test {
protected:
    PrivateEnvironment env_;  // no configuration file: the defaults
    TestOnlyScopedGroupLookup groups_{GroupLookup{}};
    test::InProcessServer server_{std::make_shared<AuthCore>()};
};

// Every connection is answered on a detached thread: the work runs once, on a thread of
// its own, and what it holds is let go there when it returns, also for many threads
// started and ending at once from several threads.
TEST(DetachedThread, RunsMoveOnlyWorkOnceAndLetsGoOfItThere) {
    struct Owned {
        HANDLE done;
        ~Owned() { ::SetEvent(done); }
    };
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(done.valid());
    std::atomic<DWORD> ran_on{0};
    std::unique_ptr<Owned> owned(new Owned{done.get()});
    ASSERT_TRUE(start_detached_thread([owned = std::move(owned), &ran_on] { ran_on = ::GetCurrentThreadId(); }));
    ASSERT_EQ(::WaitForSingleObject(done.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_NE(ran_on.load(), 0u);
    EXPECT_NE(ran_on.load(), ::GetCurrentThreadId());

    static constexpr int kStarters = 8;
    static constexpr int kPerStarter = 250;
    std::atomic<int> finished{0};
    UniqueHandle all_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(all_done.valid());
    const HANDLE all_done_event = all_done.get();
    std::atomic<int> refused{0};
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
        starters.emplace_back([&] {
            for (int i = 0; i < kPerStarter; ++i) {
                auto token = std::make_unique<int>(i);
                const bool started = start_detached_thread([token = std::move(token), &finished, all_done_event] {
                    if (++finished == kStarters * kPerStarter) ::SetEvent(all_done_event);
                });
                if (!started) ++refused;
            }
        });
    }
    for (std::thread& starter : starters) starter.join();
    ASSERT_EQ(refused.load(), 0);
    ASSERT_EQ(::WaitForSingleObject(all_done.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(finished.load(), kStarters * kPerStarter);
}

TEST_F(PipeServerTest, OneLineEachWayThenDisconnect) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string answer;  // the whole reply, line feed included ("" for none)
    };
    const std::string big = padded_request(10000);
    const Case cases[] = {
        {"line feed", {std::string(kPolicyRequest) + "\n"}, std::string(kPolicyAnswer) + "\n"},
        {"carriage return and line feed", {std::string(kPolicyRequest) + "\r\n"}, std::string(kPolicyAnswer) + "\n"},
        // More than one read's worth, in several writes, the line feed in the last.
        {"several writes",
         {big.substr(0, 3), big.substr(3, 6000), big.substr(6000), "\n"},
         std::string(kPolicyAnswer) + "\n"},
        {"text after the line feed ignored",
         {std::string(kPolicyRequest) + "\n{\"action\":\"Bogus\"}\n"},
         std::string(kPolicyAnswer) + "\n"},
        {"two values on one line", {"{}{}\n"}, std::string(kRejection) + "\n"},
        {"not JSON", {"hello\n"}, std::string(kRejection) + "\n"},
        // The administrator window sends whole documents: the limit is the file's own.
        {"longest request line", {padded_request(kMaxRequestBytes) + "\n"}, std::string(kPolicyAnswer) + "\n"},
        {"request line one byte too long", {padded_request(kMaxRequestBytes + 1) + "\n"}, ""},
        {"more than the limit without a line feed", {std::string(kMaxRequestBytes + 70000, ' ')}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFile pipe = test::connect_pipe(server_.name());
        ASSERT_TRUE(pipe);
        for (const std::string& bytes : c.writes) {
            // A write the server no longer reads may fail; what counts is the reply.
            if (!test::client_write(pipe.get(), bytes)) break;
        }
        const ClientResult result = test::client_read_all(pipe.get());
        EXPECT_TRUE(result.closed) << "hang guard fired";
        EXPECT_EQ(result.received, c.answer);
    }
    // The server is still serving after all of that.
    EXPECT_EQ(test::exchange_line(server_.name(), kPolicyRequest), kPolicyAnswer);
}

// Whoever may open the pipe may ask for a code for any name and spend its guesses, so only
// SYSTEM and an elevated administrator may: the pipe's own access list, read back from a
// client's handle, names nobody else, and Windows' access check refuses a token whose
// Administrators group is deny-only (a standard user, an administrator not elevated).
TEST_F(PipeServerTest, OnlySystemAndElevatedAdministratorsMayOpenThePipe) {
    UniqueFile pipe = test::connect_pipe(server_.name());
    ASSERT_TRUE(pipe);
    PSECURITY_DESCRIPTOR raw = nullptr;
    PACL dacl = nullptr;
    // With its owner and group: Windows' access check takes only a whole descriptor.
    ASSERT_EQ(::GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT,
                                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &raw),
              static_cast<DWORD>(ERROR_SUCCESS));
    UniqueLocal descriptor(raw);
    ASSERT_NE(dacl, nullptr) << "no access list: everyone may open it";
    BYTE system_sid[SECURITY_MAX_SID_SIZE];
    BYTE administrators_sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system_sid;
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size));
    size = sizeof administrators_sid;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_sid, &size));
    ASSERT_GT(dacl->AceCount, 0);
    for (WORD at = 0; at < dacl->AceCount; ++at) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, at, &ace));
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        EXPECT_TRUE(::EqualSid(sid, system_sid) || ::EqualSid(sid, administrators_sid)) << "entry " << at;
    }

    struct Case {
        const char* label;
        bool administrators_enabled;
        bool may_open;
    };
    const Case cases[] = {
        {"elevated administrator", true, true},
        {"Administrators deny-only", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HANDLE raw_token = nullptr;
        ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw_token));
        UniqueHandle token(raw_token);
        if (!c.administrators_enabled) {
            SID_AND_ATTRIBUTES deny_only{administrators_sid, 0};
            HANDLE restricted = nullptr;
            ASSERT_TRUE(::CreateRestrictedToken(token.get(), 0, 1, &deny_only, 0, nullptr, 0, nullptr, &restricted));
            token.reset(restricted);
        }
        HANDLE raw_impersonation = nullptr;
        ASSERT_TRUE(::DuplicateToken(token.get(), SecurityImpersonation, &raw_impersonation));
        UniqueHandle impersonation(raw_impersonation);
        GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        DWORD desired = GENERIC_READ | GENERIC_WRITE;  // what every client opens it with
        ::MapGenericMask(&desired, &mapping);
        PRIVILEGE_SET privileges{};
        DWORD privileges_size = sizeof privileges;
        DWORD granted = 0;
        BOOL allowed = FALSE;
        ASSERT_TRUE(::AccessCheck(descriptor.get(), impersonation.get(), desired, &mapping, &privileges,
                                  &privileges_size, &granted, &allowed))
            << ::GetLastError();
        EXPECT_EQ(allowed != FALSE, c.may_open);
    }
}

// The session a sign-in is decided for is the one Windows reports for the client at the
// other end of the very pipe the request came in on, never one the request names.
TEST_F(PipeServerTest, TheClientsSessionComesFromItsPipe) {
    env_.write_config(
        std::string(R"({"global":{"enabled":true,"require_for_all_users":true,"require_for":"remote"}})"));
    struct Case {
        const char* what;
        USHORT protocol;
        bool remote;
        const char* request;
        bool required;
    };
    const Case cases[] = {
        {"console", 0, false, R"({"action":"GetPolicy","username":"alice"})", false},
        {"console, a session named in the request is ignored", 0, false,
         R"({"action":"GetPolicy","username":"alice","session":"rdp"})", false},
        {"console, the tile says a remote client's credential came in", 0, false,
         R"({"action":"GetPolicy","username":"alice","remote_credential":true})", true},
        {"console, a remote_credential that is not a boolean", 0, false,
         R"({"action":"GetPolicy","username":"alice","remote_credential":"no"})", true},
        {"RDP", 2, true, R"({"action":"GetPolicy","username":"alice","remote_credential":false})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> asked_for_its_client{0};
        SessionFacts facts;
        facts.pipe_client_session = [&](HANDLE pipe) -> std::optional<ULONG> {
            ULONG client = 0;
            if (::GetNamedPipeClientProcessId(pipe, &client) && client == ::GetCurrentProcessId())
                ++asked_for_its_client;
            return 5;
        };
        facts.client_protocol = [&](ULONG session) -> std::optional<USHORT> {
            if (session != 5) return std::nullopt;
            return c.protocol;
        };
        facts.is_remote_session = [&](ULONG session) -> std::optional<bool> {
            if (session != 5) return std::nullopt;
            return c.remote;
        };
        TestOnlyScopedSessionFacts scoped(std::move(facts));
        const Json answer = Json::parse(test::exchange_line(server_.name(), c.request));
        EXPECT_EQ(json_bool(answer, "required", !c.required), c.required) << answer.dump();
        EXPECT_EQ(asked_for_its_client.load(), 1);
    }
}

TEST_F(PipeServerTest, RejectionIsLoggedWithTheParserMessage) {
    env_.clear_log();
    EXPECT_EQ(test::exchange_line(server_.name(), "{}{}"), kRejection);
    EXPECT_EQ(test::exchange_line(server_.name(), "[1,]"), kRejection);
    EXPECT_EQ(env_.log_texts("Pipe"), (std::vector<std::string>{"request rejected: trailing JSON input",
                                                                "request rejected: invalid JSON number"}));
}

TEST_F(PipeServerTest, SilentClientDoesNotHoldUpOthers) {
    UniqueFile silent = test::connect_pipe(server_.name());
    ASSERT_TRUE(silent);
    std::vector<std::thread> clients;
    std::vector<std::string> answers(16);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        clients.emplace_back([&, i] { answers[i] = test::exchange_line(server_.name(), kPolicyRequest); });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, kPolicyAnswer);
}

// Tools and tiles without retries give up at the first busy answer. A burst of them, all
// connecting before any is answered, must each find an instance waiting: the loop's pool
// holds more than the old single wait could, so none depends on how fast it offers more.
TEST_F(PipeServerTest, BurstOfClientsThatNeverWaitAllFindAnInstance) {
    constexpr int kClients = 64;
    ASSERT_GT(PipeServerOptions{}.listening_instances, kClients);
    // One exchange first: the pool is armed before the burst.
    ASSERT_EQ(test::exchange_line(server_.name(), kPolicyRequest), kPolicyAnswer);

    UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(go);
    std::vector<UniqueFile> pipes(kClients);
    std::vector<DWORD> errors(kClients, NO_ERROR);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            ::WaitForSingleObject(go.get(), test::kHangGuardMs);
            pipes[i].reset(::CreateFileW(server_.name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
            if (!pipes[i]) errors[i] = ::GetLastError();
        });
    }
    ::SetEvent(go.get());
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(errors[i], static_cast<DWORD>(NO_ERROR)) << "client " << i;

    // Every one of them, connected at once, is answered.
    for (UniqueFile& pipe : pipes) {
        if (!pipe) continue;
        ASSERT_TRUE(test::client_write(pipe.get(), std::string(kPolicyRequest) + "\n"));
    }
    for (UniqueFile& pipe : pipes) {
        if (!pipe) continue;
        EXPECT_EQ(test::client_read_all(pipe.get()).received, std::string(kPolicyAnswer) + "\n");
    }
}

TEST_F(PipeServerTest, StopEndsSilentClientAndTheLoop) {
    UniqueFile silent = test::connect_pipe(server_.name());
    ASSERT_TRUE(silent);
    // One exchange after the silent client connected proves its connection was accepted
    // and handed to its own thread.
    ASSERT_EQ(test::exchange_line(server_.name(), kPolicyRequest), kPolicyAnswer);

    ASSERT_TRUE(server_.stop()) << "accept loop still running";
    const ClientResult result = test::client_read_all(silent.get());
    EXPECT_TRUE(result.closed) << "client thread still waiting";
    EXPECT_EQ(result.received, "");
    EXPECT_TRUE(env_.logged("AuthService", "native pipe server started"));
    EXPECT_TRUE(env_.logged("AuthService", "native pipe server stopped"));
}

TEST(PipeServerStart, FirstInstanceFailureEndsTheServerWithItsCause) {
    struct Case {
        const char* name;
        std::wstring pipe;
        bool held_by_another;  // someone made a pipe of that name first
        std::string logged;    // the one log line, or its beginning
    };
    const Case cases[] = {
        {"not a pipe name", L"\\\\.\\notapipe\\kivrdp-" + test::unique_suffix(), false,
         "CreateNamedPipe failed error="},
        {"name held by another server", test::unique_pipe_name(), true, "CreateNamedPipe failed error="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateEnvironment env;
        UniqueFile squatter;
        if (c.held_by_another) {
            // Windows refuses our first instance for any pipe of the name; Wine only for one
            // whose settings differ, as a squatter's single-instance pipe does.
            squatter.reset(
                ::CreateNamedPipeW(c.pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
            ASSERT_TRUE(squatter) << ::GetLastError();
        }
        bool listening = false;
        PipeServerOptions options;
        options.name = c.pipe;
        // Were it to start after all, the test must still end.
        ScopedStopEvent stop;
        options.on_listening = [&listening, &stop] {
            listening = true;
            stop.signal();
        };
        EXPECT_EQ(run_pipe_server(std::make_shared<AuthCore>(), options), PipeServerResult::FirstInstanceFailed);
        EXPECT_FALSE(listening);
        const std::vector<std::string> lines = env.log_texts("AuthService");
        ASSERT_EQ(lines.size(), 1u) << env.whole_log();
        EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    }
}

// Who may make a pipe under the administrators' prefix, as Windows decides at creation
// (played under Wine, which lets anyone): the token of the maker, not the pipe's settings.
TEST(PipeServerStart, OnlySystemOrAnAdministratorMakesAPipeUnderTheAdministratorsPrefix) {
    const PipeServerIdentity standard_user{false, false, false};
    const PipeServerIdentity administrator{false, false, true};
    const PipeServerIdentity system{false, true, false};
    struct Case {
        const char* name;
        std::wstring pipe;
        PipeServerIdentity maker;
        bool made;
    };
    const std::wstring tail = L"KivRdp\\test-" + test::unique_suffix();
    const Case cases[] = {
        {"standard user, the prefix", kAdministratorsPipePrefix + tail + L"a", standard_user, false},
        {"standard user, the prefix in other letter case",
         L"\\\\.\\PIPE\\protectedprefix\\ADMINISTRATORS\\" + tail + L"b", standard_user, false},
        {"administrator, the prefix", kAdministratorsPipePrefix + tail + L"c", administrator, true},
        {"SYSTEM, the prefix", kAdministratorsPipePrefix + tail + L"d", system, true},
        {"standard user, another name", test::unique_pipe_name(), standard_user, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestOnlyScopedPipeCreatorToken as(c.maker);
        UniqueFile pipe(create_named_pipe(c.pipe.c_str(), kServicePipeOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          kServicePipeMode, PIPE_UNLIMITED_INSTANCES, 4096, 4096, nullptr));
        const DWORD error = pipe ? NO_ERROR : ::GetLastError();
        EXPECT_EQ(static_cast<bool>(pipe), c.made) << error;
        if (!c.made) {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
            continue;
        }
        // A second first instance of a name that has one is refused whoever asks, with the
        // same settings as the first; a further (not first) instance joins it.
        UniqueFile second(create_named_pipe(c.pipe.c_str(), kServicePipeOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                            kServicePipeMode, PIPE_UNLIMITED_INSTANCES, 4096, 4096, nullptr));
        EXPECT_FALSE(second);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        UniqueFile further(create_named_pipe(c.pipe.c_str(), kServicePipeOpenMode, kServicePipeMode,
                                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, nullptr));
        EXPECT_TRUE(further) << ::GetLastError();
    }
}

// Threads of this process, as Windows counts them.
std::size_t thread_count() {
    UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot && ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    }
    return count;
}

// Polls until the count is back at `idle` or the hang guard runs out; the last count seen.
std::size_t wait_for_thread_count(std::size_t idle) {
    const ULONGLONG give_up = ::GetTickCount64() + test::kHangGuardMs;
    std::size_t count = thread_count();
    while (count > idle && ::GetTickCount64() < give_up) {
        ::Sleep(20);
        count = thread_count();
    }
    return count;
}

// True once the server has broken the connection (the client end then fails to peek).
bool wait_until_dropped(HANDLE pipe) {
    const ULONGLONG give_up = ::GetTickCount64() + test::kHangGuardMs;
    while (::GetTickCount64() < give_up) {
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr)) return true;
        ::Sleep(20);
    }
    return false;
}

class PipeServerLimitsTest : public ::testing::Test {
protected:
    static PipeServerOptions options(int max_connections, DWORD io_limit_ms) {
        PipeServerOptions o;
        o.name = test::unique_pipe_name();
        o.max_connections = max_connections;
        o.io_limit_ms = io_limit_ms;
        return o;
    }

    PrivateEnvironment env_;
    TestOnlyScopedGroupLookup groups_{GroupLookup{}};
};

TEST_F(PipeServerLimitsTest, SilentAndNonReadingClientsAreDroppedAfterTheLimit) {
    // Short enough for a test; the service's own is ten seconds.
    PipeServerOptions limits = options(256, 300);
    UniqueHandle listening(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    limits.on_listening = [event = listening.get()] { ::SetEvent(event); };
    test::InProcessServer server(std::make_shared<AuthCore>(), limits);
    // Once the server is up and before any client: its own threads are all there.
    ASSERT_EQ(::WaitForSingleObject(listening.get(), test::kHangGuardMs), WAIT_OBJECT_0);
    const std::size_t idle = thread_count();
    ASSERT_EQ(test::exchange_line(server.name(), kPolicyRequest), kPolicyAnswer);

    std::vector<UniqueFile> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(test::connect_pipe(server.name()));
        ASSERT_TRUE(silent.back());
    }
    // This one sends its request but never reads the answer, which the flush waits for.
    UniqueFile deaf = test::connect_pipe(server.name());
    ASSERT_TRUE(deaf);
    ASSERT_TRUE(test::client_write(deaf.get(), std::string(kPolicyRequest) + "\n"));

    for (UniqueFile& client : silent) {
        const test::ClientResult result = test::client_read_all(client.get());
        EXPECT_TRUE(result.closed) << "silent client still held";
        EXPECT_EQ(result.received, "");
    }
    EXPECT_TRUE(wait_until_dropped(deaf.get())) << "client that never reads still held";
    EXPECT_EQ(wait_for_thread_count(idle), idle) << "threads before the clients: " << idle;
    // Well-behaved clients are answered throughout.
    EXPECT_EQ(test::exchange_line(server.name(), kPolicyRequest), kPolicyAnswer);
}

TEST_F(PipeServerLimitsTest, ConnectionsBeyondTheBoundWaitInTheQueue) {
    test::InProcessServer server(std::make_shared<AuthCore>(), options(2, 60 * 1000));
    UniqueFile first = test::connect_pipe(server.name());
    UniqueFile second = test::connect_pipe(server.name());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);

    // Both connections are being served, so no instance is offered.
    UniqueFile refused(
        ::CreateFileW(server.name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(refused);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // A client that waits for the pipe is answered as soon as one leaves.
    std::string answer;
    std::thread waiting([&] { answer = test::exchange_line(server.name(), kPolicyRequest); });
    first.reset();
    waiting.join();
    EXPECT_EQ(answer, kPolicyAnswer);
    ASSERT_TRUE(test::client_write(second.get(), std::string(kPolicyRequest) + "\n"));
    EXPECT_EQ(test::client_read_all(second.get()).received, std::string(kPolicyAnswer) + "\n");
}

}  // namespace
}  // namespace kiv
