// "--admin": preparing and inspecting the configuration file without the administrator
// window, for the installer and for a first setup by hand. Once an administrator login
// exists, changes go through the window (and its proofs of possession) only.
#include "admin_cli.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin_config.h"
#include "kiv/bot_api_endpoint.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "kiv/config_read.h"
#include "kiv/identity.h"
#include "kiv/policy_decision.h"
#include "kiv/policy_index.h"
#include "kiv/setting_ranges.h"
#include "kiv/text.h"
#include "kiv/totp_key.h"
#include "telegram.h"

namespace kiv {
namespace {

constexpr const char* kUsage =
    "KIV-RDP native admin\n"
    "  --admin [--config <path>] init [--force]\n"
    "  --admin [--config <path>] show\n"
    "  --admin [--config <path>] set-global <name> <true|false|number>\n"
    "  --admin [--config <path>] set-telegram-api <host> <port>\n"
    "  --admin [--config <path>] upsert-user <login> [--chat-id <id>] [--group-id <id>]\n"
    "      [--groups group1,group2] [--totp <base32>] [--token-stdin]\n"
    "  --admin [--config <path>] remove-user <login>\n"
    "  --admin [--config <path>] exempt-user <add|remove> <.\\name|COMPUTER\\name|DOMAIN\\name|SID>\n"
    "  --admin [--config <path>] exempt-group <add|remove> <group>\n"
    "\n"
    "set-global require_for takes all (every session is asked) or remote (the console session is not).\n"
    "--token-stdin reads the Telegram bot token from standard input, so it is not exposed in the command line.\n"
    "\n";

constexpr const char* kAdminConfigured = "administrator authentication is configured; use KivRdpAdmin.exe";
constexpr const char* kDuplicateRows = "duplicate user records detected; open KivRdpAdmin.exe to repair them safely";

enum ExitCode : int {
    kExitOk = 0,
    kExitConfig = 1,
    kExitUsage = 2,
    kExitConflict = 3,
    kExitDuplicate = 4,
    kExitAdminConfigured = 5,
};

struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;

