#include "json.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace kiv {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The classic-locale isspace set, spelled out so that neither the process locale nor the
// signedness of char can change what counts as white space.
bool is_space(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

int hex_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct SimpleEscape {
    char byte;
    const char* text;
};

constexpr SimpleEscape kReadEscapes[] = {
    {'"', "\""}, {'/', "/"}, {'\\', "\\"}, {'b', "\b"}, {'f', "\f"}, {'n', "\n"}, {'r', "\r"}, {'t', "\t"},
};

constexpr SimpleEscape kWriteEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"},
};

void append_number(std::string& out, double value) {
    // "%f" has no spelling for infinity or NaN that a JSON reader accepts; such a value can
    // only come from code, never from a parsed text, so it is written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Fixed notation of the largest finite double needs 309 digits, a sign, the point,
    // six decimals and the terminator.
    char buffer[328];
    int length = std::snprintf(buffer, sizeof(buffer), "%f", value);
    if (length <= 0) return;
    std::size_t end = static_cast<std::size_t>(length) < sizeof(buffer) ? static_cast<std::size_t>(length)
                                                                         : sizeof(buffer) - 1;
    std::string_view text(buffer, end);
    if (text.find('.') != std::string_view::npos) {
        while (!text.empty() && text.back() == '0') text.remove_suffix(1);
        if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    }
    out.append(text.data(), text.size());
}

}  // namespace

struct Json::Parser {
    const std::string& text;
    std::size_t position = 0;
    std::size_t depth = 0;

    explicit Parser(const std::string& input) : text(input) {}

    bool at_end() const { return position >= text.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text[position]); }

    unsigned char take() {
        if (at_end()) fail("unexpected end of JSON");
        return static_cast<unsigned char>(text[position++]);
    }

    void skip_space() {
        while (!at_end() && is_space(peek())) ++position;
    }

    void consume_literal(std::string_view word) {
        if (text.size() - position < word.size() || text.compare(position, word.size(), word) != 0) {
            fail("invalid JSON literal");
        }
        position += word.size();
    }

    void expect(char byte) {
        if (take() != static_cast<unsigned char>(byte)) fail("invalid JSON syntax");
    }

    // Each nested array or object costs a few stack frames; the bound keeps a hostile
    // text from exhausting the stack of whichever thread reads it.
    void enter() {
        if (depth >= kMaxDepth) fail("JSON nesting too deep");
        ++depth;
    }
    void leave() { --depth; }

    Json parse_value() {
        skip_space();
        if (at_end()) fail("unexpected end of JSON");
        switch (peek()) {
            case '"':
                return Json(parse_string());
            case '[':
                return parse_array();
            case '{':
                return parse_object();
            case 't':
                consume_literal("true");
                return Json(true);
            case 'f':
                consume_literal("false");
                return Json(false);
            case 'n':
                consume_literal("null");
                return Json();
            default:
                return Json(parse_number());
        }
    }

    Json parse_array() {
        expect('[');
        enter();
        Json result = Json::array();
        skip_space();
        if (!at_end() && peek() == ']') {
            ++position;
            leave();
            return result;
        }
        for (;;) {
            result.array_value.push_back(parse_value());
            skip_space();
            unsigned char next = take();
            if (next == ']') break;
            if (next != ',') fail("invalid JSON array");
        }
        leave();
        return result;
    }

    Json parse_object() {
        expect('{');
        enter();
        Json result = Json::object();
        skip_space();
        if (!at_end() && peek() == '}') {
            ++position;
            leave();
            return result;
        }
        for (;;) {
            skip_space();
            if (at_end() || peek() != '"') fail("invalid JSON object key");
            std::string key = parse_string();
            skip_space();
            if (take() != ':') fail("invalid JSON syntax");
            Json value = parse_value();
            auto found = result.object_value.find(key);
            if (found != result.object_value.end()) {
                found->second = std::move(value);
            } else {
                result.object_value.emplace(std::move(key), std::move(value));
            }
            skip_space();
            unsigned char next = take();
            if (next == '}') break;
            if (next != ',') fail("invalid JSON object");
        }
        leave();
        return result;
    }

    unsigned long parse_hex4() {
        unsigned long value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(take());
            if (digit < 0) fail("invalid JSON unicode escape");
            value = (value << 4) | static_cast<unsigned long>(digit);
        }
        return value;
    }

    void parse_unicode_escape(std::string& out) {
        unsigned long unit = parse_hex4();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (take() != '\\') fail("unpaired JSON surrogate");
            if (take() != 'u') fail("unpaired JSON surrogate");
            unsigned long low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("invalid JSON surrogate");
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            return;
        }
        append_utf8(out, unit);
    }

    std::string parse_string() {
        expect('"');
        std::string out;
        while (!at_end()) {
            unsigned char byte = take();
            if (byte == '"') return out;
            if (byte < 0x20) fail("control character in JSON string");
            if (byte != '\\') {
                out += static_cast<char>(byte);
                continue;
            }
            unsigned char escape = take();
            if (escape == 'u') {
                parse_unicode_escape(out);
                continue;
            }
            const SimpleEscape* match = nullptr;
            for (const SimpleEscape& candidate : kReadEscapes) {
                if (static_cast<unsigned char>(candidate.byte) == escape) match = &candidate;
            }
            if (!match) fail("invalid JSON escape");
            out += match->text;
        }
        fail("unterminated JSON string");
    }

    void skip_digits() {
        while (!at_end() && is_digit(peek())) ++position;
    }

    double parse_number() {
        const std::size_t start = position;
        if (!at_end() && peek() == '-') ++position;
        if (at_end()) fail("invalid JSON number");
        if (peek() == '0') {
            ++position;
        } else if (peek() >= '1' && peek() <= '9') {
            skip_digits();
        } else {
            fail("invalid JSON number");
        }
        if (!at_end() && peek() == '.') {
            ++position;
            if (at_end() || !is_digit(peek())) fail("invalid JSON fraction");
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++position;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++position;
            if (at_end() || !is_digit(peek())) fail("invalid JSON exponent");
            skip_digits();
        }
        // strtod needs a terminated copy: the text after the number must not take part.
        const std::string digits = text.substr(start, position - start);
        char* end = nullptr;
        const double value = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size() || !(std::fabs(value) <= DBL_MAX)) {
            fail("invalid JSON number");
        }
        return value;
    }
};

