// Bot API methods other than sendMessage, for the administrator's actions.
#pragma once

#include <string>

#include "json.h"
#include "telegram.h"

namespace kiv {

// One Bot API method (POST /bot<token>/<method> with a JSON body), under the default time
// limits of a request. True when Telegram answered 200 with "ok" true; `reply` holds the
// parsed answer whenever there was one (a refusal's "description" included), `reason` the
// short reason of a failure. A token with characters outside the Bot API's alphabet is
// refused before anything is sent, so it cannot change the request's path.
bool telegram_api_call(const TelegramEndpoint& endpoint, const std::string& bot_token, const char* method,
                       const Json& body, Json& reply, std::string& reason);

}  // namespace kiv
