#include "sign_in.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "code_message.h"
#include "fallback_writer.h"
#include "kiv/config_document.h"
#include "kiv/directory_cache.h"
#include "kiv/event_log.h"
#include "kiv/identity.h"
#include "kiv/policy_decision.h"
#include "kiv/protocol.h"
#include "log.h"
#include "kiv/secret.h"
#include "telegram.h"
#include "kiv/text.h"
#include "kiv/totp.h"
#include "kiv/totp_record.h"

namespace kiv {

namespace {

Json error(const std::string& reason) { return protocol::error_answer(reason); }

Json status(const std::string& status, int ttl, bool required) {
    return protocol::status_answer(status, ttl, required);
}

// Store answers that mean a guess was spent on this account.
constexpr const char* kCountedFailures[] = {protocol::kInvalidCode, protocol::kReplayedCode, protocol::kNoSession,
                                            protocol::kExpired};

// The authenticator check reads only the digits of the typed text, so "12345a6" is a
// real guess at 123456 even though the store refuses it as malformed.
bool made_totp_guess(const std::string& code) {
    return std::count_if(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) == 6;
}

bool counts_as_failed_guess(const std::string& reason, bool totp_guess) {
    if (totp_guess && reason == protocol::kInvalidFormat) return true;
    return std::any_of(std::begin(kCountedFailures), std::end(kCountedFailures),
                       [&](const char* counted) { return reason == counted; });
}

// A send begun on the throttle ends on every path, also when drawing the code throws;
// else the user could never be sent a code again.
class SendSlot {
public:
    SendSlot(SendThrottle& throttle, std::string account) : throttle_(throttle), account_(std::move(account)) {}
    ~SendSlot() {
        if (open_) throttle_.finish(account_, false);
    }
    SendSlot(const SendSlot&) = delete;
    SendSlot& operator=(const SendSlot&) = delete;

