// How often the sign-in sends codes to one user. Anyone at the logon screen who knows a
// user name can ask for codes; without a pause between sends that user's Telegram chat
// could be flooded.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "clock.h"

namespace kiv {

class SendThrottle {
public:
    explicit SendThrottle(UnixClock clock = system_clock());
    SendThrottle(const SendThrottle&) = delete;
    SendThrottle& operator=(const SendThrottle&) = delete;

    // 0 when a send to the account may start now; the caller must then call finish. Else
    // the whole seconds (at least 1) until one may. A send already under way counts as
    // one that succeeds, so requests arriving together send once. A cooldown of 0 lets
    // every send through.
    std::int64_t try_begin(const std::string& account, int cooldown_sec);

    // Ends what try_begin started; only a delivered message starts the cooldown.
    void finish(const std::string& account, bool delivered);

private:
    struct Entry {
        std::int64_t delivered_at = 0;  // 0: never
        bool sending = false;
    };

    UnixClock clock_;
    // Leaf lock: nothing else is locked or called out to while it is held.
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// How many codes go to one chat for one user. Users without a chat of their own share the
// default one; counted per user, the requests made under other names (each with its own
// password checked first by the tile) never use up the share of the user whose code it is.
// Telegram itself lets a bot post about twenty messages a minute into a group.
class ChatSendLimit {
public:
    static constexpr int kMessagesPerMinute = 20;

    explicit ChatSendLimit(UnixClock clock = system_clock());
    ChatSendLimit(const ChatSendLimit&) = delete;
    ChatSendLimit& operator=(const ChatSendLimit&) = delete;

    // True (and the send counted) when fewer than kMessagesPerMinute sends to this chat of
    // this bot for this user (subject_key) were counted in the last 60 seconds.
    bool try_take(const std::string& bot_token, const std::string& chat_id, const std::string& user);

private:
    UnixClock clock_;
    // Leaf lock, like SendThrottle's.
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<std::int64_t>> sends_;
};

}  // namespace kiv
