// Request body decoding and identifier parsing.
#include "controller/body_decoder.hpp"

#include <gtest/gtest.h>

#include <array>

#include "controller/membership_controller.hpp"

namespace {

// The three outputs of a decode; DecodeBody writes through pointers to these members, so a key the
// body never sets leaves its member as std::nullopt.
struct Fields {
  std::optional<std::string> username, password, role;
};

// Pairs each accepted key with a pointer into f and runs DecodeBody over the three pairs; decoded
// values come back in f, and the Status only reports success or the error.
util::Status decode(std::string_view body, Fields& f) {
  const std::array<controller::BodyField, 3> fields = {
      {{"username", &f.username}, {"password", &f.password}, {"role", &f.role}}};
  return controller::DecodeBody(body, fields);
}

using Opt = std::optional<std::string>;

// Each case gives a body and the value expected for each field, with std::nullopt meaning the
// field was never set.
TEST(DecodeBody, FillsListedKeys) {
  struct Case {
    const char* name;
    std::string body;
    Opt username, password, role;
  };
  // Keys match case-insensitively for ASCII letters only. An exact-case key beats a folded one in
  // either position, and among folded keys or among exact duplicates the later one wins. JSON null
  // counts as absent, and only top-level keys are read: values under unknown keys, nested objects
  // included, are skipped.
  const Case cases[] = {
      {"exact keys", R"({"username":"a","password":"b","role":"c"})", "a", "b", "c"},
      {"missing keys stay absent", R"({"username":"a"})", "a", std::nullopt, std::nullopt},
      {"empty object", "{}", std::nullopt, std::nullopt, std::nullopt},
      {"white space around", " \n{ \"role\" : \"r\" }\t\n", std::nullopt, std::nullopt, "r"},
      {"letter case ignored", R"({"USERNAME":"a","PassWord":"b"})", "a", "b", std::nullopt},
      {"exact key wins when first", R"({"username":"exact","Username":"folded"})", "exact",
       std::nullopt, std::nullopt},
      {"exact key wins when last", R"({"Username":"folded","username":"exact"})", "exact",
       std::nullopt, std::nullopt},
      {"later of equals wins", R"({"USERNAME":"one","UserName":"two"})", "two", std::nullopt,
       std::nullopt},
      {"duplicate exact keys: last", R"({"username":"one","username":"two"})", "two", std::nullopt,
       std::nullopt},
      {"null leaves absent", R"({"username":null,"password":"b"})", std::nullopt, "b",
       std::nullopt},
      {"unknown keys of any type", R"({"x":{"y":[1,{"username":"deep"}]},"z":null,"role":"r"})",
       std::nullopt, std::nullopt, "r"},
      {"nested key of the same name is not the field", R"({"a":{"username":"deep"}})", std::nullopt,
       std::nullopt, std::nullopt},
      {"escapes decoded", R"({"username":"a\u0041\n\"","password":"\ud83d\ude00"})", "aA\n\"",
       "\xF0\x9F\x98\x80", std::nullopt},
      {"empty text kept", R"({"password":""})", std::nullopt, "", std::nullopt},
      {"non-ASCII letters are not folded", R"({"usernamé":"x"})", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh Fields per case, so no value from an earlier body can satisfy a later expectation.
    Fields f;
    const auto st = decode(tc.body, f);
    // Stops this case before the field checks when decoding fails, and prints the error text.
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(f.username, tc.username);
    EXPECT_EQ(f.password, tc.password);
    EXPECT_EQ(f.role, tc.role);
  }
}

