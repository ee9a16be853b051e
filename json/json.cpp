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

// Integers of up to this many decimal digits are exact in a double. Such whole numbers
// (ids, most numbers of a document) are read and written without strtod and "%f".
constexpr std::size_t kExactDigits = 15;
constexpr double kExactLimit = 1e15;

void append_number(std::string& out, double value) {
    // "%f" has no spelling for infinity or NaN that a JSON reader accepts; such a value can
    // only come from code, never from a parsed text, so it is written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Its "%f" spelling, once the zeros are trimmed, is its decimal digits.
    if (std::fabs(value) < kExactLimit && value == std::trunc(value)) {
        char digits[24];
        char* end = digits + sizeof(digits);
        char* begin = end;
        unsigned long long whole = static_cast<unsigned long long>(std::fabs(value));
        do {
            *--begin = static_cast<char>('0' + whole % 10);
            whole /= 10;
        } while (whole != 0);
        // "%f" keeps the sign of negative zero.
        if (std::signbit(value)) *--begin = '-';
        out.append(begin, static_cast<std::size_t>(end - begin));
        return;
    }
    // Fixed notation of the largest finite double needs 309 digits, a sign, the point,
    // six decimals and the terminator.
    char buffer[328];
    int length = std::snprintf(buffer, sizeof(buffer), "%f", value);
    if (length <= 0) return;
    std::size_t end =
        static_cast<std::size_t>(length) < sizeof(buffer) ? static_cast<std::size_t>(length) : sizeof(buffer) - 1;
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
    const DuplicateKeys keys;
    std::size_t position = 0;
    std::size_t depth = 0;

    Parser(const std::string& input, DuplicateKeys duplicate_keys) : text(input), keys(duplicate_keys) {}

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

    // Values are parsed into the place they end up in (a null value: a new array element or
    // member), so that a large document is not moved node by node on its way up.
    void parse_value(Json& out) {
        skip_space();
        if (at_end()) fail("unexpected end of JSON");
        switch (peek()) {
            case '"':
                out.kind = Kind::String;
                parse_string(out.string_value);
                return;
            case '[':
                parse_array(out);
                return;
            case '{':
                parse_object(out);
                return;
            case 't':
                consume_literal("true");
                out = Json(true);
                return;
            case 'f':
                consume_literal("false");
                out = Json(false);
                return;
            case 'n':
                consume_literal("null");
                return;
            default:
                out = Json(parse_number());
                return;
        }
    }

    void parse_array(Json& out) {
        expect('[');
        enter();
        out.kind = Kind::Array;
        skip_space();
        if (!at_end() && peek() == ']') {
            ++position;
            leave();
            return;
        }
        for (;;) {
            parse_value(out.array_value.emplace_back());
            skip_space();
            unsigned char next = take();
            if (next == ']') break;
            if (next != ',') fail("invalid JSON array");
        }
        leave();
    }

    void parse_object(Json& out) {
        expect('{');
        enter();
        out.kind = Kind::Object;
        Object& members = out.object_value;
        skip_space();
        if (!at_end() && peek() == '}') {
            ++position;
            leave();
            return;
        }
        std::string key;
        for (;;) {
            skip_space();
            if (at_end() || peek() != '"') fail("invalid JSON object key");
            key.clear();
            parse_string(key);
            skip_space();
            if (take() != ':') fail("invalid JSON syntax");
            if (keys == DuplicateKeys::reject && members.find(key) != members.end()) {
                fail("duplicate JSON object key");
            }
            // Keys mostly come in order (this writer sorts them), and then the hint makes
            // the insertion a single comparison. A repeated key: the last value wins.
            Json& value = members.insert_or_assign(members.end(), std::move(key), Json())->second;
            parse_value(value);
            skip_space();
            unsigned char next = take();
            if (next == '}') break;
            if (next != ',') fail("invalid JSON object");
        }
        leave();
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

    // Appends the string's bytes to `out`.
    // The bytes from here to the closing quote, escapes counted as written: what the decoded
    // rest of a string can take at most.
    std::size_t raw_string_rest() const {
        std::size_t end = position;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        return end - position;
    }

    void parse_string(std::string& out) {
        expect('"');
        bool reserved = false;
        while (!at_end()) {
            // Runs of plain bytes go in whole.
            const std::size_t run = position;
            while (position < text.size()) {
                const unsigned char plain = static_cast<unsigned char>(text[position]);
                if (plain < 0x20 || plain == '"' || plain == '\\') break;
                ++position;
            }
            out.append(text, run, position - run);
            if (at_end()) break;
            if (!reserved && text[position] != '"') {
                // A string with escapes grows once, to its final size: growing step by step
                // would leave copies of a secret (a key, a token) in memory given back unwiped.
                out.reserve(out.size() + raw_string_rest());
                reserved = true;
            }
            unsigned char byte = take();
            if (byte == '"') return;
            if (byte < 0x20) fail("control character in JSON string");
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
        const bool negative = !at_end() && peek() == '-';
        if (negative) ++position;
        if (at_end()) fail("invalid JSON number");
        const std::size_t integer_start = position;
        if (peek() == '0') {
            ++position;
        } else if (peek() >= '1' && peek() <= '9') {
            skip_digits();
        } else {
            fail("invalid JSON number");
        }
        const std::size_t integer_end = position;
        bool plain_integer = integer_end - integer_start <= kExactDigits;
        if (!at_end() && peek() == '.') {
            plain_integer = false;
            ++position;
            if (at_end() || !is_digit(peek())) fail("invalid JSON fraction");
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            plain_integer = false;
            ++position;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++position;
            if (at_end() || !is_digit(peek())) fail("invalid JSON exponent");
            skip_digits();
        }
        if (plain_integer) {
            // Most numbers of a document (ids); exact in a double, as strtod gives them.
            unsigned long long whole = 0;
            for (std::size_t i = integer_start; i < integer_end; ++i) {
                whole = whole * 10 + static_cast<unsigned long long>(text[i] - '0');
            }
            const double magnitude = static_cast<double>(whole);
            return negative ? -magnitude : magnitude;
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

Json Json::parse(const std::string& text, DuplicateKeys keys) {
    Parser parser(text, keys);
    Json value;
    parser.parse_value(value);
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

namespace {

// The writer, optionally also finding out whether the text reads back as the value: then
// `survives` is cleared by the first part that would not, and `depth` counts the containers
// entered so far, as the reader counts them.
void write_value(const Json& value, std::string& out, bool* survives, std::size_t depth) {
    switch (value.kind) {
        case Json::Kind::Null:
            out += "null";
            return;
        case Json::Kind::Bool:
            out += value.bool_value ? "true" : "false";
            return;
        case Json::Kind::Number: {
            const std::size_t start = out.size();
            append_number(out, value.number_value);
            if (survives != nullptr && *survives) {
                *survives = std::isfinite(value.number_value) &&
                            Json::parse(out.substr(start)).number_value == value.number_value;
            }
            return;
        }
        case Json::Kind::String:
            Json::append_escaped(out, value.string_value);
            return;
        case Json::Kind::Array: {
            if (survives != nullptr && depth >= Json::kMaxDepth) *survives = false;
            out += '[';
            bool first = true;
            for (const Json& element : value.array_value) {
                if (!first) out += ',';
                first = false;
                write_value(element, out, survives, depth + 1);
            }
            out += ']';
            return;
        }
        case Json::Kind::Object: {
            if (survives != nullptr && depth >= Json::kMaxDepth) *survives = false;
            out += '{';
            bool first = true;
            for (const auto& member : value.object_value) {
                if (!first) out += ',';
                first = false;
                Json::append_escaped(out, member.first);
                out += ':';
                write_value(member.second, out, survives, depth + 1);
            }
            out += '}';
            return;
        }
    }
    // A kind without a spelling writes nothing, which no reader accepts.
    if (survives != nullptr) *survives = false;
}

}  // namespace

void Json::dump_into(std::string& out) const { write_value(*this, out, nullptr, 0); }

bool Json::dump_checked_into(std::string& out) const {
    bool survives = true;
    write_value(*this, out, &survives, 0);
    return survives;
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

std::string_view json_string_view(const Json& value, std::string_view key) {
    const Json* member = value.find(key);
    if (member && member->kind == Json::Kind::String) return member->string_value;
    return {};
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
