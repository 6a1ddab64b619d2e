// The strict JSON reader under AddressSanitizer and UndefinedBehaviorSanitizer, fed mutated
// bodies: every input is decoded or refused with a position inside the text, never a crash, and
// whatever it decodes is valid JSON to an independent parser.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include <nlohmann/json.hpp>

#include "localapi/json_reader.hpp"

namespace qm::localapi {
namespace {

// Two record shapes are judged against every mutated text. This one pairs an integer list with a
// 16-bit and a 64-bit integer field; the next holds a string, a bool and two unsigned widths, so
// one text meets different type checks.
constexpr std::array kStartMany{FieldSpec{"ids", FieldKind::I64List, true, false},
                                FieldSpec{"startPort", FieldKind::U16},
                                FieldSpec{"provinceId", FieldKind::I64}};
constexpr std::array kMixed{FieldSpec{"note", FieldKind::String}, FieldSpec{"dryRun", FieldKind::Bool},
                            FieldSpec{"quantity", FieldKind::U32},
                            FieldSpec{"intervalSeconds", FieldKind::U64, false, true, true}};
const RecordSpec kSpecs[] = {{"StartManyBody", kStartMany}, {"Mixed", kMixed}};

// Valid starting bodies cover escapes, raw multi-byte text, the positional array form, the 64-bit
// integer extremes and a float where an integer is wanted, so mutations land near both accepted
// and refused input.
const char* kSeeds[] = {
    R"({"ids":[1,2,3],"startPort":21001,"provinceId":null})",
    R"([[5,6],null,7])",
    R"({"note":"Ghi ch\u00fa \ud83d\ude00 \"x\" \\ \/ \b\f\n\r\t","dryRun":true,"quantity":4294967295})",
    "{\"note\":\"Vi\xe1\xbb\x87t Nam \xf0\x9f\x98\x80\",\"intervalSeconds\":18446744073709551615}",
    R"(["a",false,0,1])",
    R"( { "ids" : [ -9223372036854775808 , 9223372036854775807 ] } )",
    R"({"quantity":1.5e3})",
};

const std::string kAlphabet = "{}[],:\"\\ \t\r\n0123456789-+.eEtrufalsn\x00\xc3\xa9\xed\xa0\x80\xff\xf4\x90u";

// Applies one to four random edits, each at a position from 0 to the current size, so insertions
// can also append; the overwrite and erase cases skip the one-past-end position. An edit
// overwrites a byte, inserts one pool character, erases one to three bytes, truncates, copies a
// slice of up to 12 bytes elsewhere, or inserts a run of up to 64 identical opening brackets to
// push nesting depth.
std::string mutate(std::string text, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 6) {
        case 0: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
        case 1: text.insert(at, 1, kAlphabet[rng() % kAlphabet.size()]); break;
        case 2: if (at < text.size()) text.erase(at, 1 + rng() % 3); break;
        case 3: text.resize(at); break;
        case 4: { // repeat a slice, e.g. a member or a bracket run
            // On an empty text the copied slice is empty, because substr clamps the count to what
            // is left.
            const std::size_t from = text.empty() ? 0 : rng() % text.size();
            const std::size_t n = 1 + rng() % 12;
            text.insert(at, text.substr(from, n));
            break;
        }
        case 5: text.insert(at, std::string(1 + rng() % 64, rng() % 2 ? '[' : '{')); break;
        }
    }
    return text;
}

TEST(JsonReaderMutation, DecodesOrRefusesNeverCrashes) {
    // A fixed seed makes every run draw the same inputs, so a failing text can be reproduced.
    std::mt19937 rng(20261214);
    std::size_t decoded = 0;
    std::size_t refused = 0;
    for (int i = 0; i < 200'000; ++i) {
        const std::string text = mutate(kSeeds[rng() % std::size(kSeeds)], rng);
        for (const auto& spec : kSpecs) {
            auto result = read_record(text, spec);
            if (result) {
                ++decoded;
                // A decoded record holds one value per field, whether or not the text supplied it.
                EXPECT_EQ(result->size(), spec.fields.size());
                ASSERT_TRUE(nlohmann::json::accept(text)) << "decoded but not JSON: " << text;
            } else {
                ++refused;
                const auto& e = result.error();
                ASSERT_FALSE(e.detail.empty());
                ASSERT_GE(e.line, 1u);
                // Every refusal carries a detail and a position that lies inside the text.
                ASSERT_LE(e.column, text.size());
            }
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(decoded, 100u);
    EXPECT_GT(refused, 100u);
}

TEST(JsonReaderMutation, DeepNestingIsRefusedAtOnce) {
    // The array form of the first record starts with its integer list, so the second bracket opens
    // that list and the third is where an i64 is expected. The refusal therefore lands at column 3
    // without descending into the remaining nesting.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    auto result = read_record(deep, kSpecs[0]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().describe(), "invalid type: sequence, expected i64 at line 1 column 3");
}

} // namespace
} // namespace qm::localapi