    int fail(const std::string& message, int code) const {
        err << message << '\n';
        return code;
    }
    int usage(int code) const {
        out << kUsage;
        return code;
    }
};

bool admin_login_exists(const Json& config) {
    const Json& auth = object_member_or_empty(config, "admin_auth");
    return !json_string(auth, "username", "").empty() || !json_string(auth, "password_hash", "").empty();
}

int save_or_fail(const Json& config, const Io& io, const char* success) {
    std::string error;
    if (!save_config(config, error)) return io.fail("cannot save config: " + error, kExitConfig);
    io.out << success << '\n';
    return kExitOk;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// The strings of a list as JSON text ("[]" for none).
std::string list_text(const Json* list) {
    Json strings = Json::array();
    if (list != nullptr) {
        for (const Json& item : list->array_or_empty()) {
            if (item.is_string()) strings.push_back(item);
        }
    }
    return strings.dump();
}

std::string row_login(const std::string& key, const Json& row) { return json_string(row, "login", key); }

// Two stored rows answer for the account: which of them a change meant cannot be told.
int duplicate_rows(const Json& per_user, const std::vector<std::string>& keys, const Io& io) {
    const Json& first = *per_user.find(keys[0]);
    const Json& second = *per_user.find(keys[1]);
    return io.fail(same_account_refusal(row_login(keys[0], first), row_login(keys[1], second)) + "; " + kDuplicateRows,
                   kExitDuplicate);
}

int run_init(const std::vector<std::string>& words, const Io& io) {
    const bool force = words.size() >= 2 && words[1] == "--force";
    const LoadedConfig loaded = load_config();
    // A file that could not be read cannot be backed up first, and may well hold an
    // administrator login: it is never replaced. A file that was read but is not a
    // usable configuration is replaced, after its backup.
    if (loaded.state == ConfigState::unreadable) {
        return io.fail("cannot read config: " + loaded.error, kExitConfig);
    }
    if (loaded.state == ConfigState::ok) {
        if (admin_login_exists(loaded.config)) return io.fail(kAdminConfigured, kExitAdminConfigured);
        if (!force) return io.fail("config already exists; use init --force to replace it", kExitConflict);
    }
    std::string error;
    if (!save_config(default_config(), error)) return io.fail("cannot initialize config: " + error, kExitConfig);
    io.out << "native DPAPI configuration initialized (2FA remains disabled until configured)." << '\n';
    return kExitOk;
}

// "yes" for the encrypted envelope the tools write, "plain" for a file of plain JSON (as an
// administrator may have put there by hand), "not created" without a file.
const char* encryption_text(bool exists) {
    if (!exists) return "not created";
    std::string bytes;
    unsigned long code = 0;
    if (read_config_bytes(configured_config_path(), bytes, code) != ConfigState::ok) return "unreadable";
    return is_config_envelope(config_text_of(bytes)) ? "yes" : "plain";
}

// Where the user's codes go: the row's own chat, the default target (when the row has
// none of its own), or nowhere. Never the chat identifier itself.
const char* telegram_text(const Json& config, const Json& row) {
    const Methods own = methods_of_row(Json::object(), &row);
    if (own.telegram_configured()) return "configured";
    return methods_of_row(config, &row).telegram_configured() ? "default" : "none";
}

const char* totp_text(const Json& row) {
    const std::string secret = json_string(row, "totp_secret", "");
    if (totp_key_is_blank(secret)) return "none";
    return totp_key_problem(secret) ? "unusable" : "configured";
}

int run_show(const Json& config, bool exists, const Io& io) {
    const Json& global = object_member_or_empty(config, "global");
    const Json& per_user = object_member_or_empty(config, "per_user");
    const Json* fail_closed = global.find("fail_closed");
    const bool fail_closed_off = fail_closed != nullptr && fail_closed->is_bool() && !fail_closed->bool_value;

    io.out << "config: " << wide_to_utf8(configured_config_path()) << '\n';
    io.out << "encrypted DPAPI config: " << encryption_text(exists) << '\n';
    io.out << "enabled=" << bool_text(json_bool(global, "enabled", false))
           << " admin_2fa=" << bool_text(json_bool(global, "admin_2fa_enabled", false))
           << " require_all=" << bool_text(json_bool(global, "require_for_all_users", false))
           << " fail_closed=" << bool_text(!fail_closed_off) << " users=" << per_user.object_value.size() << '\n';
    const Json& rules = object_member_or_empty(config, "rules");
    io.out << "require_for=" << (requires_remote_only(config) ? "remote" : "all")
           << " offline_totp=" << bool_text(offline_totp_enabled(config))
           << " exempt_users=" << list_text(rules.find("exempt_users"))
           << " exempt_groups=" << list_text(rules.find("exempt_groups")) << '\n';
    // Only a document that names its own Bot API server: the public one needs no line.
    if (config.find("telegram_api") != nullptr) {
        const TelegramEndpoint endpoint = telegram_endpoint(config);
        io.out << "telegram_api=" << (endpoint.valid ? endpoint.host + ":" + std::to_string(endpoint.port) : "invalid")
               << '\n';
    }
    for (const auto& [key, row] : per_user.object_value) {
        const Json* verified = row.find("verified");
        const Json* groups = row.find("groups");
        const std::size_t group_count = groups != nullptr && groups->is_array() ? groups->array_value.size() : 0;
        io.out << "- " << row_login(key, row)
               << " verified=" << bool_text(verified != nullptr && verified->is_bool() && verified->bool_value)
               << " telegram=" << telegram_text(config, row) << " totp=" << totp_text(row) << " groups=" << group_count
               << '\n';
    }
    return kExitOk;
}

// Larger numbers are no numbers to the parser below (they would overflow it).
constexpr int kLongestSettingNumber = 99999999;

// A decimal integer filling the whole word and at most `limit`; leading zeros are fine.
bool parse_setting_number(const std::string& word, int limit, int& value) {
    if (word.empty()) return false;
    int result = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
        if (result > limit) return false;
    }
    value = result;
    return true;
}

constexpr const char* kBooleanSettings[] = {"enabled", "admin_2fa_enabled", "require_for_all_users", "fail_closed",
                                            "offline_totp"};
constexpr const char* kTrueWords[] = {"1", "true", "yes", "on"};
constexpr const char* kFalseWords[] = {"0", "false", "no", "off"};

template <std::size_t N>
bool listed(const char* const (&list)[N], const std::string& word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

int run_set_global(Json& config, const std::string& name, const std::string& value, const Io& io) {
    Json& global = ensure_object_member(config, "global");
    if (listed(kBooleanSettings, name)) {
        const std::string word = normalize_username(value);
        if (listed(kTrueWords, word)) {
            global[name] = true;
        } else if (listed(kFalseWords, word)) {
            global[name] = false;
        } else {
            return io.fail("global boolean value is invalid", kExitUsage);
        }
    } else if (name == "require_for") {
        if (!is_require_for_value(value)) return io.fail(kRequireForRefusal, kExitUsage);
        global[name] = value;
    } else if (const NumericSetting* setting = find_numeric_setting(name)) {
        // What a save from the window would refuse is refused here too: a value stored
        // outside its range would only be read at the bound and reported on every use.
        int number = 0;
        if (!parse_setting_number(value, kLongestSettingNumber, number)) {
            return io.fail("global numeric value is invalid", kExitUsage);
        }
        if (!in_range(*setting, number)) {
            return io.fail("global numeric value is out of range: " + name + " takes " + std::to_string(setting->low) +
                               " to " + std::to_string(setting->high),
                           kExitUsage);
        }
        global[name] = number;
    } else {
        return io.fail("unsupported global setting", kExitUsage);
    }
    return save_or_fail(config, io, "global setting saved.");
}

// The Bot API server: a self-hosted one, or a proxy. Checked as the sender checks it, so a
// stored server is never one that the service then refuses to connect to.
int run_set_telegram_api(Json& config, const std::string& host, const std::string& port, const Io& io) {
    const std::optional<int> number = parse_bot_api_port(std::string_view(port));
    if (!is_bot_api_host(host) || !number) {
        return io.fail(std::string("Telegram API host or port is invalid: ") + kBotApiEndpointRule, kExitUsage);
    }
    Json api = Json::object();
    api["host"] = host;
    api["port"] = *number;
    config["telegram_api"] = std::move(api);
    return save_or_fail(config, io, "Telegram API server saved.");
}

// The number the key starts with (0 when it does not start with a digit).
std::int64_t leading_number(const std::string& key) {
    std::int64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) return 0;
    }
    return value;
}

