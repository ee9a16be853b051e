/*
 * Builds the text of a code message and picks the account name shown in it, cleaning both names so
 * that neither can add a line to the layout.
 */
#include "code_message.h"

#include <optional>

#include "kiv/account_lookup.h"
#include "kiv/printable.h"
#include "kiv/text.h"

namespace kiv {
namespace {

constexpr std::size_t kMaxNameChars = 128;

}  // namespace

std::string printable_name(std::string_view text) { return printable_utf8(text, kMaxNameChars); }

std::string code_message(const std::string& computer, const char* title, int ttl_sec, std::string_view account,
                         const std::string& code) {
    return printable_name(computer) + "\n" + title + " (TTL " + std::to_string(ttl_sec) + "s)\n" +
           printable_name(account) + "\n" + code + "\n" + kCodeWarningLine;
}

std::string account_for_message(const std::string* row_login, const std::string& typed) {
    // A stored login with nothing printable in it counts as absent, and the typed name is tried
    // instead.
    if (row_login != nullptr && !printable_name(*row_login).empty()) return *row_login;
    const std::wstring wide = utf8_to_wide(typed);
    if (wide.empty()) return std::string();
    const std::optional<ResolvedAccount> account = resolve_account(wide);
    if (!account) return std::string();
    // What was typed serves only for the lookup; the name returned is Windows' own form.
    return printable_name(wide_to_utf8(account->qualified()));
}

}  // namespace kiv
