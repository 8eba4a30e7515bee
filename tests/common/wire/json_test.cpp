// The agent's own JSON: escaping of every string it writes, and the flat
// object reader every request goes through, quirks included.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/wire/json.h"

namespace morv {
namespace {

using namespace std::string_literals;

// ---- json_escape ----

struct EscapeCase {
    // Becomes the suffix of the test's name through the lambda at the end of the table, so it has
    // to be unique there and made of letters, digits and underscores only.
    const char* name;
    std::string source;
    // Bytes json_escape may use, the closing NUL included: a capacity of 7 holds "abcdef", a
    // capacity of 6 only "abcde".
    std::size_t capacity;
    std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesPiecesThatFitAndTerminates) {
    const EscapeCase& c = GetParam();
    // Four guard bytes lie behind the span handed to json_escape. They are filled with a pattern,
    // so that the loop at the end can tell a write past the capacity from an untouched byte.
    std::vector<char> buf(c.capacity + 4, '\x55');
    bool complete = false;
    std::size_t n = json_escape(std::span<char>(buf.data(), c.capacity), c.source, &complete);
    EXPECT_EQ(std::string(buf.data(), n), c.expected);
    std::vector<char> roomy(c.source.size() * 6 + 1);
    std::size_t whole = json_escape(std::span<char>(roomy.data(), roomy.size()), c.source);
    EXPECT_EQ(complete, whole == n) << "complete tells whether anything was cut";
    // Strictly less, because the NUL takes a byte of the capacity too. It is an ASSERT since n is
    // the index read next.
    ASSERT_LT(n, c.capacity);
    EXPECT_EQ(buf[n], '\0') << "NUL directly behind the last piece";
    for (std::size_t i = c.capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x55') << "wrote past the capacity";
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    ::testing::Values(
        EscapeCase{"quote", "\"", 64, "\\\""}, EscapeCase{"backslash", "\\", 64, "\\\\"},
        EscapeCase{"line_feed", "\n", 64, "\\n"}, EscapeCase{"carriage_return", "\r", 64, "\\r"},
        EscapeCase{"tab", "\t", 64, "\\t"}, EscapeCase{"byte_01", "\x01", 64, "\\u0001"},
        EscapeCase{"escape_1b_lower_hex", "\x1b", 64, "\\u001b"}, EscapeCase{"byte_1f", "\x1f", 64, "\\u001f"},
        EscapeCase{"backspace_is_not_short", "\b", 64, "\\u0008"},
        EscapeCase{"form_feed_is_not_short", "\f", 64, "\\u000c"}, EscapeCase{"space", " ", 64, " "},
        EscapeCase{"slash_untouched", "/", 64, "/"}, EscapeCase{"delete_passes", "\x7f", 64, "\x7f"},
        EscapeCase{"utf8_e_acute_passes", "\xc3\xa9", 64, "\xc3\xa9"},
        EscapeCase{"invalid_utf8_not_repaired", "\x80\xff", 64, "\x80\xff"},
        EscapeCase{"mixed", "a\"b\\c\nd", 64, "a\\\"b\\\\c\\nd"},
        EscapeCase{"ends_at_source_nul", "ab\0cd"s, 64, "ab"},
        EscapeCase{"capacity_8_quote_does_not_fit", "abcdef\"", 8, "abcdef"},
        EscapeCase{"capacity_7_exact_fit", "abcdef", 7, "abcdef"}, EscapeCase{"capacity_6_cut", "abcdef", 6, "abcde"},
        EscapeCase{"unicode_escape_never_split", "\x01", 6, ""},
        EscapeCase{"unicode_escape_just_fits", "\x01", 7, "\\u0001"},
        EscapeCase{"later_small_piece_not_considered", "ab\"c", 4, "ab"}, EscapeCase{"capacity_1", "abc", 1, ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The FixedText overload must also set the text's length. Six letters, the two bytes of the
// escaped quote and the NUL make 9, one more than the buffer, so the quote is dropped as a whole.
TEST(JsonEscapeFixedText, CutsAtTheBufferAndKnowsItsLength) {
    FixedText<8> t;
    json_escape(t, "abcdef\"");
    EXPECT_EQ(t.view(), "abcdef");
    EXPECT_EQ(t.size(), 6u);
}

// ---- parse_frame ----

struct Member {
    std::string key;
    // Selects which of the value fields below is compared. The others are ignored, and for Null
    // only key and kind count.
    FieldKind kind;
    std::string text = {};
    std::int64_t number = 0;
    std::vector<std::string> items = {};
};

struct ParseCase {
    const char* name;
    std::string json;
    // 0 when the object was accepted, -1 when it was refused. The members are compared in both
    // cases, because a refusal leaves those already read in the table.
    int rc;
    std::vector<Member> members;  // what the table holds afterwards, in order
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFrame : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFrame, ReadsTheFlatObject) {
    const ParseCase& c = GetParam();
    FrameFields f;
    EXPECT_EQ(parse_frame(c.json.data(), c.json.data() + c.json.size(), f), c.rc) << c.json;
    // An ASSERT, since the loop below indexes the table by the number of expected members and
    // would otherwise look at entries the parser never filled.
    ASSERT_EQ(f.count, static_cast<int>(c.members.size())) << c.json;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
        const Field& got = f.fields[i];
        const Member& want = c.members[i];
        SCOPED_TRACE("member " + std::to_string(i));
        EXPECT_EQ(got.key, want.key);
        EXPECT_EQ(got.kind, want.kind);
        if (want.kind == FieldKind::String) {
            EXPECT_EQ(got.text, want.text);
        }
        if (want.kind == FieldKind::Number || want.kind == FieldKind::Boolean) {
            EXPECT_EQ(got.number, want.number);
        }
        if (want.kind == FieldKind::StringArray) {
            EXPECT_EQ(got.items, want.items);
        }
    }
    // Runs for refused input as well: a failed parse still leaves its members to be freed.
    free_fields(f);
    EXPECT_EQ(f.count, 0);
}

constexpr auto S = FieldKind::String;
constexpr auto N = FieldKind::Number;
constexpr auto B = FieldKind::Boolean;
constexpr auto Z = FieldKind::Null;
constexpr auto A = FieldKind::StringArray;
constexpr std::int64_t kMax = INT64_MAX;
constexpr std::int64_t kMin = INT64_MIN;

// The braces follow the order of Member's fields, so the empty pair stands for text and lets the
// value land in number.
Member num(const std::string& key, std::int64_t v) { return {key, N, {}, v}; }
Member str(const std::string& key, const std::string& v) { return {key, S, v}; }
Member arr(const std::string& key, std::vector<std::string> v) { return {key, A, {}, 0, std::move(v)}; }

// object_of(2) gives {"k0":0,"k1":1}. Keys and values must stay in step with numbered(), which
// builds the table expected from it.
std::string object_of(int members) {
    std::string s = "{";
    for (int i = 0; i < members; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
}
// The expected members for object_of() of the same count. For an object of 33 members the table
// pairs it with numbered(32): the last one is refused, the ones before it stay.
std::vector<Member> numbered(int members) {
    std::vector<Member> v;
    for (int i = 0; i < members; ++i) v.push_back(num("k" + std::to_string(i), i));
    return v;
}
// letters(3) gives "a", "b", "c". Past 26 the characters would run beyond 'z'.
std::vector<std::string> letters(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.emplace_back(1, static_cast<char>('a' + i));
    return v;
}
// Items are put between quotes without escaping, so they must not contain quotes, backslashes or
// NULs if the array is to read back as given.
std::string array_json(const std::vector<std::string>& items) {
    std::string s = "{\"argv\":[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
    return s + "]}";
}

// A member is stored as soon as its value is complete, before the comma or brace behind it is
// looked at. That is why {"a":1 without its end returns -1 and yet leaves "a" in the table, while
// a missing colon or value leaves nothing. Reading stops at the closing brace, so bytes behind it
// don't matter, and a comma must be followed by another key.
INSTANTIATE_TEST_SUITE_P(
    Objects, ParseFrame,
    ::testing::Values(
        ParseCase{"empty_object", "{}", 0, {}}, ParseCase{"empty_object_white_space", " \t\r\n{ \n\t}", 0, {}},
        ParseCase{"length_zero_text", "", -1, {}}, ParseCase{"only_white_space", "  \n", -1, {}},
        ParseCase{"array_at_top", "[]", -1, {}}, ParseCase{"lone_brace", "{", -1, {}},
        ParseCase{"end_after_member", "{\"a\":1", -1, {num("a", 1)}},
        ParseCase{"trailing_bytes_ignored", "{\"a\":1} trailing", 0, {num("a", 1)}},
        ParseCase{"trailing_comma", "{\"a\":1,}", -1, {num("a", 1)}},
        ParseCase{"missing_colon", "{\"a\" 1}", -1, {}}, ParseCase{"bare_key", "{a:1}", -1, {}},
        ParseCase{"missing_value", "{\"a\":}", -1, {}}, ParseCase{"single_quotes", "{\"a\":'x'}", -1, {}},
        ParseCase{"nested_object_bad", "{\"env\":{\"cols\":1}}", -1, {}},
        ParseCase{"white_space_everywhere", " { \"a\" : 1 , \"b\" :\"x\" } ", 0, {num("a", 1), str("b", "x")}},
        ParseCase{"members_32_ok", object_of(32), 0, numbered(32)},
        ParseCase{"members_33_bad", object_of(33), -1, numbered(32)},
        ParseCase{"duplicates_all_kept", "{\"op\":\"list\",\"op\":\"quit\"}", 0, {str("op", "list"), str("op", "quit")}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A number is its leading integer; a tail of digits, dots, signs and exponent letters is skipped
// without being applied, so 1e3 reads as 1, not 1000. A minus needs a digit right behind it, and
// values outside int64 stick at the nearer limit. The words true and false match as prefixes:
// truex stores 1, then fails because x is neither comma nor brace. An array that fails halfway
// stays in the table with the items read until then.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseFrame,
    ::testing::Values(
        ParseCase{"fraction_cut", "{\"n\":12.9}", 0, {num("n", 12)}},
        ParseCase{"fraction_cut_2", "{\"n\":12.75}", 0, {num("n", 12)}},
        ParseCase{"exponent_skipped", "{\"n\":1e3}", 0, {num("n", 1)}},
        ParseCase{"number_tail_skipped", "{\"n\":1.2.3e+-5E9,\"m\":2}", 0, {num("n", 1), num("m", 2)}},
        ParseCase{"negative", "{\"n\":-5}", 0, {num("n", -5)}}, ParseCase{"minus_zero", "{\"n\":-0}", 0, {num("n", 0)}},
        ParseCase{"minus_alone_bad", "{\"n\":-}", -1, {}}, ParseCase{"minus_then_dot_bad", "{\"n\":-.5}", -1, {}},
        ParseCase{"plus_start_bad", "{\"n\":+1}", -1, {}},
        ParseCase{"int64_max", "{\"n\":9223372036854775807}", 0, {num("n", kMax)}},
        ParseCase{"above_int64_max_saturates", "{\"n\":9223372036854775808}", 0, {num("n", kMax)}},
        ParseCase{"far_above_saturates", "{\"n\":99999999999999999999999}", 0, {num("n", kMax)}},
        ParseCase{"int64_min", "{\"n\":-9223372036854775808}", 0, {num("n", kMin)}},
        ParseCase{"below_int64_min_saturates", "{\"n\":-9223372036854775809}", 0, {num("n", kMin)}},
        ParseCase{"true", "{\"new\":true}", 0, {{"new", B, {}, 1}}},
        ParseCase{"false", "{\"b\":false}", 0, {{"b", B, {}, 0}}}, ParseCase{"null", "{\"z\":null}", 0, {{"z", Z}}},
        ParseCase{"true_prefix_taken_then_bad", "{\"t\":truex}", -1, {{"t", B, {}, 1}}},
        ParseCase{"false_prefix_taken_then_bad", "{\"t\":falsey,\"u\":1}", -1, {{"t", B, {}, 0}}},
        ParseCase{"true_at_end_of_text", "{\"t\":true", -1, {{"t", B, {}, 1}}},
        ParseCase{"tru_bad", "{\"t\":tru}", -1, {}}, ParseCase{"uppercase_true_bad", "{\"t\":True}", -1, {}},
        ParseCase{"empty_array", "{\"argv\":[]}", 0, {arr("argv", {})}},
        ParseCase{"empty_array_white_space", "{\"argv\":[ \n ]}", 0, {arr("argv", {})}},
        ParseCase{"array", "{\"argv\":[ \"/bin/sh\" , \"-c\" ,\"x\"]}", 0, {arr("argv", {"/bin/sh", "-c", "x"})}},
        ParseCase{"array_grows_past_8", array_json(letters(20)), 0, {arr("argv", letters(20))}},
        ParseCase{"array_with_number_bad", "{\"argv\":[\"/bin/sh\",1]}", -1, {arr("argv", {"/bin/sh"})}},
        ParseCase{"array_trailing_comma_bad", "{\"argv\":[\"a\",]}", -1, {arr("argv", {"a"})}},
        ParseCase{"array_unclosed_bad", "{\"argv\":[\"a\"}", -1, {arr("argv", {"a"})}},
        ParseCase{"array_of_arrays_bad", "{\"argv\":[[]]}", -1, {arr("argv", {})}},
        ParseCase{"key_cut_at_u0000", "{\"k\\u0000ey\":1}", 0, {num("k", 1)}},
        ParseCase{"string_cut_at_u0000", "{\"s\":\"ab\\u0000cd\"}", 0, {str("s", "ab")}},
        ParseCase{"raw_nul_in_string_cuts", "{\"s\":\"ab\0cd\"}"s, 0, {str("s", "ab")}},
        ParseCase{"raw_bytes_copied", "{\"s\":\"\x01\t\xc3\xa9\xff\"}", 0, {str("s", "\x01\t\xc3\xa9\xff")}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---- parse_json_string ----

struct StringCase {
    const char* name;
    // The text as it stands in JSON, quotes included, and in some rows with bytes behind the
    // closing quote.
    std::string literal;
    bool ok;
    // Compared only when ok is true; a failing case must leave the caller's string as it was.
    std::string decoded;
    std::size_t consumed = 0;  // bytes up to and including the closing quote; 0: whole literal
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class ParseJsonString : public ::testing::TestWithParam<StringCase> {};

TEST_P(ParseJsonString, DecodesOrFailsWithoutStoring) {
    const StringCase& c = GetParam();
    // A marker that no case decodes to, so that a failed parse which cleared or partly filled the
    // string would show.
    std::string result = "untouched";
    const char* begin = c.literal.data();
    const char* end = begin + c.literal.size();
    const char* p = parse_json_string(begin, end, result);
    if (!c.ok) {
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(result, "untouched");
        return;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(result, c.decoded);
    // The returned pointer stands just behind the closing quote, where the caller goes on reading:
    // for "ab"xyz that is 4 bytes from the start.
    EXPECT_EQ(static_cast<std::size_t>(p - begin), c.consumed ? c.consumed : c.literal.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseJsonString,
    ::testing::Values(
        StringCase{"plain", "\"abc\"", true, "abc"}, StringCase{"empty", "\"\"", true, ""},
        StringCase{"returns_behind_quote", "\"ab\"xyz", true, "ab", 4},
        StringCase{"short_escapes", R"("\b\f\n\r\t")", true, "\b\f\n\r\t"},
        StringCase{"self_escapes", R"("\"\\\/\q\'")", true, "\"\\/q'"},
        StringCase{"u_one_byte", R"("\u0041")", true, "A"},
        StringCase{"u_two_bytes", R"("\u00e9")", true, "\xc3\xa9"},
        StringCase{"u_two_bytes_upper_hex", R"("\u00E9")", true, "\xc3\xa9"},
        StringCase{"u_two_bytes_max", R"("\u07ff")", true, "\xdf\xbf"},
        StringCase{"u_three_bytes_min", R"("\u0800")", true, "\xe0\xa0\x80"},
        StringCase{"u_three_bytes_max", R"("\uFFFF")", true, "\xef\xbf\xbf"},
        StringCase{"surrogates_not_combined", R"("\ud83d\ude00")", true, "\xed\xa0\xbd\xed\xb8\x80"},
        StringCase{"u0000_cuts", R"("ab\u0000cd")", true, "ab"},
        StringCase{"grows_past_64", "\"" + std::string(1000, 'x') + "\"", true, std::string(1000, 'x')},
        StringCase{"no_opening_quote", "abc\"", false, ""}, StringCase{"empty_text", "", false, ""},
        StringCase{"unterminated", "\"abc", false, ""}, StringCase{"backslash_last", "\"abc\\", false, ""},
        StringCase{"escaped_quote_is_not_the_end", R"("abc\")", false, ""},
        StringCase{"u_short", R"("\u12)", false, ""}, StringCase{"u_three_digits_then_quote", R"("\u123")", false, ""},
        StringCase{"u_not_hex", R"("\u12G4")", false, ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---- lookups ----

TEST(FieldLookup, FirstMemberWithTheKeyDecides) {
    // "op", "cols" and "argv" appear twice, with "cols" first as a string and then as a number. A
    // lookup that went on to a later member of a fitting kind would return 80 where the default is
    // expected.
    const std::string json =
        R"({"op":"list","op":"quit","cols":"80","cols":80,"rows":24,"new":true,"off":false,)"
        R"("argv":["a","b"],"argv":["c"],"z":null,"big":4294967297})";
    ParsedFrame frame;
    ASSERT_TRUE(frame.parse(json));
    const FrameFields& f = frame.fields;

    EXPECT_EQ(field_text(f, "op"), "list");
    EXPECT_EQ(field_text(f, "cols"), "80");
    EXPECT_EQ(field_text(f, "rows"), std::nullopt) << "a number is not text";
    EXPECT_EQ(field_text(f, "missing"), std::nullopt);

    // Booleans read as 1 and 0; strings, arrays, null and absent keys give the default. The
    // defaults differ from what is stored where that matters: "off" has 9, so a result of 0 can
    // only come from the member itself.
    struct {
        const char* key;
        std::int64_t def;
        std::int64_t want;
    } numbers[] = {
        {"cols", 7, 7},  // the first "cols" is a string
        {"rows", 0, 24},   {"new", 0, 1},     {"off", 9, 0},  {"argv", -1, -1}, {"z", 5, 5},
        {"op", 3, 3},      {"missing", 0, 0}, {"big", 0, 4294967297},
    };
    for (const auto& n : numbers) EXPECT_EQ(field_number(f, n.key, n.def), n.want) << n.key;
    EXPECT_EQ(field_number(f, "missing"), 0) << "the default default is 0";
    // 4294967297 is 2^32 + 1, so narrowing leaves 1.
    EXPECT_EQ(static_cast<std::int32_t>(field_number(f, "big")), 1) << "low 32 bits for a 32-bit destination";

    const auto* items = field_items(f, "argv");
    // Null means absent or of another kind, so the pointer has to be checked before it is
    // dereferenced.
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(*items, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(field_items(f, "op"), nullptr);
    EXPECT_EQ(field_items(f, "missing"), nullptr);
}

TEST(FieldLookup, FreedTableFindsNothingAndIsReusable) {
    FrameFields f;
    // The number 2 isn't allowed in an array, so the parse fails inside "argv". By then "op" is
    // complete and "argv" already counts with its one item, which makes two members.
    std::string bad = R"({"op":"attach","argv":["x",2]})";
    EXPECT_EQ(parse_frame(bad.data(), bad.data() + bad.size(), f), -1);
    EXPECT_EQ(f.count, 2) << "members read so far stay for free_fields";
    free_fields(f);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(field_text(f, "op"), std::nullopt);
    EXPECT_EQ(field_items(f, "argv"), nullptr);

    // This frame has no "argv" on purpose: if freeing had left the earlier array within reach, the
    // lookup below would find it.
    std::string good = R"({"op":"hello"})";
    ASSERT_EQ(parse_frame(good.data(), good.data() + good.size(), f), 0);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(field_text(f, "op"), "hello");
    EXPECT_EQ(field_items(f, "argv"), nullptr) << "nothing left over from the earlier frame";
    free_fields(f);
}

}  // namespace
}  // namespace morv