std::vector<std::string> split_groups(const std::string& value) {
    std::vector<std::string> groups;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        std::string part = trim_ascii(std::string_view(value).substr(start, comma - start));
        if (!part.empty()) groups.push_back(std::move(part));
        start = comma + 1;
    }
    return groups;
}

// Applies the upsert options to the row; returns kExitOk or the exit code of the error.
int apply_upsert_options(Json& row, const std::vector<std::string>& words, const Io& io) {
    struct ValueOption {
        const char* option;
        const char* member;
    };
    static constexpr ValueOption kValueOptions[] = {
        {"--chat-id", "user_id"}, {"--group-id", "group_id"}, {"--totp", "totp_secret"}, {"--groups", "groups"}};

    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--token-stdin") {
            std::string token;
            if (!std::getline(io.in, token)) return io.fail("cannot read a non-empty token from stdin", kExitUsage);
            if (!token.empty() && token.back() == '\r') token.pop_back();
            if (token.empty()) return io.fail("cannot read a non-empty token from stdin", kExitUsage);
            row["bot_token"] = std::move(token);
            continue;
        }
        if (word == "--verify") {
            return io.fail("--verify is retired; use KivRdpAdmin.exe and prove Telegram/TOTP possession instead",
                           kExitUsage);
        }
        const auto* option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                          [&](const ValueOption& o) { return word == o.option; });
        if (option == std::end(kValueOptions)) return io.fail("unknown upsert option: " + word, kExitUsage);
        if (i + 1 >= words.size()) return io.fail(word + " needs a value", kExitUsage);
        const std::string& value = words[++i];
        if (std::string(option->member) == "groups") {
            Json groups = Json::array();
            for (std::string& group : split_groups(value)) groups.push_back(std::move(group));
            row["groups"] = std::move(groups);
        } else if (std::string(option->member) == "totp_secret") {
            if (!totp_key_is_blank(value)) {
                if (const std::optional<std::string> problem = totp_key_problem(value)) {
                    return io.fail("invalid --totp key: " + *problem, kExitUsage);
                }
            }
            row[option->member] = value;
        } else {
            row[option->member] = value;
        }
    }
    return kExitOk;
}