    std::int64_t begin(int cooldown_sec) {
        const std::int64_t wait = throttle_.try_begin(account_, cooldown_sec);
        open_ = wait == 0;
        return wait;
    }
    void end(bool delivered) {
        if (!open_) return;
        open_ = false;
        throttle_.finish(account_, delivered);
    }

private:
    SendThrottle& throttle_;
    std::string account_;
    bool open_ = false;
};

Json accepted(const char* method) {
    Json result = Json::object();
    result["ok"] = true;
    result["method"] = method;
    return result;
}

// The document and the user's methods that a code is issued or checked against, or the
// answer that ends the action before that: no document, no second factor needed (the
// action's own answer), or none the user could give.
struct SignInSetup {
    SignIn::DecisionView view;
    Methods methods;
    bool required = false;
    std::optional<Json> answer;
};

template <typename NotRequired>
SignInSetup sign_in_setup(SignIn::DecisionView view, NotRequired not_required) {
    SignInSetup setup{std::move(view), Methods{}, false, std::nullopt};
    if (!setup.view.snapshot) {
        setup.answer = error(protocol::kServiceUnavailable);
        return setup;
    }
    if (setup.view.held) {
        setup.answer = *setup.view.held;
        return setup;
    }
    const PolicyDecision decision = decide_policy(setup.view.snapshot->index(), setup.view.subject);
    setup.methods = decision.methods;
    setup.required = decision.required;
    if (!decision.required) {
        setup.answer = not_required();
    } else if (!setup.methods.telegram_configured() && !setup.methods.totp_configured()) {
        setup.answer = error(protocol::kNoMethod);
    }
    return setup;
}

// In directory mode an authenticator code signs in once across the fleet: its step must be
// above the last one the record holds and this host must be the first to store it. With the
// directory away, this host's own record (checked before) is all that guards, as in file mode.
bool spent_across_fleet(DirectoryStore& directory, const SignIn::DecisionView& view, const Methods& methods,
                        const std::string& code, std::int64_t now) {
    if (!view.directory) return true;
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (long long step : view.steps) last = std::max<std::int64_t>(last, step);
    std::int64_t step = 0;
    if (!verify_totp_at(methods.totp_secret, code, now, &step, last)) {
        log_line("Directory", "authenticator code refused: its step was already used in the fleet");
        return false;
    }
    const DirectoryOutcome spent = directory.spend_step(view.settings, view.sid, view.steps, step);
    if (spent.ok()) return true;
    if (spent.status == DirectoryStatus::conflict) {
        log_line("Directory", "authenticator code refused: another host accepted it first");
        return false;
    }
    log_line("Directory", "authenticator step not stored in the directory (" + spent.text() +
                              "); this host's record guards the code");
    report_event_utf8(KIV_EVENT_DIRECTORY_OFFLINE, {view.subject.user, spent.text(), "this host's own code record"});
    return true;
}

}  // namespace

SignIn::DecisionView SignIn::decision_view(std::shared_ptr<const ConfigSnapshot> snapshot,
                                           const SignInSubject& subject) {
    DecisionView view{snapshot, subject, std::nullopt, false, {}, {}, {}};
    if (!snapshot) return view;
    const DirectorySettings settings = directory_settings(snapshot->document());
    if (!settings.mode) return view;
    if (!view.subject.account) {
        if (std::optional<ResolvedAccount> account = directory_.resolve_under_wine(settings, subject.user)) {
            view.subject.user = wide_to_utf8(account->qualified());
            view.subject.account = std::move(account);
        } else if (std::optional<std::string> sid = directory_.cached_sid(settings, subject.user)) {
            const std::wstring typed = utf8_to_wide(subject.user);
            const std::size_t slash = typed.find(L'\\');
            view.subject.account = ResolvedAccount{typed.substr(0, slash), typed.substr(slash + 1), utf8_to_wide(*sid)};
        }
    }
    const Json& config = snapshot->document();
    if (!view.subject.account) {
        // A domain's name that resolves to nothing may be a domain that is away: deciding it
        // as a name without a row would let the user pass. No such account signs in anyway,
        // so holding it costs nothing.
        if (!names_other_domain(subject.user)) return view;
        const bool fail_closed = json_bool(object_member_or_empty(config, "global"), "fail_closed", true);
        log_line("Directory", std::string("the name resolves to no account and no record is cached; fail_closed=") +
                                  (fail_closed ? "1" : "0") + " decides");
        if (fail_closed) view.held = error(protocol::kDirectoryUnavailable);
        return view;
    }
    // Local accounts keep deciding from the file. So do accounts the rules never ask: an
    // exempt (break-glass) account and the console under remote-only must not be held by a
    // record, or by a directory that is away.
    if (is_local_account_domain(view.subject.account->domain)) return view;
    if (snapshot->index().exempt(*view.subject.account, view.subject.account_groups)) return view;
    if (view.subject.console_session && requires_remote_only(config)) return view;
    view.directory = true;
    view.sid = wide_to_utf8(view.subject.account->sid);
    view.settings = settings;
    const DirectoryAnswer answer = directory_.lookup(settings, view.sid, view.subject.user);
    if (!answer.known) {
        const bool fail_closed = json_bool(object_member_or_empty(config, "global"), "fail_closed", true);
        log_line("Directory",
                 "no record at hand (" + answer.why + "); fail_closed=" + (fail_closed ? "1" : "0") + " decides");
        report_event_utf8(KIV_EVENT_DIRECTORY_OFFLINE, {view.subject.user, answer.why,
                                                        fail_closed ? "fail_closed: held" : "fail_closed off: no row"});
        if (fail_closed) {
            view.held = error(protocol::kDirectoryUnavailable);
            return view;
        }
    } else if (answer.source == DirectoryAnswer::Source::cache_file) {
        log_line("Directory", "directory did not answer (" + answer.why + "); the cached record decides");
        report_event_utf8(KIV_EVENT_DIRECTORY_OFFLINE, {view.subject.user, answer.why, "the cached record"});
    }
    if (answer.known && answer.has_record && answer.verdict != RecordVerdict::usable) {
        log_line("Directory",
                 std::string("record held the user: ") + record_verdict_name(answer.verdict) + ": " + answer.why);
        report_event_utf8(KIV_EVENT_DIRECTORY_RECORD_HELD,
                          {view.subject.user, record_verdict_name(answer.verdict), answer.why});
        view.held = error(protocol::kPolicyError);
        return view;
    }
    const bool row = answer.known && answer.has_record;
    view.snapshot = std::make_shared<ConfigSnapshot>(
        directory_decision_document(config, view.sid, row ? &answer.row : nullptr, answer.defaults));
    view.steps = answer.steps;
    // Decisions from memory are the common case and go unlogged; a read is worth a line.
    if (answer.source != DirectoryAnswer::Source::memory) {
        log_line("Directory", std::string("record from ") + directory_source_name(answer.source) +
                                  (row ? "" : ": none, decided as a user without a row"));
    }
    return view;
}

SignIn::SignIn(UnixClock clock, DirectoryStore& directory)
    : clock_(std::move(clock)),
      directory_(directory),
      store_(clock_),
      backoff_(clock_),
      send_throttle_(clock_),
      chat_limit_(clock_) {}

void SignIn::remember_saved(const std::wstring& path, const std::string& file,
                            std::shared_ptr<const ConfigSnapshot> saved) {
    config_cache_.remember(path, file, std::move(saved));
}

namespace {

bool bot_configured(const Json& document) {
    if (!json_string_view(object_member_or_empty(document, "default_telegram"), "bot_token").empty()) return true;
    for (const auto& [key, row] : object_member_or_empty(document, "per_user").object_value) {
        if (row.is_object() && !json_string_view(row, "bot_token").empty()) return true;
    }
    return false;
}

}  // namespace

void SignIn::start_background_work(const std::shared_ptr<SignIn>& sign_in) {
    keep_fallback_snapshots(sign_in->config_cache_);
    try {
        std::thread([sign_in] {
            const CachedConfig loaded = sign_in->config_cache_.load();
            if (loaded.snapshot && bot_configured(loaded.snapshot->document())) {
                warm_telegram_connection(telegram_endpoint(loaded.snapshot->document()));
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the first sign-in pays, as it always did.
    }
}

Json SignIn::get_policy(const SignInSubject& subject) {
    const CachedConfig loaded = config_cache_.load();
    if (!loaded.snapshot) return error(protocol::kPolicyError);
    const DecisionView view = decision_view(loaded.snapshot, subject);
    if (view.held) return *view.held;
    const PolicyDecision decision = decide_policy(view.snapshot->index(), view.subject);
    const Methods& methods = decision.methods;
    const bool required = decision.required;
    const bool telegram = methods.telegram_configured();
    const bool totp = methods.totp_configured();
    const bool configured = telegram || totp;

    Json result = Json::object();
    result["required"] = required;
    result["failClosed"] = decision.fail_closed;
    result["configured"] = configured;
    result["telegramConfigured"] = telegram;
    result["totpConfigured"] = totp;
    result["verified"] = methods.verified && configured;
    result["error"] = nullptr;
    // The tile writes the one "exempt" line of a sign-in when it hands the logon over.
    if (decision.exempt) result["exempt"] = true;

    log_line("Policy", std::string("resolved required=") + (required ? "1" : "0") +
                           " configured=" + (configured ? "1" : "0") + (decision.exempt ? " exempt=1" : "") +
                           (decision.console_spared ? " console=1" : ""));
    return result;
}

Json SignIn::issue(const SignInSubject& subject, const std::string& challenge_id,
                   std::optional<RequestDeadline> deadline) {
    if (!deadline) deadline = RequestDeadline::from_now(telegram_budget_ms());
    const CachedConfig loaded = config_cache_.load();
    const SignInSetup setup = sign_in_setup(decision_view(loaded.snapshot, subject),
                                            [] { return status(protocol::kStatusSkipped, 0, false); });
    if (setup.answer) return *setup.answer;
    const Json& config = setup.view.snapshot->document();
    const PolicyIndex& index = setup.view.snapshot->index();
    const std::string& user = setup.view.subject.user;
    const Methods& methods = setup.methods;
    const bool telegram = methods.telegram_configured();
    const bool totp = methods.totp_configured();

    // The message names the account, never the text typed at the logon screen.
    std::string account;
    if (telegram) {
        const Json* row = index.row_for(user, subject.account);
        const std::string login = row != nullptr ? json_string(*row, "login", "") : std::string();
        account = account_for_message(row != nullptr ? &login : nullptr, user);
        if (account.empty()) {
            log_line("Otp", "no code: the name is no account of this computer or its domain");
            return error(protocol::kUnknownAccount);
        }
    }

    const CodeLimits limits = code_limits(config);
    if (!limits.adjusted.empty()) log_line("Otp", "stored settings out of range: " + limits.adjusted);
    // Checked before a code is drawn: a refused request leaves the code already sent
    // valid for its own tile.
    SendSlot slot(send_throttle_, subject_key(subject));
    if (telegram) {
        const std::int64_t wait = slot.begin(limits.resend_cooldown_sec);
        if (wait > 0) {
            Json refused = error(protocol::kResendCooldown);
            refused["retry_after"] = static_cast<long long>(wait);
            return refused;
        }
    }
    // Drawn before anything is stored: a failing random source leaves no record behind.
    std::string code = random_digits(limits.code_length);
    store_.replace(user, challenge_id, code, limits.ttl_sec, limits.max_attempts);
    log_line("Otp", "issued replacement code ttl=" + std::to_string(limits.ttl_sec) + " attempts=" +
                        std::to_string(limits.max_attempts) + " scope=" + (challenge_id.empty() ? "legacy" : "tile"));

    if (!telegram) {
        wipe(code);
        return status(protocol::kStatusTotpAvailable, limits.ttl_sec, true);
    }

    std::string message = code_message(computer_name(), "KIV-RDP code", limits.ttl_sec, account, code);
    wipe(code);
    // A chat that has had its share of codes this minute gets none; the other may.
    std::string chats[] = {methods.user_id, methods.group_id};
    for (std::string& chat : chats) {
        if (chat.empty() || chat_limit_.try_take(methods.bot_token, chat, subject_key(subject))) continue;
        log_line("Telegram", "send failed reason=chat_limit target=" + mask_target(chat));
        chat.clear();
    }
    const TelegramEndpoint endpoint = telegram_endpoint(config);
    const bool delivered = telegram_send_to_chats(endpoint, methods.bot_token, chats[0], chats[1], message, "Telegram",
                                                  "send failed", subject_name_for_log(subject), *deadline);
    wipe(message);
    slot.end(delivered);
    if (delivered) return status(protocol::kStatusSent, limits.ttl_sec, true);
    if (totp) return status(protocol::kStatusTotpAvailable, limits.ttl_sec, true);
    return error(protocol::kTelegramSendFailed);
}

Json SignIn::verify(const SignInSubject& subject, const std::string& code, const std::string& challenge_id) {
    std::string methods;
    Json result = verify_code(subject, code, challenge_id, methods);
    // Only decisions about a second factor: no event while the service cannot decide
    // (the configuration's own event tells) or for a user who needs none.
    if (methods.empty()) return result;
    // One line and one event per decision, with the same words (the line without the name:
    // the log names no user the service was asked about).
    if (json_bool(result, "ok", false)) {
        const std::string method = json_string(result, "method", "code");
        const std::string named = method == "code" ? "telegram" : method;
        log_line("Otp", "second factor accepted method=" + named);
        report_event_utf8(KIV_EVENT_SECOND_FACTOR_ACCEPTED, {subject_name_for_log(subject), named});
    } else {
        std::string reason = json_string(result, "reason", "");
        if (reason.empty()) reason = json_string(result, "error", "refused");
        log_line("Otp", "second factor refused methods=" + methods + " reason=" + reason);
        report_event_utf8(KIV_EVENT_SECOND_FACTOR_REFUSED, {subject_name_for_log(subject), methods, reason});
    }
    return result;
}

Json SignIn::verify_code(const SignInSubject& subject, const std::string& code, const std::string& challenge_id,
                         std::string& method_names) {
    const CachedConfig loaded = config_cache_.load();
    const SignInSetup setup =
        sign_in_setup(decision_view(loaded.snapshot, subject), [] { return accepted("not_required"); });
    const Methods& methods = setup.methods;
    // Named for the event whenever a second factor is asked for, also when the user has none.
    if (setup.required) {
        method_names = methods.telegram_configured() && methods.totp_configured() ? "telegram+totp"
                       : methods.telegram_configured()                            ? "telegram"
                       : methods.totp_configured()                                ? "totp"
                                                                                  : "none";
    }
    if (setup.answer) return *setup.answer;
    const Json& config = setup.view.snapshot->document();
    const std::string& user = setup.view.subject.user;

    // The hold check, the code checks and the count are one step: otherwise requests that
    // arrive together all pass the hold check before any of them is counted, and more
    // guesses than the bound get checked. Everything inside is in memory and quick.
    std::unique_lock<std::mutex> guess_lock(guess_mutex_);
    // Held back accounts get no check at all, so a hold cannot be used to probe codes.
    const std::string account = subject_key(subject);
    if (backoff_.blocked(account)) return OtpStore::error(protocol::kNoAttempts);

    // A replayed authenticator code is counted like a wrong one and goes on to the store (it
    // may still be a Telegram code); refused, it is named for what it is.
    const bool totp_guess = methods.totp_configured() && made_totp_guess(code);
    const TotpGuardVerdict guarded = methods.totp_configured()
                                         ? totp_replay_.check(user, methods.totp_secret, code, clock_())
                                         : TotpGuardVerdict::wrong;
    bool replayed = guarded == TotpGuardVerdict::replayed;
    if (guarded == TotpGuardVerdict::accepted) {
        // Written to the record the logon tile checks against while the service is stopped,
        // so that this code cannot sign in there again; a code used there is refused here.
        // The record's file lock is waited for outside the guess lock: one stalled holder must
        // not hold every other sign-in's check behind it. The code is this request's alone
        // meanwhile (the replay guard took it).
        const std::string row = user_row_key(config, setup.view.snapshot->index().row_for(user, subject.account));
        guess_lock.unlock();
        const TotpRecordResult shared = check_totp_code(totp_record_folder(), row, methods.totp_secret, code, clock_(),
                                                        code_limits(config).max_attempts, false, DamagedRecord::repair);
        if (!shared.moved_aside.empty()) {
            const std::string aside = wide_to_utf8(shared.moved_aside);
            log_line("Otp", "record of used authenticator codes was damaged; moved aside to " + aside);
            report_event_utf8(KIV_EVENT_TOTP_RECORD_DAMAGED, {aside});
        }
        const bool spent = shared.verdict == TotpVerdict::accepted &&
                           spent_across_fleet(directory_, setup.view, methods, code, clock_());
        guess_lock.lock();
        if (spent) {
            backoff_.record_success(account);
            return accepted("totp");
        }
        // Accepted here but refused by the fleet: already spent on another host, a replay there.
        const bool spent_elsewhere = shared.verdict == TotpVerdict::accepted;
        if (!spent_elsewhere) {
            log_line("Otp", std::string("authenticator code refused by the shared record: ") +
                                totp_verdict_name(shared.verdict) + (shared.error.empty() ? "" : " " + shared.error));
        }
        replayed = spent_elsewhere || shared.verdict == TotpVerdict::replayed;
        // Not checked is not wrong: nothing is counted against the user.
        if (shared.verdict == TotpVerdict::failed) return OtpStore::error(protocol::kCodeNotChecked);
    }

    Json result = store_.verify(user, challenge_id, code);
    // The code was checked against the key and did not match: it is wrong, whatever the
    // store says about a Telegram code the user may never have asked for.
    if (totp_guess && !json_bool(result, "ok", false) && json_string(result, "reason", "") != protocol::kInvalidCode) {
        result = OtpStore::error(protocol::kInvalidCode);
    }
    if (replayed && !json_bool(result, "ok", false)) result = OtpStore::error(protocol::kReplayedCode);
    if (json_bool(result, "ok", false)) {
        backoff_.record_success(account);
    } else if (counts_as_failed_guess(json_string(result, "reason", ""), totp_guess)) {
        const std::int64_t held = backoff_.record_failure(account, code_limits(config).max_attempts);
        if (held > 0) log_line("Otp", "verification back-off seconds=" + std::to_string(held));
    }
    return result;
}

}  // namespace kiv
