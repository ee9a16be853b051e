// The Bot API server a configuration may name instead of the public one (a self-hosted Bot
// API server, or a relay). One check for every place that takes one: the service before it
// connects, the command line and the window before they store one, the MSI before it passes
// its property on; so a value one of them accepts is never refused, or used, by another.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

constexpr const char* kBotApiDefaultHost = "api.telegram.org";
constexpr int kBotApiDefaultPort = 443;
constexpr std::size_t kMaxBotApiHostBytes = 253;
constexpr std::size_t kMaxBotApiLabelBytes = 63;
constexpr int kMaxBotApiPort = 65535;

// What the refusal says, wherever a host or port is refused.
constexpr const char* kBotApiEndpointRule =
    "a Bot API server is a host name (letters, digits and inner hyphens between dots, at most 253 characters) "
    "and a port from 1 to 65535";

// The same sentence for the programs that speak UTF-16 (the rule is plain ASCII).
inline std::wstring bot_api_endpoint_rule_wide() {
    const std::string_view rule(kBotApiEndpointRule);
    return std::wstring(rule.begin(), rule.end());
}

namespace bot_api_detail {

template <class Char>
constexpr bool is_ascii_alnum(Char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and inner hyphens: a scheme, a path, a port suffix, blanks or line breaks
// cannot slip into the host name WinHTTP connects to.
template <class Char>
constexpr bool is_label(std::basic_string_view<Char> label) {
    if (label.empty() || label.size() > kMaxBotApiLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (Char c : label) {
        if (!is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

}  // namespace bot_api_detail

// A DNS name or dotted address: labels of letters, digits and inner hyphens.
template <class Char>
constexpr bool is_bot_api_host(std::basic_string_view<Char> host) {
    if (host.empty() || host.size() > kMaxBotApiHostBytes) return false;
    for (;;) {
        const std::size_t dot = host.find(Char('.'));
        if (!bot_api_detail::is_label(host.substr(0, dot))) return false;
        if (dot == std::basic_string_view<Char>::npos) return true;
        host.remove_prefix(dot + 1);
    }
}
inline bool is_bot_api_host(const std::string& host) { return is_bot_api_host(std::string_view(host)); }
inline bool is_bot_api_host(const std::wstring& host) { return is_bot_api_host(std::wstring_view(host)); }

constexpr bool is_bot_api_port(long long port) { return port >= 1 && port <= kMaxBotApiPort; }

// A port written in decimal digits only (no sign, blanks or leading "0x"), 1 to 65535.
template <class Char>
constexpr std::optional<int> parse_bot_api_port(std::basic_string_view<Char> digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (Char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<int>(c - '0');
    }
    if (!is_bot_api_port(port)) return std::nullopt;
    return port;
}

template <class Char>
struct BotApiHostPort {
    std::basic_string<Char> host;
    int port = 0;
};

// "host:port", as the MSI property and the window's field take it.
template <class Char>
std::optional<BotApiHostPort<Char>> parse_bot_api_host_port(std::basic_string_view<Char> text) {
    const std::size_t colon = text.rfind(Char(':'));
    if (colon == std::basic_string_view<Char>::npos) return std::nullopt;
    const std::basic_string_view<Char> host = text.substr(0, colon);
    const std::optional<int> port = parse_bot_api_port(text.substr(colon + 1));
    if (!is_bot_api_host(host) || !port) return std::nullopt;
    return BotApiHostPort<Char>{std::basic_string<Char>(host), *port};
}

}  // namespace kiv