// Every refusal must be a validation error whose message contains the listed fragment. The type
// errors name the listed field ("password") even when the body spelled it "Password".
TEST(DecodeBody, RefusesWhatIsNotAnObjectOfTexts) {
  struct Case {
    const char* name;
    std::string body;
    const char* message;  // a part of the error text
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of input"},
      {"blank", "  \n", "unexpected end of input"},
      {"not JSON", "username=a&password=b", "syntax error"},
      {"array", R"([{"username":"a"}])", "request body must be a JSON object"},
      {"string", R"("username")", "request body must be a JSON object"},
      {"number", "42", "request body must be a JSON object"},
      {"null", "null", "request body must be a JSON object"},
      {"truncated", R"({"username":"a")", "syntax error"},
      {"trailing data", R"({"username":"a"} x)", "syntax error"},
      {"two objects", "{}{}", "syntax error"},
      {"number for a text", R"({"username":12})",
       "cannot decode field \"username\": expected a string, got number"},
      {"boolean for a text", R"({"Password":true})",
       "cannot decode field \"password\": expected a string, got boolean"},
      {"object for a text", R"({"role":{"name":"x"}})",
       "cannot decode field \"role\": expected a string, got object"},
      {"array for a text", R"({"role":["x"]})",
       "cannot decode field \"role\": expected a string, got array"},
      {"invalid UTF-8 in a value", "{\"username\":\"\xff\"}", "ill-formed UTF-8"},
      {"invalid UTF-8 in a key", "{\"\xc3\x28\":1}", "ill-formed UTF-8"},
      {"overlong encoding", "{\"username\":\"\xc0\xaf\"}", "ill-formed UTF-8"},
      {"lone surrogate escape", R"({"username":"\ud800"})", "surrogate"},
      {"raw control character", "{\"username\":\"a\x01\"}", "control character"},
      {"comment", R"({/* no */ "username":"a"})", "syntax error"},
      {"single quotes", "{'username':'a'}", "syntax error"},
      {"NaN", R"({"x":NaN})", "syntax error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fields f;
    const auto st = decode(tc.body, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, util::ErrorKind::kValidation);
    EXPECT_NE(st.error().message.find(tc.message), std::string::npos) << st.error().message;
    // The JSON library's exception tag must not leak into the message; only the rewritten text
    // reaches the caller.
    EXPECT_EQ(st.error().message.find("json.exception"), std::string::npos) << "no library tag";
  }
}

TEST(DecodeBody, LargeAndDeepInputs) {
  // A 10 MiB text is decoded as it stands; the rules downstream judge it.
  const std::string big(10 << 20, 'a');
  Fields f;
  ASSERT_TRUE(decode("{\"username\":\"" + big + "\"}", f));
  // The size check shows the 10 MiB value came back whole, not cut short.
  EXPECT_EQ(f.username->size(), big.size());

  // Malformed input deep inside a long text: the message does not echo the input.
  Fields g;
  // The ill-formed byte sits after 10 MiB of valid text, just before the closing quote.
  const auto bad = decode("{\"username\":\"" + big + "\xff\"}", g);
  ASSERT_FALSE(bad);
  // A bound of 200 bytes shows that the error message does not carry any of the 10 MiB of
  // surrounding text.
  EXPECT_LT(bad.error().message.size(), 200u);

  // Millions of nested arrays: refused (unclosed) or skipped (closed) without a deep
  // structure being built or the stack being used per level.
  const std::size_t depth = 5'000'000;
  Fields h;
  EXPECT_FALSE(decode(std::string(depth, '['), h));
  // The closed nesting is the value of the unknown key "x", so it is skipped whole and the "role"
  // key after it is still read.
  const std::string nested =
      "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"role\":\"r\"}";
  ASSERT_TRUE(decode(nested, h));
  EXPECT_EQ(h.role, "r");
}

// Upper case, braces, percent-encoded braces in either case, a urn:uuid prefix, no hyphens and a
// percent-encoded hyphen all yield the lower-case hyphenated form.
TEST(ParseIDParam, AcceptsEveryStandardFormInCanonicalForm) {
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string same[] = {
      canonical,
      "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
      "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
      "%7B0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d%7D",
      "%7b0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D%7d",
      "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
      "0a1b2c3d%2D4e5f-4a6b-8c7d-9e0f1a2b3c4d",
  };
  for (const auto& form : same) {
    auto id = controller::ParseIDParam(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(*id, canonical) << form;
  }
  // Refused: one character too few or too many, an unmatched brace, a wrong separator, a non-hex
  // digit, a bare or cut-off percent escape, a non-hex escape, a trailing encoded byte, and a
  // 100000-character input.
  const std::string invalid[] = {
      "",
      "roles",
      "x",
      canonical.substr(1),
      canonical + "0",
      "{" + canonical,
      "0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0g1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "%",
      "%7",
      "%zz" + canonical,
      canonical + "%00",
      std::string(100000, 'a'),
  };
  for (const auto& form : invalid)
    EXPECT_FALSE(controller::ParseIDParam(form)) << form.substr(0, 50);
}

}  // namespace
