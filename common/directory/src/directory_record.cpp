/*
 * Defines the JSON text kept in the directory for a user's record and for the fleet's defaults,
 * and turns it back into data. record_settings_text and fleet_settings_text write it; check_record
 * and fleet_defaults read it, both through parse_object. The two readers differ in strictness:
 * check_record refuses a record that does not fit its account, while fleet_defaults replaces
 * whatever it can't use with empty strings. Nothing here talks to the directory; the values are
 * passed in and out.
 */
#include "kiv/directory_record.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "kiv/config_document.h"
#include "kiv/text.h"

namespace kiv {

namespace {

// The members a record may carry, each with the one kind it must have. A member of another
// kind is damage, not a default: a record that says "verified": "yes" was not written by us.
struct Member {
    const char* name;
    Json::Kind kind;
};
constexpr Member kRecordMembers[] = {
    {"v", Json::Kind::Number},           {"sid", Json::Kind::String},       {"user_id", Json::Kind::String},
    {"group_id", Json::Kind::String},    {"bot_token", Json::Kind::String}, {"totp_secret", Json::Kind::String},
    {"verified", Json::Kind::Bool},      {"revoked", Json::Kind::Bool},     {"enrolled_by", Json::Kind::String},
    {"enrolled_at", Json::Kind::Number},
};
// Shared by check_record and record_settings_text, so that what is written is also read back. A
// name added here needs an entry in kRecordMembers too, or its type goes unchecked.
constexpr const char* kRowMembers[] = {"user_id", "group_id", "bot_token", "totp_secret"};
constexpr const char* kFleetMembers[] = {"bot_token", "user_id", "group_id"};

// Builds the answer for a record that can't be used: a verdict and a reason, with no row or steps
// filled in.
DirectoryRecord held(RecordVerdict verdict, std::string why) {
    DirectoryRecord record;
    record.verdict = verdict;
    record.why = std::move(why);
    return record;
}

std::optional<Json> parse_object(const std::vector<std::string>& values) {
    // No value and several values are both rejected, since nothing would say which of several
    // texts counts.
    if (values.size() != 1) return std::nullopt;
    try {
        // With duplicate keys allowed, a text could carry two "sid" members, and the one checked
        // need not be the one another reader sees.
        Json parsed = Json::parse(values.front(), Json::DuplicateKeys::reject);
        if (!parsed.is_object()) return std::nullopt;
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Accepts plain decimal digits, so "-1", "+1" and " 1" fail while "007" gives 7. The limit of 18
// digits keeps strtoll from overflowing: the largest value, 999999999999999999, is below the long
// long maximum of about 9.22e18.
bool parse_step(const std::string& text, long long& step) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    step = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

std::wstring directory_container(const DirectorySettings& settings, const std::wstring& naming_context) {
    // A configured container is used as a complete DN; the naming context is added to the default
    // one alone.
    if (!settings.container.empty()) return utf8_to_wide(settings.container);
    return L"CN=KivRdp,CN=Program Data," + naming_context;
}

const char* record_verdict_name(RecordVerdict verdict) {
    switch (verdict) {
        case RecordVerdict::usable:
            return "usable";
        case RecordVerdict::revoked:
            return "revoked";
        case RecordVerdict::refused:
            return "refused";
        case RecordVerdict::damaged:
            break;
    }
    return "damaged";
}

// Decides whether a stored record may serve the account sid. Form is checked first, then identity,
// then the steps, and revocation last, so a damaged or foreign record is reported as such even if
// it also says revoked. A row is filled in for the verdict usable alone.
DirectoryRecord check_record(const std::string& sid, const std::string& login,
                             const std::vector<std::string>& settings_values, const std::string& reference_sid,
                             const std::vector<std::string>& step_values) {
    const std::optional<Json> parsed = parse_object(settings_values);
    if (!parsed) return held(RecordVerdict::damaged, "msDS-Settings is not one JSON object");
    for (const Member& member : kRecordMembers) {
        const Json* value = parsed->find(member.name);
        // An absent member passes here and gets its default further down; "v" is the exception, as
        // the next check requires it.
        if (value != nullptr && value->kind != member.kind) {
            return held(RecordVerdict::damaged, std::string("member ") + member.name + " has the wrong type");
        }
    }
    const Json* version = parsed->find("v");
    if (version == nullptr || version->number_value != kRecordVersion) {
        return held(RecordVerdict::damaged, "unknown record version");
    }
    // The name alone could be copied with the object; the SID inside the text and the
    // directory's own link must both name the account decided for.
    if (json_string_view(*parsed, "sid") != sid) return held(RecordVerdict::refused, "the record names another SID");
    if (reference_sid != sid) return held(RecordVerdict::refused, "the record's reference names another object");

    DirectoryRecord record;
    // Every value is kept in the order given, and one bad value damages the whole record. An empty
    // list passes and leaves steps empty.
    for (const std::string& text : step_values) {
        long long step = 0;
        if (!parse_step(text, step)) return held(RecordVerdict::damaged, "msDS-Integer is not a step");
        record.steps.push_back(step);
    }
    // held starts a new record, so the steps gathered above are not part of a revoked answer.
    if (json_bool(*parsed, "revoked", false)) return held(RecordVerdict::revoked, "the record is revoked");
    record.verdict = RecordVerdict::usable;
    record.row = Json::object();
    // The login comes from the caller, because the stored text identifies the account by SID and
    // carries no login.
    record.row["login"] = login;
    for (const char* name : kRowMembers) record.row[name] = json_string(*parsed, name, "");
    record.row["verified"] = json_bool(*parsed, "verified", false);
    return record;
}

// Writes every member that check_record knows, with missing row values as empty strings.
// Revocation is taken from the parameter and not from row, so a caller that rewrites a revoked
// record has to pass true again.
std::string record_settings_text(const std::string& sid, const Json& row, const std::string& enrolled_by,
                                 long long enrolled_at, bool revoked) {
    Json text = Json::object();
    text["v"] = kRecordVersion;
    text["sid"] = sid;
    for (const char* name : kRowMembers) text[name] = json_string(row, name, "");
    text["verified"] = json_bool(row, "verified", false);
    text["revoked"] = revoked;
    text["enrolled_by"] = enrolled_by;
    text["enrolled_at"] = enrolled_at;
    return text.dump();
}

std::string fleet_settings_text(const Json& defaults) {
    Json text = Json::object();
    for (const char* name : kFleetMembers) text[name] = json_string(defaults, name, "");
    return text.dump();
}

// Returns all the fleet members in every case. An empty list, unreadable text or a member that is
// not a string gives "", so callers need no check of their own.
Json fleet_defaults(const std::vector<std::string>& settings_values) {
    Json defaults = Json::object();
    const std::optional<Json> parsed = parse_object(settings_values);
    for (const char* name : kFleetMembers) {
        const Json* value = parsed ? parsed->find(name) : nullptr;
        defaults[name] = value != nullptr && value->is_string() ? value->string_value : std::string();
    }
    return defaults;
}

}  // namespace kiv
