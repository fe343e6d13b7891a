/*
 * Pins down the rules for file names: which ones Windows reserves, which are refused and with what
 * German message, how a name is cleaned up, and how clashing names are told apart. Cleaning and
 * validating are tied together by a test that feeds the output of one to the other. The suffix
 * built by conflict_name shows up again in the results of assign_unique_names. Messages are
 * compared in full, so a change of wording has to be made here as well.
 */
#include "ovra_core/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovra_core::naming {
namespace {

using namespace std::string_literals;

constexpr const char* kM1 = "Dateiname ist leer oder ein Verzeichnisverweis";
constexpr const char* kM6 = "Dateiname endet mit Punkt oder Leerzeichen — unter Windows unzulässig";

// Folds both outcomes into one string, so that a table row can expect either success or an exact
// message.
std::string validation_error(std::string_view name) {
  auto r = validate_name(name);
  return r ? std::string("<ok>") : r.error();
}

TEST(ReservedNameTest, Table) {
  struct Case {
    std::string name;
    bool reserved;
  };
  // The part before the first dot decides, compared without regard to case: lpt9.tar.gz is tested
  // as LPT9. Nothing is trimmed, so "CON .txt" leaves "CON " with its space and passes, and .con
  // leaves an empty stem. Full-width letters stay full-width when upper-cased and so never equal
  // the ASCII name.
  const Case cases[] = {
      {"con.txt", true},   {"Con", true},       {"lpt9.tar.gz", true}, {"clock$", true},
      {"aux", true},       {"Aux.txt", true},   {"COM1.log", true},    {"NUL", true},
      {"PRN.", true},      {"COM0", false},     {"LPT10", false},      {"CONSOLE", false},
      {"CON .txt", false}, {".con", false},     {"CONIN$", false},     {"COM¹", false},
      {"", false},         {"conx.txt", false}, {"ｃｏｎ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_reserved_windows_name(c.name), c.reserved) << c.name;
  }
}

TEST(ReservedNameTest, UsesFullUnicodeUpperCase) {
  // The full mapping may lengthen a stem; the result is compared exactly, never trimmed.
  EXPECT_FALSE(
      is_reserved_windows_name("stra\xc3\x9f"
                               "e"));
  // The sharp s becomes two letters, so six characters turn into seven. The literal is split
  // because the e after \x9f would otherwise be read as another hex digit.
  EXPECT_EQ(to_upper("stra\xc3\x9f"
                     "e"),
            "STRASSE");
}

TEST(ValidateNameTest, Table) {
  struct Case {
    std::string name;
    std::string expected;  // "<ok>" for success
  };
  // The rows also fix the order of the checks. Forbidden characters come before the ending, so
  // "a:b." reports the colon, and the device name comes before the ending too, so "CON." is called
  // reserved. The row with a zero byte needs the s suffix, since a plain literal would end at that
  // byte.
  const Case cases[] = {
      {"", kM1},
      {".", kM1},
      {"..", kM1},
      {"...", kM6},
      {" ", kM6},
      {"report.", kM6},
      {"report ", kM6},
      {"report.pdf", "<ok>"},
      {"aux",
       "\"aux\" ist unter Windows ein reservierter Gerätename und kann dort nicht "
       "synchronisiert werden"},
      {"CON.",
       "\"CON.\" ist unter Windows ein reservierter Gerätename und kann dort nicht "
       "synchronisiert werden"},
      {"a:b", "Dateiname enthält das unzulässige Zeichen \":\""},
      {"a/b", "Dateiname enthält das unzulässige Zeichen \"/\""},
      {"a\\b", "Dateiname enthält das unzulässige Zeichen \"\\\""},
      {"a\0b"s, "Dateiname enthält das unzulässige Zeichen \"\0\""s},
      {"a?b", "Dateiname enthält \"?\" — unter Windows unzulässig"},
      {"a|b", "Dateiname enthält \"|\" — unter Windows unzulässig"},
      {"a<b", "Dateiname enthält \"<\" — unter Windows unzulässig"},
      {"a\"b", "Dateiname enthält \"\"\" — unter Windows unzulässig"},
      {"a\tb", "Dateiname enthält \"Steuerzeichen 0x09\" — unter Windows unzulässig"},
      {"a\x1f", "Dateiname enthält \"Steuerzeichen 0x1f\" — unter Windows unzulässig"},
      {"a*b:", "Dateiname enthält \"*\" — unter Windows unzulässig"},  // first offender wins
      {"a:b*", "Dateiname enthält das unzulässige Zeichen \":\""},
      {"a\x7f", "<ok>"},
      {"über", "<ok>"},
      {"a:b.", "Dateiname enthält das unzulässige Zeichen \":\""},  // characters before the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validation_error(c.name), c.expected) << "name: " << c.name;
  }
}

TEST(ValidateNameTest, LengthIsCountedInBytes) {
  EXPECT_EQ(validation_error(std::string(255, 'a')), "<ok>");
  // The limit is inclusive: 255 bytes still pass, and the message for 256 gives the actual length.
  EXPECT_EQ(validation_error(std::string(256, 'a')),
            "Dateiname ist zu lang (256 Bytes, maximal 255)");
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "ü";
  EXPECT_EQ(validation_error(two_byte), "<ok>");  // 200 bytes
  // Too long wins over forbidden characters.
  EXPECT_EQ(validation_error(std::string(300, ':')),
            "Dateiname ist zu lang (300 Bytes, maximal 255)");
}

TEST(SanitizeNameTest, WindowsFlagSet) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each forbidden character becomes one underscore, so lengths stay the same up to this point.
  // The device name is tested next, before the ending is replaced: "CON." gets its prefix first
  // and then turns into "_CON_", whereas the other order would see the harmless "CON_". Only the
  // last character counts as the ending, so "name. " keeps its dot.
  const Case cases[] = {
      {"a<b>c?.txt", "a_b_c_.txt"},
      {"CON", "_CON"},
      {"nul", "_nul"},
      {"CON.txt", "_CON.txt"},
      {"con.tar.gz", "_con.tar.gz"},
      {"CON.", "_CON_"},
      {"CON:", "CON_"},  // replacement happens before the device-name test
      {"name. ", "name._"},
      {"report.", "report_"},
      {"..", "._"},
      {".", "_"},
      {"", ""},
      {"Übersicht", "Übersicht"},
      {"a\tb\x1f|\"*", "a_b____"},
      {"a\0b"s, "a_b"},
      {"a:b/c\\d", "a_b_c_d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_name(c.in, true), c.out) << c.in;
  }
}

TEST(SanitizeNameTest, WindowsFlagUnset) {
  // Without the flag the separators and the colon are still replaced, while wildcards, device
  // names, endings and the tab are left alone.
  EXPECT_EQ(sanitize_name("a:b/c\\d", false), "a_b_c_d");
  EXPECT_EQ(sanitize_name("a?b", false), "a?b");
  EXPECT_EQ(sanitize_name("CON", false), "CON");
  EXPECT_EQ(sanitize_name("end.", false), "end.");
  EXPECT_EQ(sanitize_name("a\tb", false), "a\tb");
}

TEST(SanitizeNameTest, ResultAlwaysValidatesForOrdinaryLengths) {
  // The empty name is left out on purpose of the rule: sanitize_name returns it unchanged and
  // validate_name refuses it.
  const std::string inputs[] = {"CON.", "a<b", "x ", "..", ".", "lpt1.a:b", "q\x01?.", "a/b"};
  for (const std::string& in : inputs) {
    EXPECT_TRUE(validate_name(sanitize_name(in, true))) << in;
  }
  // At 300 bytes the result is still over the limit of 255, so a caller has to deal with long
  // names itself.
  EXPECT_EQ(sanitize_name(std::string(300, 'a'), true).size(), 300u);  // never shortened
}

TEST(ConflictNameTest, Table) {
  const std::string id = "01HZX4K9Q7R2M8V3T6W5Y1ABCD";
  struct Case {
    std::string name;
    std::string out;
  };
  // The suffix takes the last six characters of the id and goes before the last dot. A dot at the
  // very start does not begin an extension, so .gitignore is extended at its end, but .env.local
  // is split at its second dot.
  const Case cases[] = {
      {"Report.pdf", "Report (Y1ABCD).pdf"},
      {"archive.tar.gz", "archive.tar (Y1ABCD).gz"},
      {"README", "README (Y1ABCD)"},
      {".gitignore", ".gitignore (Y1ABCD)"},
      {".env.local", ".env (Y1ABCD).local"},
      {"notes.", "notes (Y1ABCD)."},
      {"", " (Y1ABCD)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflict_name(c.name, id), c.out) << c.name;
  }
}

TEST(ConflictNameTest, ShortEmptyAndNonAsciiIds) {
  EXPECT_EQ(conflict_name("a.txt", "XYZ"), "a (XYZ).txt");
  EXPECT_EQ(conflict_name("name", ""), "name ()");
  EXPECT_EQ(conflict_name("stem.ext", ""), "stem ().ext");
  // Six characters, not six bytes.
  EXPECT_EQ(conflict_name("f", "0123äöüßéè"), "f (äöüßéè)");
}

std::vector<std::string> assign(std::vector<std::string> taken, std::vector<NamedItem> items) {
  return assign_unique_names(taken, items);
}

TEST(AssignUniqueNamesTest, EmptyAndDistinct) {
  EXPECT_TRUE(assign({"x"}, {}).empty());
  // Results come back in the order of the items, not in the order of their ids.
  EXPECT_EQ(assign({}, {{"2", "b"}, {"1", "a"}}), (std::vector<std::string>{"b", "a"}));
}

TEST(AssignUniqueNamesTest, LowestIdKeepsTheNameWhateverTheInputOrder) {
  // A sorts before B, so the second item keeps its name. The names clash although their case
  // differs, and the loser keeps its own spelling around the suffix.
  EXPECT_EQ(assign({}, {{"B00000000000000000000000001", "Photo.JPG"}, {"A", "photo.jpg"}}),
            (std::vector<std::string>{"Photo (000001).JPG", "photo.jpg"}));
  EXPECT_EQ(assign({}, {{"A", "photo.jpg"}, {"B00000000000000000000000001", "Photo.JPG"}}),
            (std::vector<std::string>{"photo.jpg", "Photo (000001).JPG"}));
}

TEST(AssignUniqueNamesTest, TakenNamesCount) {
  // A name already taken wins over an item whatever the item's id.
  EXPECT_EQ(assign({"Docs"}, {{"ID0001", "docs"}}), (std::vector<std::string>{"docs (ID0001)"}));
  EXPECT_EQ(assign({"Docs", "Docs"}, {{"ID0001", "docs"}, {"ID0002", "x"}}),
            (std::vector<std::string>{"docs (ID0001)", "x"}));
}

TEST(AssignUniqueNamesTest, ThreeWayCollisionAndEqualIds) {
  EXPECT_EQ(assign({}, {{"C3", "a.txt"}, {"A1", "A.TXT"}, {"B2", "a.txt"}}),
            (std::vector<std::string>{"a (C3).txt", "A.TXT", "a (B2).txt"}));
  // With equal ids the earlier item keeps the name.
  EXPECT_EQ(assign({}, {{"SAME", "n"}, {"SAME", "n"}}),
            (std::vector<std::string>{"n", "n (SAME)"}));
}

TEST(AssignUniqueNamesTest, IdsCompareAsBytes) {
  // Capital letters sort before small ones; a proper prefix sorts first; bytes above 0x7f sort
  // after ASCII.
  EXPECT_EQ(assign({}, {{"a1", "x"}, {"B1", "x"}}), (std::vector<std::string>{"x (a1)", "x"}));
  EXPECT_EQ(assign({}, {{"0ABCD", "x"}, {"0ABC", "x"}}),
            (std::vector<std::string>{"x (0ABCD)", "x"}));
  // The first byte of é is 0xc3, above z at 0x7a; a comparison of signed chars would turn the
  // order round.
  EXPECT_EQ(assign({}, {{"é", "x"}, {"z", "x"}}), (std::vector<std::string>{"x (é)", "x"}));
}

TEST(AssignUniqueNamesTest, LowerCaseIsTheFullUnicodeMappingOfTheWholeName) {
  // Capital sigma at the end of a word lower-cases to the final sigma.
  EXPECT_EQ(assign({"ΟΔΟΣ"}, {{"I1", "οδος"}}), (std::vector<std::string>{"οδος (I1)"}));
  EXPECT_EQ(assign({"ΟΔΟΣ"}, {{"I1", "οδοσ"}}), (std::vector<std::string>{"οδοσ"}));
  // Lower-casing leaves the sharp s alone, so these two do not clash; comparing upper-cased names
  // would make both STRASSE.
  EXPECT_EQ(assign({"STRASSE"}, {{"I1", "straße"}}), (std::vector<std::string>{"straße"}));
  EXPECT_EQ(assign({"ÄRGER"}, {{"I1", "ärger"}}), (std::vector<std::string>{"ärger (I1)"}));
}

// Both long ids end in 123456, so the result holds a duplicate; callers cannot rely on the
// returned names being distinct.
TEST(AssignUniqueNamesTest, ConflictNamesAreNotCheckedAgain) {
  // Same name, ids ending alike: both losers get the same conflict name, by design.
  EXPECT_EQ(assign({}, {{"A", "f"}, {"XX123456", "f"}, {"YY123456", "f"}}),
            (std::vector<std::string>{"f", "f (123456)", "f (123456)"}));
}

}  // namespace
}  // namespace ovra_core::naming