int run_upsert_user(Json& config, const std::vector<std::string>& words, const Io& io) {
    const std::string& login = words[1];
    // A login without an account part ("@corp") could never match a sign-in.
    if (normalize_username(login).empty()) return io.fail("login is empty", kExitUsage);

    Json& per_user = ensure_object_member(config, "per_user");
    std::vector<std::string> matches;
    std::int64_t next_free = std::max<std::int64_t>(1, json_int(config, "next_user_id", 1));
    const std::string computer = computer_name();
    for (const auto& [key, row] : per_user.object_value) {
        if (same_account(row_login(key, row), login, computer)) matches.push_back(key);
        next_free = std::max<std::int64_t>(next_free, static_cast<std::int64_t>(json_int(row, "id", 0)) + 1);
    }
    if (matches.size() > 1) return duplicate_rows(per_user, matches, io);

    std::string key;
    if (matches.empty()) {
        // A legacy row may sit under a number key without an id of its own; the new row
        // must not land on it and take over that user's chats.
        while (per_user.find(std::to_string(next_free)) != nullptr) ++next_free;
        key = std::to_string(next_free);
        config["next_user_id"] = static_cast<long long>(next_free + 1);
    } else {
        key = matches.front();
    }
    Json& row = per_user[key];
    if (!row.is_object()) row = Json::object();
    if (json_int(row, "id", 0) < 1) {
        if (const std::int64_t from_key = leading_number(key); from_key > 0) {
            row["id"] = static_cast<long long>(from_key);
        } else {
            const std::int64_t id = std::max<std::int64_t>(1, json_int(config, "next_user_id", 1));
            row["id"] = static_cast<long long>(id);
            config["next_user_id"] = static_cast<long long>(id + 1);
        }
    }
    row["login"] = login;

    if (const int code = apply_upsert_options(row, words, io); code != kExitOk) return code;
    // The command line cannot prove possession, so any change leaves the row unverified.
    if (words.size() > 2) row["verified"] = false;
    return save_or_fail(config, io, "user saved; verification is required before rule-based 2FA applies.");
}

int run_remove_user(Json& config, const std::string& login, const Io& io) {
    Json& per_user = ensure_object_member(config, "per_user");
    const std::string computer = computer_name();
    std::vector<std::string> matches;
    for (const auto& [key, row] : per_user.object_value) {
        if (row.is_object() && same_account(row_login(key, row), login, computer)) matches.push_back(key);
    }
    if (matches.size() > 1) return duplicate_rows(per_user, matches, io);
    if (matches.empty()) return io.fail("user not found", kExitConflict);
    per_user.object_value.erase(matches.front());
    return save_or_fail(config, io, "user removed.");
}

