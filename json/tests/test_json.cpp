/*
 * Feeds tables of texts and hand-built values through the JSON reader, writer and accessors, and
 * compares the results byte for byte. The usual path is text to Json::parse to dump, then a
 * comparison with an expected spelling; refused texts are compared by exception message instead.
 * Small helpers build deep nesting, render raw bytes printable and compare trees, so that a table
 * row holds just input and outcome. The round-trip tests set the writer's own claim against an
 * actual second reading. A Windows build also replaces the global allocation functions to count
 * allocations during one parse.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv {
namespace {

using namespace std::string_literals;

// Bytes outside printable ASCII shown as \xNN, so a failing case names its input readably.
std::string shown(const std::string& bytes) {
    std::string out;
    // Taking the bytes as unsigned matters: with a signed char, 0xFF would be negative, fail the
    // range test for the wrong reason and print sign-extended as \xFFFFFFFF.
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            // Four characters and the terminator are needed, since an unsigned byte never takes
            // more than two hex digits.
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\x%02X", byte);
            out += buffer;
        }
    }
    return out;
}

// The message of the parse failure, or a marker when the text was accepted.
std::string parse_error(const std::string& text) {
    try {
        Json::parse(text);
    } catch (const std::runtime_error& error) {
        // Only std::runtime_error counts as a parse failure. Another exception type passes through
        // and fails the calling test.
        return error.what();
    }
    // The marker differs from the reader's messages, so a text accepted by mistake shows up as a
    // plain mismatch in the table tests.
    return "<accepted>";
}

// A count of zero gives an empty string.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Depth 2 gives [[]]: the innermost array is empty, so the bracket pairs are exactly the nesting
// the reader counts.
std::string nested_arrays(std::size_t depth) { return repeated("[", depth) + repeated("]", depth); }

// Depth 2 gives {"k":{"k":1}}. The innermost value is a number, which adds no level of its own.
std::string nested_objects(std::size_t depth) { return repeated(R"({"k":)", depth) + "1" + repeated("}", depth); }

// DBL_MAX in fixed notation, with the fraction trimmed. It is the longest run of digits the writer
// can produce, so it also exercises the size of its number buffer.
const std::string kDblMaxDigits =
    "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045895"
    "35143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423045832"
    "36903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";

// Both fields are std::string rather than char pointers, so that a case can hold a zero byte, as
// "1\0"s does, without being cut short there.
struct TextCase {
    std::string input;
    std::string expected;
};

TEST(JsonParse, AcceptedTextsAreWrittenBackCompactly) {
    const std::vector<TextCase> cases = {
        // white space, including vertical tab and form feed
        {" {} ", "{}"},
        {"\v\f[\v1\f,\r\n\t2 ]\f", "[1,2]"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"{ \"a\" : [ ] , \"b\" : { } }", R"({"a":[],"b":{}})"},
        // literals
        {"[true,false,null]", "[true,false,null]"},
        // object keys: sorted by unsigned bytes, last duplicate wins
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"\u00e9":1,"z":2,"":3,"ab":4,"a":5})", "{\"\":3,\"a\":5,\"ab\":4,\"z\":2,\"\xC3\xA9\":1}"},
        {R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})"},
        // numbers
        {"0", "0"},
        {"-0", "-0"},
        {"-0.0", "-0"},
        {"1.5", "1.5"},
        {"-2.25", "-2.25"},
        {"0.1", "0.1"},
        {"1E2", "100"},
        {"1e+2", "100"},
        {"25e-1", "2.5"},
        {"1e20", "100000000000000000000"},
        {"123.4567891", "123.456789"},
        {"0.0000001", "0"},
        {"-1e-7", "-0"},
        {"1e-400", "0"},
        {"4.9e-324", "0"},
        {"9007199254740993", "9007199254740992"},
        {"1.7976931348623157e308", kDblMaxDigits},
        {"-1.7976931348623157e308", "-" + kDblMaxDigits},
        // strings and escapes
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\udbff\udfff")", "\"\xF4\x8F\xBF\xBF\""},
        {R"("\ude00")", "\"\xED\xB8\x80\""},
        {R"("\u00e9")", "\"\xC3\xA9\""},
        {R"("\u0041\u07ff\u0800\uffff")", "\"A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\""},
        {R"("\u0000")", R"("\u0000")"},
        {R"("a\tb")", R"("a\tb")"},
        {R"("\/")", R"("/")"},
        {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
        {R"("\u001F\u000b\u007f")", "\"\\u001f\\u000b\x7F\""},
        {"\"\x7F\xFF\xC3\xA9\"", "\"\x7F\xFF\xC3\xA9\""},
        // nesting
        {R"([{"x":[1,{"y":null}]},"s",[[]],{}])", R"([{"x":[1,{"y":null}]},"s",[[]],{}])"},
    };
    for (const TextCase& c : cases) {
        std::string written;
        try {
            written = Json::parse(c.input).dump();
        } catch (const std::runtime_error& error) {
            // The exception is caught per row, so one refused input is reported with its text and
            // the remaining rows still run.
            ADD_FAILURE() << "input " << shown(c.input) << " threw " << error.what();
            continue;
        }
        EXPECT_EQ(shown(written), shown(c.expected)) << "input " << shown(c.input);
    }
}

TEST(JsonParse, EscapesDecodeToTheExactBytes) {
    const std::vector<TextCase> cases = {
        {R"("\u0000")", "\0"s},          {R"("a\u0000b")", "a\0b"s},  {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ude00")", "\xED\xB8\x80"}, {R"("\u00e9")", "\xC3\xA9"}, {R"("\b\f\n\r\t\/\\\"")", "\b\f\n\r\t/\\\""},
    };
    for (const TextCase& c : cases) {
        const Json value = Json::parse(c.input);
        // The assertion ends the test at once, since string_value of a value that is no string
        // would say nothing about decoding.
        ASSERT_TRUE(value.is_string()) << "input " << c.input;
        EXPECT_EQ(shown(value.string_value), shown(c.expected)) << "input " << c.input;
    }
}

// The message depends on where the reader stops, so similar mistakes differ. In 01 the 0 is
// already a whole number: at top level the 1 is trailing input, inside an array it is a missing
// comma. In [1,] the closing bracket is taken as the start of a value and falls to the number
// branch, as True does. Reordering checks in the reader changes these messages.
TEST(JsonParse, RejectedTextsGiveTheirMessage) {
    const std::vector<TextCase> cases = {
        // whole text
        {"", "unexpected end of JSON"},
        {"   ", "unexpected end of JSON"},
        {"1 2", "trailing JSON input"},
        {"01", "trailing JSON input"},
        {"\"a\"\"b\"", "trailing JSON input"},
        {"1\0"s, "trailing JSON input"},
        {"trueX", "trailing JSON input"},
        // literals
        {"tru", "invalid JSON literal"},
        {"nulL", "invalid JSON literal"},
        {"fals", "invalid JSON literal"},
        {"[t]", "invalid JSON literal"},
        {"True", "invalid JSON number"},
        // numbers
        {"-", "invalid JSON number"},
        {"+1", "invalid JSON number"},
        {".5", "invalid JSON number"},
        {"-a", "invalid JSON number"},
        {"]", "invalid JSON number"},
        {"1e400", "invalid JSON number"},
        {"-1e400", "invalid JSON number"},
        {"1.", "invalid JSON fraction"},
        {"1.e5", "invalid JSON fraction"},
        {"-0.x", "invalid JSON fraction"},
        {"1e", "invalid JSON exponent"},
        {"1e+", "invalid JSON exponent"},
        {"1E-x", "invalid JSON exponent"},
        // arrays
        {"[", "unexpected end of JSON"},
        {"[1", "unexpected end of JSON"},
        {"[1,", "unexpected end of JSON"},
        {"[1,]", "invalid JSON number"},
        {"[1 2]", "invalid JSON array"},
        {"[1}", "invalid JSON array"},
        {"[01]", "invalid JSON array"},
        {"[trueX]", "invalid JSON array"},
        // objects
        {"{", "invalid JSON object key"},
        {"{ ", "invalid JSON object key"},
        {R"({"a":1,})", "invalid JSON object key"},
        {"{1:2}", "invalid JSON object key"},
        {R"({"a" 1})", "invalid JSON syntax"},
        {R"({"a")", "unexpected end of JSON"},
        {R"({"a":)", "unexpected end of JSON"},
        {R"({"a":1)", "unexpected end of JSON"},
        {R"({"a":1 "b":2})", "invalid JSON object"},
        {R"({"a":1])", "invalid JSON object"},
        {R"({"a":01})", "invalid JSON object"},
        // strings
        {"\"", "unterminated JSON string"},
        {"\"abc", "unterminated JSON string"},
        {R"("\u1234)", "unterminated JSON string"},
        {"\"a\tb\"", "control character in JSON string"},
        {"\"\x01\"", "control character in JSON string"},
        {"\"\x1F\"", "control character in JSON string"},
        {"\"a\0b\""s, "control character in JSON string"},
        {R"("\)", "unexpected end of JSON"},
        {R"("\x")", "invalid JSON escape"},
        {R"("\U0041")", "invalid JSON escape"},
        {R"("\u12)", "unexpected end of JSON"},
        {R"("\u12G4")", "invalid JSON unicode escape"},
        {R"("\u 123")", "invalid JSON unicode escape"},
        // surrogates: after a high half the next bytes are taken one at a time
        {R"("\ud83d")", "unpaired JSON surrogate"},
        {R"("\ud83dx")", "unpaired JSON surrogate"},
        {R"("\ud83d\n")", "unpaired JSON surrogate"},
        {R"("\ud83d)", "unexpected end of JSON"},
        {R"("\ud83d\)", "unexpected end of JSON"},
        {R"("\ud83d\u00)", "unexpected end of JSON"},
        {R"("\ud83d\u00G0")", "invalid JSON unicode escape"},
        {R"("\ud83d\u0041")", "invalid JSON surrogate"},
        {R"("\ud83d\ud83d")", "invalid JSON surrogate"},
        {R"("\udbff\ue000")", "invalid JSON surrogate"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(parse_error(c.input), c.expected) << "input " << shown(c.input);
    }
}

TEST(JsonParse, RepeatedKeysLastWinsUnlessRejected) {
    struct Case {
        std::string input;
        std::string last_wins;  // the text written back with the default rule
        bool rejected;          // with DuplicateKeys::reject
    };
    const std::vector<Case> cases = {
        {R"({"ok":false,"ok":true})", R"({"ok":true})", true},
        {R"({"a":{"ok":1},"ok":2})", R"({"a":{"ok":1},"ok":2})", false},
        {R"({"a":{"x":1,"x":2}})", R"({"a":{"x":2}})", true},
        {R"([{"x":1},{"x":2}])", R"([{"x":1},{"x":2}])", false},
        {R"({"\u006fk":1,"ok":2})", R"({"ok":2})", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kiv::Json::parse(c.input).dump(), c.last_wins) << c.input;
        // Stays empty when the text is accepted, which is what a row with rejected = false
        // expects.
        std::string error;
        try {
            kiv::Json::parse(c.input, kiv::Json::DuplicateKeys::reject);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.rejected ? "duplicate JSON object key" : "") << c.input;
    }
}

#if defined(_WIN32)
// Counts the allocations of this program (the sanitizer build keeps its own allocator, so
// only the Windows build counts).
}  // namespace
// Sits outside the unnamed namespace, and kiv is closed after it, because replacements of operator
// new and delete must be at global scope. The constant initializer sets it before any dynamic
// initialization allocates, and it is atomic because allocations may come from several threads.
std::atomic<long> g_allocations{0};
}  // namespace kiv
// Replaces the allocation function for the whole program, not just for this test. The default
// array form calls it as well and is therefore counted.
void* operator new(std::size_t size) {
    ++kiv::g_allocations;
    // malloc(0) may return null, which operator new must not do, so a request for zero bytes asks
    // for one.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The memory came from malloc, so both forms of delete have to hand it to free. Replacing new
// alone would mix two allocators.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
namespace kiv {
namespace {

// A secret with escapes (a bot token or key written by hand) is decoded into one buffer:
// a string grown step by step would leave earlier copies in freed memory, unwiped.
TEST(JsonParse, AStringWithEscapesIsDecodedIntoOneBuffer) {
    std::string text = "\"";
    for (int i = 0; i < 200; ++i) text += "ab\\n\\u0041\\\"";
    text += "\"";
    // Read after the text is built and again straight after the parse, so that neither the growth
    // of the input nor the expectations are counted.
    const long before = g_allocations.load();
    const kiv::Json value = kiv::Json::parse(text);
    const long used = g_allocations.load() - before;
    EXPECT_EQ(value.string_value.size(), 200u * 5u);
    // The first run, ab, fits the string's inline buffer. At the first backslash the reader
    // reserves 2 + 2398 bytes, the upper bound for the rest, and nothing after that needs to grow.
    EXPECT_EQ(used, 1) << "allocations while decoding one string";
}
#endif

// The reader refuses to enter a container once 256 are open, so depth 256 passes and 257 fails.
// Arrays and objects share one counter.
TEST(JsonParse, NestingIsBoundedByMaxDepth) {
    const std::size_t max = Json::kMaxDepth;
    const std::vector<std::string> accepted = {
        nested_arrays(max),
        nested_objects(max),
        // siblings at the deepest level: depth is released when a container closes
        "[" + nested_arrays(max - 1) + "," + nested_arrays(max - 1) + "," + nested_objects(max - 1) + "]",
    };
    for (const std::string& text : accepted) {
        std::string written;
        // A throw is reported without leaving the loop; written then stays empty and the
        // comparison below fails too.
        EXPECT_NO_THROW(written = Json::parse(text).dump()) << "length " << text.size();
        EXPECT_EQ(written, text);
    }
    // The third text is 256 objects inside one array, 257 levels in total. The last two are never
    // closed, yet the depth message wins because the limit is hit long before the text ends.
    const std::vector<std::string> refused = {
        nested_arrays(max + 1), nested_objects(max + 1),    "[" + nested_objects(max) + "]",
        repeated("[", 65535),   repeated(R"({"":)", 20000),
    };
    for (const std::string& text : refused) {
        EXPECT_EQ(parse_error(text), "JSON nesting too deep") << "length " << text.size();
    }
}

TEST(JsonParse, NestedDocumentRoundTrips) {
    const std::string text =
        " { \"users\" : [ { \"name\" : \"\\u0418\\u0432\\u0430\\u043d\", \"chat\" : -100200300400 ,"
        " \"totp\" : true } , { \"name\" : \"a\\\"b\\\\c\\u0001\", \"weights\" : [ 0.5 , 1e3 , -0 ] } ] ,"
        "\n\t\"enabled\" : false , \"version\" : 2 , \"empty\" : { } , \"none\" : null } ";
    const std::string expected =
        "{\"empty\":{},\"enabled\":false,\"none\":null,\"users\":[{\"chat\":-100200300400,"
        "\"name\":\"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\",\"totp\":true},{\"name\":\"a\\\"b\\\\c\\u0001\","
        "\"weights\":[0.5,1000,-0]}],\"version\":2}";
    const std::string written = Json::parse(text).dump();
    EXPECT_EQ(written, expected);
    // A second pass must change nothing: the writer's own output is already in its final form.
    EXPECT_EQ(Json::parse(written).dump(), written);
}

struct NumberCase {
    double value;
    std::string expected;
};

// Values go straight into Json, without the reader, so that rounding is the writer's alone. With
// six decimals 0.0000006 rounds up to 0.000001, while 0.0000001 becomes 0.
TEST(JsonWrite, NumbersUseFixedNotationWithoutTrailingZeros) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<NumberCase> cases = {
        {6.0, "6"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {100.0, "100"},
        {1000000.0, "1000000"},
        {10.5, "10.5"},
        {123.4567891, "123.456789"},
        {0.0000006, "0.000001"},
        {0.0000001, "0"},
        {-0.0000001, "-0"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {2147483648.0, "2147483648"},
        {-9007199254740992.0, "-9007199254740992"},
        {DBL_MAX, kDblMaxDigits},
        {-DBL_MAX, "-" + kDblMaxDigits},
        // values only code can make: written so that a reader still accepts the text
        {inf, "null"},
        {-inf, "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(Json(c.value).dump(), c.expected) << "value " << c.value;
    }
}

// Whole numbers of up to 15 digits are read and written without strtod and "%f"; these are
// what strtod reads and what "%f" (its zeros trimmed) writes, checked on the edges of that
// shortcut and on both sides of it.
TEST(JsonNumbers, WholeNumbersAgreeWithStrtodAndPrintf) {
    // 999999999999999 has 15 digits and takes the digit loop; 1000000000000000 has 16 and goes to
    // strtod. 5.0, 1e3 and 15E0 are whole in value, but a point or an exponent also sends them to
    // strtod.
    const std::vector<std::string> texts = {
        "0",
        "-0",
        "1",
        "-1",
        "7",
        "10",
        "-10",
        "4294967296",
        "2147483648",
        "-2147483649",
        "99999999999999",
        "100000000000000",
        "999999999999999",
        "-999999999999999",
        "1000000000000000",
        "-1000000000000000",
        "9007199254740993",
        "18446744073709551616",
        "123456789012345678901234567890",
        "0.0",
        "-0.0",
        "5.0",
        "1e3",
        "15E0",
        "-2e1",
    };
    for (const std::string& text : texts) {
        const Json parsed = Json::parse(text);
        ASSERT_TRUE(parsed.is_number()) << text;
        const double expected = std::strtod(text.c_str(), nullptr);
        EXPECT_EQ(parsed.number_value, expected) << text;
        // -0 == 0 holds for doubles, so a lost sign would pass the comparison above. The digit
        // loop has to apply the sign after converting to double, as an integer has no negative
        // zero.
        EXPECT_EQ(std::signbit(parsed.number_value), std::signbit(expected)) << text;
    }

    // The writer's shortcut needs a whole value strictly below 1e15. 999999999999999.0 takes it,
    // while 999999999999999.5 and 1e15 go through "%f".
    const double values[] = {
        0.0,
        -0.0,
        1.0,
        -1.0,
        9.0,
        10.0,
        -10.0,
        4294967296.0,
        99999999999999.0,
        999999999999999.0,
        -999999999999999.0,
        999999999999999.5,
        1e15,
        -1e15,
        1e15 + 2,
        9007199254740992.0,
        1e21,
        0.5,
        -0.5,
        1e-7,
    };
    for (const double value : values) {
        char buffer[400];
        std::snprintf(buffer, sizeof(buffer), "%f", value);
        // "%f" prints a point and six decimals for finite values, so trimming zeros stops at the
        // point at the latest: 10.000000 becomes 10. and then 10, never 1.
        std::string expected = buffer;
        while (expected.back() == '0') expected.pop_back();
        if (expected.back() == '.') expected.pop_back();
        EXPECT_EQ(Json(value).dump(), expected) << buffer;
    }
}

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndControlBytes) {
    const std::vector<TextCase> cases = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x07\x0B\x0E\x1F", R"("\u0001\u0007\u000b\u000e\u001f")"},
        {"\0"s, R"("\u0000")"},
        {"a\0b"s, R"("a\u0000b")"},
        {"\x7F\x80\xFF", "\"\x7F\x80\xFF\""},
        {"\xD0\x98\xD0\xB2", "\"\xD0\x98\xD0\xB2\""},
    };
    for (const TextCase& c : cases) {
        std::string written;
        // Checked both directly and through dump, since other code may call the static function
        // without building a Json.
        Json::append_escaped(written, c.input);
        EXPECT_EQ(shown(written), shown(c.expected)) << "input " << shown(c.input);
        EXPECT_EQ(shown(Json(c.input).dump()), shown(c.expected)) << "input " << shown(c.input);
    }
    // Member names need the same escaping as string values; a raw quote in a key would end it
    // early.
    Json keyed = Json::object();
    keyed["a\"\n"] = Json(1);
    EXPECT_EQ(keyed.dump(), R"({"a\"\n":1})");
}

// Callers may collect several pieces in one buffer, so what is already in it must stay.
TEST(JsonWrite, OutputIsAppendedNotReplaced) {
    std::string out = "x=";
    Json::parse("[1]").dump_into(out);
    Json::append_escaped(out, "y");
    EXPECT_EQ(out, R"(x=[1]"y")");
}

TEST(JsonWrite, ValuesBuiltInCode) {
    Json built = Json::object();
    // The first access inserts list as null, and push_back turns that null into an array. Later
    // accesses find the same member and append to it.
    built["list"].push_back(Json(1));
    built["list"].push_back(Json("two"));
    built["list"].push_back(Json::object());
    built["flag"] = Json(false);
    built["count"] = Json(42LL);
    built["nothing"] = Json(nullptr);
    Json unknown;
    // Kind has int as its fixed underlying type, so it can hold 9 although no enumerator has that
    // value. The writer's switch matches no case and appends nothing.
    unknown.kind = static_cast<Json::Kind>(9);

    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), "null"},
        {Json(true), "true"},
        {Json(-7), "-7"},
        {Json(std::string("s")), R"("s")"},
        {Json(std::string_view("v")), R"("v")"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {built, R"({"count":42,"flag":false,"list":[1,"two",{}],"nothing":null})"},
        {unknown, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.first.dump(), c.second);
    }
}

// Equal trees, numbers compared with ==.
bool same_tree(const Json& a, const Json& b) {
    // Past this check, only the field that belongs to the kind is compared; the other fields carry
    // no meaning for it.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Json::Kind::Bool:
            return a.bool_value == b.bool_value;
        case Json::Kind::Number:
            // With ==, -0 equals 0, and NaN differs even from itself.
            return a.number_value == b.number_value;
        case Json::Kind::String:
            return a.string_value == b.string_value;
        case Json::Kind::Array:
            // The form with both end iterators also compares lengths, so [1] and [1,2] differ
            // instead of being read past the shorter end.
            return std::equal(a.array_value.begin(), a.array_value.end(), b.array_value.begin(), b.array_value.end(),
                              same_tree);
        case Json::Kind::Object:
            // Both maps are sorted by key, so equal objects list their members in the same order
            // and one walk in step is enough.
            return std::equal(
                a.object_value.begin(), a.object_value.end(), b.object_value.begin(), b.object_value.end(),
                [](const auto& x, const auto& y) { return x.first == y.first && same_tree(x.second, y.second); });
        default:
            // Two nulls are equal by kind alone.
            return true;
    }
}

// What actually happens when the value is written and read again.
bool reads_back_equal(const Json& value) {
    // Text the reader refuses, such as the empty output of a kind without a spelling or nesting
    // beyond the limit, counts as not surviving.
    try {
        return same_tree(Json::parse(value.dump()), value);
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Depth 0 returns the value itself; depth 2 turns 1 into [[1]].
Json nested_in_arrays(Json value, std::size_t depth) {
    for (std::size_t i = 0; i < depth; ++i) {
        Json outer = Json::array();
        // Moved in and moved back out on each round. Copying would duplicate the whole tree built
        // so far at every level.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

TEST(JsonWrite, RoundTripCheckAgreesWithWritingAndReading) {
    const double inf = std::numeric_limits<double>::infinity();
    Json unknown;
    unknown.kind = static_cast<Json::Kind>(9);
    Json object_of_unknown = Json::object();
    object_of_unknown["x"] = unknown;
    const std::size_t max = Json::kMaxDepth;
    // Built by hand because the reader would refuse its text: 256 parsed objects under one more
    // make 257 levels.
    Json objects_deeper = Json::object();
    objects_deeper["k"] = Json::parse(nested_objects(max));
    struct Case {
        const char* name;
        Json value;
        bool survives;
    };
    // A number survives only if six decimals hold it exactly. 0.1234567 is written as 0.123457 and
    // reads back as another double, whereas 1e300 is written with its full digits and returns
    // unchanged.
    const std::vector<Case> cases = {
        {"null", Json(), true},
        {"bool", Json(false), true},
        {"whole", Json(123456789012345LL), true},
        {"negative zero", Json(-0.0), true},
        {"a fraction the writer keeps", Json(2.5), true},
        {"the largest double", Json(DBL_MAX), true},
        {"a fraction the writer rounds", Json(0.1234567), false},
        {"below the writer's last decimal", Json(1e-7), false},
        {"a whole number past 2^53 the writer keeps", Json(1e300), true},
        {"infinity", Json(inf), false},
        {"not a number", Json(std::numeric_limits<double>::quiet_NaN()), false},
        {"bytes that need escapes and are not UTF-8", Json("\"\\\n\x01\xff\xc3"s), true},
        {"a document", Json::parse(R"({"a":[1,{"b":"c"}],"d":{"e":null,"f":-2.25}})"), true},
        {"a rounded number deep inside", Json::parse(R"({"a":[1,{"b":0.00000049}]})"), false},
        {"the deepest nesting the reader takes", nested_in_arrays(Json(1), max), true},
        {"one level deeper", nested_in_arrays(Json(1), max + 1), false},
        {"objects as deep as the reader takes", Json::parse(nested_objects(max)), true},
        {"objects one level deeper", objects_deeper, false},
        {"a kind without a spelling", unknown, false},
        {"such a kind inside an object", object_of_unknown, false},
    };
    for (const Case& c : cases) {
        // The existing x shows that the text is appended, and that the number check reads back
        // only the number's own part of the buffer.
        std::string written = "x";
        EXPECT_EQ(c.value.dump_checked_into(written), c.survives) << c.name;
        // The checked writer must give the same bytes as dump even when it answers false: it notes
        // the loss and goes on writing.
        EXPECT_EQ(written, "x" + c.value.dump()) << c.name;
        // Compares the expected answer with a real write and read, so the table cannot drift away
        // from what the reader does.
        EXPECT_EQ(reads_back_equal(c.value), c.survives) << c.name;
    }
}

TEST(JsonModel, IndexingANonObjectMakesAnEmptyObjectFirst) {
    const std::vector<Json> starts = {Json(), Json(true), Json(6.5), Json("abc"), Json::parse("[1,2]")};
    // Taken by copy, because indexing changes the value and the list elements are const.
    for (Json value : starts) {
        const std::string before = value.dump();
        Json& member = value["k"];
        EXPECT_TRUE(member.is_null()) << "from " << before;
        EXPECT_TRUE(value.is_object()) << "from " << before;
        EXPECT_EQ(value.dump(), R"({"k":null})") << "from " << before;
        // The old content must be gone, not just hidden behind a new kind, so a former string or
        // array leaves nothing behind.
        EXPECT_TRUE(value.string_value.empty()) << "from " << before;
        EXPECT_TRUE(value.array_value.empty()) << "from " << before;
    }

    // A value that is already an object keeps its other members, and an existing key is
    // overwritten in place.
    Json object = Json::parse(R"({"k":5,"m":1})");
    object["k"] = Json(6);
    EXPECT_EQ(object.dump(), R"({"k":6,"m":1})");
}

TEST(JsonModel, ReadOnlyViewsNeverChangeTheValue) {
    const Json number(3);
    EXPECT_TRUE(number.array_or_empty().empty());
    EXPECT_TRUE(number.object_or_empty().empty());
    // Equal addresses show that both calls return the one static empty array. It outlives the
    // temporary Json, so taking its address is valid here.
    EXPECT_EQ(&number.array_or_empty(), &Json("s").array_or_empty());
    EXPECT_EQ(&number.object_or_empty(), &Json::array().object_or_empty());
    EXPECT_EQ(number.find("k"), nullptr);

    const Json document = Json::parse(R"({"list":[1,2],"obj":{"a":1}})");
    EXPECT_EQ(document.find("list")->array_or_empty().size(), 2u);
    EXPECT_EQ(document.find("obj")->object_or_empty().size(), 1u);
    EXPECT_EQ(document.find("missing"), nullptr);
    EXPECT_TRUE(document.find("list")->object_or_empty().empty());
    // Unlike operator[], find adds no member for a missing key, so the document is still written
    // the same.
    EXPECT_EQ(document.dump(), R"({"list":[1,2],"obj":{"a":1}})");
}

const char kAccessorDocument[] = R"({
    "text6": "6", "n": 6.9, "neg": -6.9, "big": 1e12, "negbig": -1e12,
    "max": 2147483647.9, "min": -2147483648.9, "over": 2147483648, "under": -2147483649,
    "t": true, "f": false, "one": 1, "nul": null, "str": "text", "arr": [1], "obj": {"n": 5}
})";

struct IntCase {
    const char* key;
    int fallback;
    int expected;
};

// Values strictly between -2147483649 and 2147483648 are truncated: 2147483647.9 gives INT_MAX and
// -2147483648.9 gives INT_MIN. Beyond that, a finite number gives INT_MIN on either side, so 1e12
// does too. Other kinds and non-finite numbers give the fallback.
TEST(JsonAccessors, IntTruncatesTowardZeroAndNeverConverts) {
    Json document = Json::parse(kAccessorDocument);
    // No JSON text can hold infinity or NaN, so these two members are added in code.
    document["inf"] = Json(std::numeric_limits<double>::infinity());
    document["nan"] = Json(std::numeric_limits<double>::quiet_NaN());
    const std::size_t members = document.object_value.size();
    const std::vector<IntCase> cases = {
        {"n", 4, 6},         {"neg", 4, -6},         {"one", 4, 1},        {"max", 4, INT_MAX},   {"min", 4, INT_MIN},
        {"big", 4, INT_MIN}, {"negbig", 4, INT_MIN}, {"over", 4, INT_MIN}, {"under", 4, INT_MIN}, {"text6", 4, 4},
        {"t", 4, 4},         {"nul", 4, 4},          {"arr", 4, 4},        {"obj", 4, 4},         {"inf", 4, 4},
        {"nan", -1, -1},     {"missing", 9, 9},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(json_int(document, c.key, c.fallback), c.expected) << "key " << c.key;
    }
    // Looking up missing must not have inserted it as a null member.
    EXPECT_EQ(document.object_value.size(), members);
    EXPECT_EQ(json_int(Json(6.0), "n", 4), 4);
    // An array position is not a key: "0" does not reach the first element.
    EXPECT_EQ(json_int(Json::parse("[6]"), "0", 4), 4);
}

TEST(JsonAccessors, BoolAndStringNeverConvert) {
    const Json document = Json::parse(kAccessorDocument);
    struct BoolCase {
        const char* key;
        bool fallback;
        bool expected;
    };
    // The number 1 is asked for with both fallbacks and follows each of them, which shows that it
    // is not converted to true.
    const std::vector<BoolCase> bools = {
        {"t", false, true},  {"f", true, false},    {"one", false, false},   {"one", true, true},
        {"nul", true, true}, {"str", false, false}, {"missing", true, true},
    };
    for (const BoolCase& c : bools) {
        EXPECT_EQ(json_bool(document, c.key, c.fallback), c.expected) << "key " << c.key;
    }
    // The value is itself a bool, but only members of an object are looked up, so the fallback is
    // returned.
    EXPECT_TRUE(json_bool(Json(false), "t", true));

    struct StringCase {
        const char* key;
        const char* expected;
    };
    const std::vector<StringCase> strings = {
        {"str", "text"},   {"text6", "6"},      {"nul", "fallback"},
        {"n", "fallback"}, {"obj", "fallback"}, {"missing", "fallback"},
    };
    for (const StringCase& c : strings) {
        EXPECT_EQ(json_string(document, c.key, "fallback"), c.expected) << "key " << c.key;
    }
    // Likewise for a bare string: its text is not mistaken for a member called str.
    EXPECT_EQ(json_string(Json("str"), "str", "fallback"), "fallback");
    EXPECT_EQ(document.dump(), Json::parse(kAccessorDocument).dump());
}

}  // namespace
}  // namespace kiv
