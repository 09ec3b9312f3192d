/*
 * Tests the requirement language by compiling texts and judging them against hand-built CodeFacts.
 * Most tests go through `holds`, which compiles a text, fails the test on any compile error, then
 * evaluates the result. The facts start from `teamFacts`, and single fields are changed to flip
 * one clause at a time. The syntax test checks the status, that no requirement is produced, and
 * the exact message with its byte offset.
 */
#include <gtest/gtest.h>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/RequirementLanguage.h"

namespace dravik::platform {
namespace {

// Requires the trusted anchor and any one of three leaf-certificate conditions; its line breaks
// and indentation exercise the whitespace rule, and it is shared by the provenance and usesAnchor
// tests.
constexpr const char* kProvenance =
    "anchor apple generic and (\n"
    "  certificate leaf[subject.OU] = \"Q7TX2KM9RZ\" or\n"
    "  certificate leaf[field.1.2.840.113635.100.6.1.9] exists or\n"
    "  certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists\n"
    ")";
// Forty hex digits, the exact length a cdhash literal must have, since kCdhashBytes is 20.
constexpr const char* kHash = "00112233445566778899aabbccddeeff00112233";

// A bad literal records a non-fatal failure here rather than aborting the test.
Cdhash hashOf(const char* hex) {
  Cdhash hash;
  EXPECT_TRUE(fromHex(hex, hash.data(), hash.size()));
  return hash;
}

// These facts meet every clause in the first test's cases except field-exists, because leafFields
// is empty.
CodeFacts teamFacts() { return CodeFacts{true, "dravik", hashOf(kHash), "Q7TX2KM9RZ", {}}; }

// A compile error is reported with the text and the compiler's message; requirement then stays
// null, so false is returned and any EXPECT_TRUE on the result fails too.
bool holds(const std::string& text, const CodeFacts& facts) {
  std::shared_ptr<const CompiledRequirement> requirement;
  std::string error;
  EXPECT_EQ(CompiledRequirement::compile(text, &requirement, &error), kCodeSigningOk)
      << text << ": " << error;
  return requirement && requirement->evaluate(facts);
}

TEST(RequirementLanguageTest, EachClauseJudgesItsFact) {
  const CodeFacts facts = teamFacts();
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"anchor apple generic", true},
      {"identifier \"dravik\"", true},
      {"identifier \"dravik.agent\"", false},
      {"cdhash H\"00112233445566778899aabbccddeeff00112233\"", true},
      {"cdhash H\"00112233445566778899AABBCCDDEEFF00112233\"", true},
      {"cdhash H\"00112233445566778899aabbccddeeff00112234\"", false},
      {"certificate leaf[subject.OU] = \"Q7TX2KM9RZ\"", true},
      {"certificate leaf[subject.OU] = \"OTHERTEAM1\"", false},
      {"certificate leaf[field.1.2.840.113635.100.6.1.9] exists", false},
  };
  // The two matching cdhash cases differ only in hex case, so the literal is decoded rather than
  // compared as text; changing the last digit makes the clause fail.
  for (const auto& c : cases) EXPECT_EQ(holds(c.text, facts), c.expected) << c.text;

  // Each variant copies the facts and changes one field, so the outcome isolates that clause.
  CodeFacts untrusted = facts;
  untrusted.anchorTrusted = false;
  EXPECT_FALSE(holds("anchor apple generic", untrusted));
  CodeFacts distribution = facts;
  distribution.leafFields = {"1.2.840.113635.100.6.1.9"};
  EXPECT_TRUE(holds("certificate leaf[field.1.2.840.113635.100.6.1.9] exists", distribution));
  // A marker field satisfies an exists clause only for that exact OID.
  EXPECT_FALSE(holds("certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists", distribution));
}

TEST(RequirementLanguageTest, AndBindsTighterThanOr) {
  CodeFacts facts = teamFacts();
  // true or (false and false): true only when "and" groups first.
  EXPECT_TRUE(holds("identifier \"dravik\" or identifier \"x\" and identifier \"y\"", facts));
  // (false and true) or true
  EXPECT_TRUE(holds("identifier \"x\" and identifier \"dravik\" or anchor apple generic", facts));
  // false and (true or true) when parenthesised, but (false and true) or true without.
  EXPECT_FALSE(
      holds("identifier \"x\" and (identifier \"dravik\" or anchor apple generic)", facts));
  // (true or false) and false: the parentheses override precedence, so the whole is false.
  EXPECT_FALSE(holds("(identifier \"dravik\" or identifier \"x\") and identifier \"y\"", facts));
  // Four redundant levels, well under kMaxNesting.
  EXPECT_TRUE(holds("((((anchor apple generic))))", facts));
}

TEST(RequirementLanguageTest, ProvenanceTextAcrossLines) {
  CodeFacts team = teamFacts();
  EXPECT_TRUE(holds(kProvenance, team));

  CodeFacts otherTeam = team;
  otherTeam.leafTeam = "OTHERTEAM1";
  // With another team and no marker fields, every branch inside the parentheses fails.
  EXPECT_FALSE(holds(kProvenance, otherTeam));
  otherTeam.leafFields = {"1.2.840.113635.100.6.1.25.1"};
  // A matching marker field alone satisfies the parenthesised or, despite the wrong team.
  EXPECT_TRUE(holds(kProvenance, otherTeam));
  otherTeam.anchorTrusted = false;
  // The anchor conjunct still gates the whole text.
  EXPECT_FALSE(holds(kProvenance, otherTeam));

  // Tabs, CR LF and blank lines are accepted between any tokens, even inside the three-word anchor
  // clause.
  EXPECT_TRUE(holds("  anchor\tapple\r\n generic\n and\n\nidentifier\n\"dravik\"  ", team));
}