Json Json::parse(const std::string& text) {
    Parser parser(text);
    Json value = parser.parse_value();
    parser.skip_space();
    if (!parser.at_end()) fail("trailing JSON input");
    return value;
}

void Json::append_escaped(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain_start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(value.data() + plain_start, i - plain_start);
        plain_start = i + 1;
        const char* replacement = nullptr;
        for (const SimpleEscape& candidate : kWriteEscapes) {
            if (static_cast<unsigned char>(candidate.byte) == byte) replacement = candidate.text;
        }
        if (replacement) {
            out += replacement;
        } else {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    out.append(value.data() + plain_start, value.size() - plain_start);
    out += '"';
}

void Json::dump_into(std::string& out) const {
    switch (kind) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Bool:
            out += bool_value ? "true" : "false";
            break;
        case Kind::Number:
            append_number(out, number_value);
            break;
        case Kind::String:
            append_escaped(out, string_value);
            break;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const Json& element : array_value) {
                if (!first) out += ',';
                first = false;
                element.dump_into(out);
            }
            out += ']';
            break;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& member : object_value) {
                if (!first) out += ',';
                first = false;
                append_escaped(out, member.first);
                out += ':';
                member.second.dump_into(out);
            }
            out += '}';
            break;
        }
    }
}

Json& Json::operator[](const std::string& key) {
    if (kind != Kind::Object) {
        *this = Json::object();
    }
    return object_value[key];
}

void Json::push_back(Json value) {
    if (kind != Kind::Array) {
        *this = Json::array();
    }
    array_value.push_back(std::move(value));
}

const Json::Array& Json::array_or_empty() const {
    static const Array kEmpty;
    return kind == Kind::Array ? array_value : kEmpty;
}

const Json::Object& Json::object_or_empty() const {
    static const Object kEmpty;
    return kind == Kind::Object ? object_value : kEmpty;
}

const Json* Json::find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    auto found = object_value.find(key);
    return found == object_value.end() ? nullptr : &found->second;
}

std::string json_string(const Json& value, std::string_view key, std::string fallback) {
    const Json* member = value.find(key);
    if (member && member->kind == Json::Kind::String) return member->string_value;
    return fallback;
}

int json_int(const Json& value, std::string_view key, int fallback) {
    const Json* member = value.find(key);
    if (!member || member->kind != Json::Kind::Number || !std::isfinite(member->number_value)) return fallback;
    const double number = member->number_value;
    // Exactly the doubles whose truncation fits an int; everything else maps to INT_MIN,
    // the value x86 conversion yields, so every compiler gives the same answer.
    if (number > -2147483649.0 && number < 2147483648.0) return static_cast<int>(number);
    return INT_MIN;
}

bool json_bool(const Json& value, std::string_view key, bool fallback) {
    const Json* member = value.find(key);
    if (member && member->kind == Json::Kind::Bool) return member->bool_value;
    return fallback;
}

}  // namespace kiv