// exempt-user / exempt-group: adds an entry unless one of the same account or group is listed,
// removes the entries of that account or group. Entries are matched by the key the policy
// matches them by, so "CORP\\svc" and "corp\\SVC" are one account and "OTHER\\svc" another.
int run_exempt(Json& config, const std::string& kind, const std::string& verb, const std::string& value, const Io& io) {
    const bool users = kind == "exempt-user";
    const std::string computer = computer_name();
    const auto key_of = [&](const std::string& entry) { return exemption_key(users, entry, computer); };
    const std::string entry = trim_ascii(value);
    const std::optional<std::string> key =
        is_single_line_value(entry, kMaxLoginBytes) ? key_of(entry) : std::optional<std::string>();
    if (!key) return io.fail(exemption_refusal(users), kExitUsage);
    Json& list = ensure_object_member(config, "rules")[users ? "exempt_users" : "exempt_groups"];
    if (!list.is_array()) list = Json::array();
    auto& items = list.array_value;
    const auto same = [&](const Json& item) { return item.is_string() && key_of(item.string_value) == key; };
    if (verb == "add") {
        if (std::any_of(items.begin(), items.end(), same)) return io.fail("already exempt", kExitConflict);
        items.push_back(Json(entry));
        return save_or_fail(config, io, "exemption saved.");
    }
    if (verb != "remove") return io.usage(kExitUsage);
    const auto end = std::remove_if(items.begin(), items.end(), same);
    if (end == items.end()) return io.fail("not exempt", kExitConflict);
    items.erase(end, items.end());
    return save_or_fail(config, io, "exemption removed.");
}

}  // namespace

int run_admin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    const Io io{in, out, err};
    // The override lasts for one run only, so that a caller running several commands in
    // one process (the tests) does not carry a path from one to the next.
    std::optional<ScopedConfigPath> scoped_path;

    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") {
            words.push_back(args[i]);
            continue;
        }
        // An empty (or unconvertible) path would silently select the installed file.
        std::wstring path = i + 1 < args.size() ? utf8_to_wide(args[++i]) : std::wstring();
        if (path.empty()) return io.fail("--config needs a path", kExitUsage);
        scoped_path.reset();
        scoped_path.emplace(std::move(path));
    }
    if (words.empty() || words[0] == "help" || words[0] == "--help") return io.usage(kExitOk);

    const std::string& command = words[0];
    // Held from loading to saving, against the service's administrator actions and other
    // runs of the command line; show only reads.
    ConfigWriteLock write_lock;
    if (command != "show") {
        std::string error;
        if (!write_lock.acquire(error)) return io.fail(error, kExitConfig);
    }
    if (command == "init") return run_init(words, io);

    LoadedConfig loaded = load_config();
    if (!loaded.error.empty()) return io.fail("cannot read config: " + loaded.error, kExitConfig);
    Json& config = loaded.config;
    ensure_config_shape(config);

    if (command == "show") return run_show(config, loaded.exists(), io);
    if (admin_login_exists(config)) return io.fail(kAdminConfigured, kExitAdminConfigured);
    if (command == "set-global" && words.size() == 3) return run_set_global(config, words[1], words[2], io);
    if (command == "set-telegram-api" && words.size() == 3) return run_set_telegram_api(config, words[1], words[2], io);
    if (command == "upsert-user" && words.size() >= 2) return run_upsert_user(config, words, io);
    if (command == "remove-user" && words.size() == 2) return run_remove_user(config, words[1], io);
    if ((command == "exempt-user" || command == "exempt-group") && words.size() == 3) {
        return run_exempt(config, command, words[1], words[2], io);
    }
    return io.usage(kExitUsage);
}

int run_admin(const std::vector<std::string>& args) { return run_admin(args, std::cin, std::cout, std::cerr); }

}  // namespace kiv