TEST(RequirementLanguageTest, ConnectionAndDaemonRequirementsCompile) {
  CodeFacts facts = teamFacts();
  EXPECT_TRUE(holds(
      std::string("anchor apple generic and identifier \"dravik\" and cdhash H\"") + kHash + "\"",
      facts));
  // The daemon-style text names this identifier and a team instead of a cdhash.
  facts.identifier = "dravik.sleep-service";
  EXPECT_TRUE(
      holds("anchor apple generic and identifier \"dravik.sleep-service\" and "
            "certificate leaf[subject.OU] = \"Q7TX2KM9RZ\"",
            facts));
}

// usesAnchor follows the text alone: a text without the anchor clause reports false.
TEST(RequirementLanguageTest, UsesAnchorOnlyWhenTheTextSaysSo) {
  std::shared_ptr<const CompiledRequirement> requirement;
  ASSERT_EQ(CompiledRequirement::compile("identifier \"a\"", &requirement), kCodeSigningOk);
  EXPECT_FALSE(requirement->usesAnchor());
  ASSERT_EQ(CompiledRequirement::compile(kProvenance, &requirement), kCodeSigningOk);
  EXPECT_TRUE(requirement->usesAnchor());
  // text() returns the source exactly as given, line breaks included.
  EXPECT_EQ(requirement->text(), kProvenance);
}

// Offsets are byte positions where parsing stopped. "anchor apple" is 12 bytes, so the missing
// "generic" is reported at 12. With 40 opening parentheses, the one at offset 32 is the 33rd and
// exceeds kMaxNesting. Text over kMaxTextBytes fails at offset 0.
TEST(RequirementLanguageTest, SyntaxErrorsFailToCompile) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "expected a clause at offset 0"},
      {"   \n", "expected a clause at offset 4"},
      {"anchor apple", "expected \"generic\" at offset 12"},
      {"anchor google generic", "expected \"apple\" at offset 7"},
      {"anchor apple generic and", "expected a clause at offset 24"},
      {"anchor apple generic or or identifier \"a\"", "expected a clause at offset 24"},
      {"anchor apple generic identifier \"a\"", "unexpected text at offset 21"},
      {"identifier dravik", "expected a quoted identifier at offset 11"},
      {"identifier \"dravik", "unterminated string at offset 11"},
      {"identifier \"dr\\\"avik\"", "character not allowed in a string at offset 14"},
      {"identifier \"dra\nvik\"", "character not allowed in a string at offset 15"},
      {"identifier = \"dravik\"", "expected a quoted identifier at offset 11"},
      {"cdhash \"00112233445566778899aabbccddeeff00112233\"", "expected H\"<hash>\" at offset 7"},
      {"cdhash H\"0011\"", "a cdhash has exactly 40 hexadecimal digits at offset 7"},
      {"cdhash H\"00112233445566778899aabbccddeeff0011223g\"",
       "not a hexadecimal digit at offset 48"},
      {"certificate root[subject.OU] = \"T\"", "expected \"leaf\" at offset 12"},
      {"certificate leaf subject.OU = \"T\"", "expected \"[\" at offset 17"},
      {"certificate leaf[subject.CN] = \"T\"", "unknown certificate key at offset 17"},
      {"certificate leaf[subject.OU] exists", "expected \"=\" at offset 29"},
      {"certificate leaf[field.1.2.840] = \"x\"", "expected \"exists\" at offset 32"},
      {"certificate leaf[field.1..2] exists", "unknown certificate key at offset 17"},
      {"certificate leaf[field.1] exists", "unknown certificate key at offset 17"},
      {"certificate leaf[field.1.2 exists", "expected \"]\" at offset 27"},
      {"(anchor apple generic", "expected \")\" at offset 21"},
      {"anchor apple generic)", "unexpected text at offset 20"},
      {"()", "expected a clause at offset 1"},
      {"anchor apple generic && identifier \"a\"", "unexpected character at offset 21"},
      {"not anchor apple generic", "expected a clause at offset 0"},
      {"AND", "expected a clause at offset 0"},
      {std::string(40, '(') + "anchor apple generic" + std::string(40, ')'),
       "parentheses nested too deeply at offset 32"},
      {"identifier \"" + std::string(CompiledRequirement::kMaxTextBytes, 'a') + "\"",
       "requirement text too long at offset 0"},
  };
  // Each case starts from a fresh null pointer, so the check that it stays null after failure is
  // meaningful.
  for (const auto& c : cases) {
    std::shared_ptr<const CompiledRequirement> requirement;
    std::string error;
    EXPECT_EQ(CompiledRequirement::compile(c.text, &requirement, &error),
              kCodeSigningRequirementSyntax)
        << c.text;
    EXPECT_EQ(requirement, nullptr) << c.text;
    // Truncated to 80 bytes so the oversized case does not flood the failure output.
    EXPECT_EQ(error, c.error) << c.text.substr(0, 80);
  }
}

// toHex writes lower case. fromHex accepts mixed case but rejects too few digits, a non-hex digit,
// and digits beyond the requested size.
TEST(RequirementLanguageTest, HexHelpers) {
  const std::uint8_t bytes[] = {0x00, 0x9f, 0xff};
  EXPECT_EQ(toHex(bytes, 3), "009fff");
  std::uint8_t out[3];
  EXPECT_TRUE(fromHex("009FfF", out, 3));
  EXPECT_EQ(out[1], 0x9f);
  EXPECT_FALSE(fromHex("009ff", out, 3));
  EXPECT_FALSE(fromHex("009ffg", out, 3));
  EXPECT_FALSE(fromHex("009fff00", out, 3));
}

}  // namespace
}  // namespace dravik::platform
