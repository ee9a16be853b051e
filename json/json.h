// kiv::Json: the one JSON value type of KivRdp. Strict reader, compact writer.
// Text is UTF-8 bytes throughout; strings hold the bytes the input held.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class Json {
public:
    enum class Kind : int { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json, std::less<>>;

    // Deepest nesting of arrays and objects the parser accepts. A pipe request of
    // 65535 bytes of '[' must fail with an error, never exhaust a client thread's stack.
    static constexpr std::size_t kMaxDepth = 256;

    Kind kind = Kind::Null;
    bool bool_value = false;
    double number_value = 0.0;
    std::string string_value;
    Array array_value;
    Object object_value;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool value) : kind(Kind::Bool), bool_value(value) {}
    Json(double value) : kind(Kind::Number), number_value(value) {}
    Json(int value) : kind(Kind::Number), number_value(value) {}
    Json(long long value) : kind(Kind::Number), number_value(static_cast<double>(value)) {}
    Json(const char* value) : kind(Kind::String), string_value(value) {}
    Json(std::string value) : kind(Kind::String), string_value(std::move(value)) {}
    Json(std::string_view value) : kind(Kind::String), string_value(value) {}

    static Json array() {
        Json j;
        j.kind = Kind::Array;
        return j;
    }
    static Json object() {
        Json j;
        j.kind = Kind::Object;
        return j;
    }

    bool is_null() const { return kind == Kind::Null; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    // What a key repeated within one object means. A peer's answer that names its verdict
    // twice is not an answer: readers of such answers reject it.
    enum class DuplicateKeys { last_wins, reject };

    // Throws std::runtime_error with one of the fixed parse messages ("duplicate JSON object
    // key" only with DuplicateKeys::reject).
    static Json parse(const std::string& text, DuplicateKeys keys = DuplicateKeys::last_wins);

    void dump_into(std::string& out) const;
    // dump_into, telling at once whether parsing the text gives back a value equal to this
    // one (numbers compared with ==): every number finite and kept by the writer's fixed
    // notation, and the nesting within kMaxDepth. Strings always survive, whatever their bytes.
    bool dump_checked_into(std::string& out) const;
    std::string dump() const {
        std::string out;
        dump_into(out);
        return out;
    }
    static void append_escaped(std::string& out, std::string_view value);

    // Turns a non-object into an empty object first; inserts a missing member as null.
    Json& operator[](const std::string& key);

    // Appends to an array (a non-array becomes an empty array first).
    void push_back(Json value);

    const Array& array_or_empty() const;
    const Object& object_or_empty() const;

    // Member lookup without inserting: null when absent or not an object.
    const Json* find(std::string_view key) const;

private:
    struct Parser;
};

std::string json_string(const Json& value, std::string_view key, std::string fallback);
// The member's text in place when it is a string; empty otherwise.
std::string_view json_string_view(const Json& value, std::string_view key);
int json_int(const Json& value, std::string_view key, int fallback);
bool json_bool(const Json& value, std::string_view key, bool fallback);

}  // namespace kiv
