// Pairing a Telegram chat without hunting for its id: the window shows a one-time phrase,
// the person sends it to the bot, and this action reads the bot's recent updates and
// answers with the one chat whose message is that phrase. Anyone else writing to the bot
// meanwhile cannot get a chat picked: their messages do not carry the phrase, and two
// chats sending it make the answer a refusal rather than a guess. Only the newest updates
// are read: the phrase was sent a moment ago, and the oldest ones could be a whole day of
// other people's messages.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "admin_config.h"
#include "administration.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "kiv/identity.h"
#include "log.h"
#include "bot_api.h"
#include "telegram.h"
#include "kiv/text.h"

namespace kiv {
namespace {

constexpr std::size_t kMinPhraseBytes = 12;
constexpr std::size_t kMaxPhraseBytes = 64;
constexpr std::size_t kMinPhraseSymbols = 8;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Long enough not to be guessed or typed by chance: letters, digits and hyphens only.
bool valid_phrase(std::string_view phrase) {
    if (phrase.size() < kMinPhraseBytes || phrase.size() > kMaxPhraseBytes) return false;
    std::size_t symbols = 0;
    for (char c : phrase) {
        if (is_alnum(c)) {
            ++symbols;
        } else if (c != '-') {
            return false;
        }
    }
    return symbols >= kMinPhraseSymbols;
}

bool same_phrase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// The phrase alone, or after one bot command ("/start KIV-...", "/pair@bot KIV-..."): in a
// group with privacy mode on, a bot only sees messages that are commands.
bool carries_phrase(const std::string& text, std::string_view phrase) {
    std::string_view rest = trim_ascii_view(text);
    if (!rest.empty() && rest.front() == '/') {
        const std::size_t blank = rest.find_first_of(" \t\r\n");
        if (blank == std::string_view::npos) return false;
        rest = trim_ascii_view(rest.substr(blank));
    }
    return same_phrase(rest, phrase);
}

std::string chat_id_text(const Json& id) {
    if (id.is_string()) return id.string_value;
    if (!id.is_number() || !std::isfinite(id.number_value) || std::trunc(id.number_value) != id.number_value) return "";
    return std::to_string(static_cast<long long>(id.number_value));
}

// The bot's own @name as getMe gives it, without the "@"; empty when it is not one.
std::string bot_username(const Json& me) {
    const Json* result = me.find("result");
    std::string name = result != nullptr ? json_string(*result, "username", "") : "";
    if (!name.empty() && name.front() == '@') name.erase(0, 1);
    const bool plain = !name.empty() && name.size() <= 64 &&
                       std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == '_'; });
    return plain ? name : std::string();
}

// What the administrator reads when Telegram would not hand the messages over. A bot whose
// messages go to a webhook belongs to another program: saying so is enough, and repeating
// Telegram's advice to delete the webhook would break that program.
Json updates_refused(const BotApiReply& reply, const std::string& bot) {
    Json failure;
    if (reply.status == 409 && reply.description.find("webhook") != std::string::npos) {
        failure = admin_failure(
            "this bot hands its messages to another program (a webhook), so they cannot be read here; "
            "enter the chat id by hand or pair the chat with a bot of its own");
    } else if (reply.status == 409) {
        failure = admin_failure(
            "another program is reading this bot's messages right now; try again in a moment or enter the chat id "
            "by hand");
    } else {
        failure = admin_failure("Telegram did not hand over the bot's messages (" + reply.reason + ")");
        if (!reply.description.empty()) failure["telegram_description"] = reply.description;
    }
    if (!bot.empty()) failure["bot_username"] = bot;
    return failure;
}

std::string chat_name(const Json& chat) {
    const std::string title = json_string(chat, "title", "");
    if (!title.empty()) return title;
    std::string name = json_string(chat, "first_name", "");
    const std::string last = json_string(chat, "last_name", "");
    if (!last.empty()) name += (name.empty() ? "" : " ") + last;
    return name;
}

}  // namespace

Json Administration::admin_find_chat(const std::string& user, const std::string& phrase) {
    if (!valid_phrase(phrase)) return admin_failure("the pairing phrase is invalid");

    // Only the bot token and the server are read; the lock is not held over the network.
    std::string token;
    TelegramEndpoint endpoint;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        LoadedConfig loaded = load_config();
        if (!loaded.error.empty()) return admin_failure(loaded.error);
        Json config = std::move(loaded.config);
        std::string error;
        if (!normalize_admin_config(config, error, false)) return admin_failure(error);
        if (!trim_ascii(user).empty()) {
            if (find_user_node(std::as_const(config), user) == nullptr) {
                return admin_failure("user was not found; save its settings first");
            }
            token = resolve_methods(config, user).bot_token;
        } else {
            token = json_string(object_member_or_empty(config, "default_telegram"), "bot_token", "");
        }
        endpoint = policy_telegram_endpoint(config);
    }
    if (token.empty()) return admin_failure("configure a Telegram bot token first");

    // Which bot the person is to write to; also the cheapest check of the token.
    const BotApiReply me = bot_api_call(endpoint, token, BotApiMethod::get_me, Json::object());
    if (!me.ok) {
        log_line("Admin", "pairing getMe failed reason=" + me.reason);
        Json failure = admin_failure("Telegram did not answer for the bot (" + me.reason + ")");
        if (!me.description.empty()) failure["telegram_description"] = me.description;
        return failure;
    }
    const std::string bot = bot_username(me.answer);

    // The newest updates, as many as one answer may hold; nothing older is looked at.
    Json body = Json::object();
    body["offset"] = -kBotApiMaxUpdates;
    body["limit"] = kBotApiMaxUpdates;
    body["timeout"] = 0;
    Json allowed = Json::array();
    allowed.push_back("message");
    body["allowed_updates"] = std::move(allowed);
    const BotApiReply got = bot_api_call(endpoint, token, BotApiMethod::get_updates, body);
    if (!got.ok) {
        log_line("Admin", "pairing getUpdates failed reason=" + got.reason);
        return updates_refused(got, bot);
    }
    const Json& reply = got.answer;
    const auto with_bot = [&bot](Json answer) {
        if (!bot.empty()) answer["bot_username"] = bot;
        return answer;
    };

    std::set<std::string> chats;
    Json found;
    static const Json kNoUpdates = Json::array();
    const Json* updates = reply.find("result");
    for (const Json& update : (updates != nullptr ? *updates : kNoUpdates).array_or_empty()) {
        const Json* message = update.find("message");
        if (message == nullptr || !message->is_object()) continue;
        if (!carries_phrase(json_string(*message, "text", ""), phrase)) continue;
        const Json* chat = message->find("chat");
        if (chat == nullptr || !chat->is_object()) continue;
        const Json* id = chat->find("id");
        const std::string chat_id = id != nullptr ? chat_id_text(*id) : "";
        if (chat_id.empty()) continue;
        if (chats.insert(chat_id).second) found = *chat;
    }
    if (chats.empty()) return with_bot(admin_failure("no chat has sent the pairing phrase to the bot yet"));
    if (chats.size() > 1) return with_bot(admin_failure("more than one chat sent the pairing phrase"));

    const std::string chat_id = *chats.begin();
    log_line("Admin", "pairing chat found target=" + mask_target(chat_id));
    Json answer = Json::object();
    answer["ok"] = true;
    answer["chat_id"] = chat_id;
    answer["chat_type"] = json_string(found, "type", "private");
    answer["name"] = chat_name(found);
    answer["username"] = json_string(found, "username", "");
    answer["message"] = "Chat found.";
    return with_bot(std::move(answer));
}

}  // namespace kiv
