// Argument decoding of the command table: the keys, types and texts each command's arguments are
// decoded with, before any command body runs.

#include "app/commands/args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/bridge/command_table.h"
#include "app/commands/table.h"

namespace app::commands {
namespace {

// Looks the command up in the real table and runs its entry with a default context, so decoding is
// tested through the same path as a real entry. An unknown name records a failure and returns
// before the null entry could be dereferenced. That error has no "invalid args " prefix, so
// is_args_error alone would take it for a successful decode.
CommandResult run(std::string_view name, const Args& args) {
  const Entry* entry = find_command(command_table(), name);
  EXPECT_NE(entry, nullptr) << name;
  if (entry == nullptr) return std::unexpected(std::string("no such command"));
  return entry->run(*entry, CommandContext{}, args);
}

// Tells a decoding failure from a failure of the command body by the text prefix alone. A body
// that answers with some other error counts as having been reached.
bool is_args_error(const CommandResult& r) {
  return !r.has_value() && r.error().starts_with("invalid args ");
}

struct Case {
  const char* command;
  const char* args;   // JSON text
  const char* error;  // exact invalid-args text, or null when the arguments decode
};

// Decoding runs before the command's body: cases with a null `error` reach the body, whatever it
// then answers.
TEST(CommandArgs, DecodingOfTheTablesCommands) {
  // The ids test both ends of int64: -9223372036854775808 is the smallest value and decodes, while
  // 9223372036854775808 is one above the largest and is reported as an invalid value, not an
  // invalid type. 1e3 is whole in value but written as a floating point number, so it is refused.
  // get_status has no keys, which is why even a bare string is accepted as its body.
  const Case cases[] = {
      // Keys are camelCase; a snake_case key is not the argument.
      {"decide_folder", R"({"folder_ulid":"01H","decision":"sync"})",
       "invalid args `folderUlid` for command `decide_folder`: command decide_folder missing "
       "required key folderUlid"},
      {"decide_folder", R"({"folderUlid":"01H","decision":"sync"})", nullptr},
      // Of two missing keys only the first in parameter order is reported.
      {"decide_folder", "{}",
       "invalid args `folderUlid` for command `decide_folder`: command decide_folder missing "
       "required key folderUlid"},
      {"decide_folder", R"({"folderUlid":"01H"})",
       "invalid args `decision` for command `decide_folder`: command decide_folder missing "
       "required key decision"},
      // Integers: a whole number, not digits in a string, not a fraction, within i64.
      {"dismiss_conflict", R"({"id":12})", nullptr},
      {"dismiss_conflict", R"({"id":-9223372036854775808})", nullptr},
      {"dismiss_conflict", R"({"id":"12"})",
       "invalid args `id` for command `dismiss_conflict`: invalid type: string \"12\", expected "
       "i64"},
      {"dismiss_conflict", R"({"id":12.5})",
       "invalid args `id` for command `dismiss_conflict`: invalid type: floating point `12.5`, "
       "expected i64"},
      {"dismiss_conflict", R"({"id":1e3})",
       "invalid args `id` for command `dismiss_conflict`: invalid type: floating point `1e3`, "
       "expected i64"},
      {"dismiss_conflict", R"({"id":9223372036854775808})",
       "invalid args `id` for command `dismiss_conflict`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"dismiss_conflict", R"({"id":null})",
       "invalid args `id` for command `dismiss_conflict`: invalid type: null, expected i64"},
      {"bridge_set_badge", R"({"count":true})",
       "invalid args `count` for command `bridge_set_badge`: invalid type: boolean `true`, "
       "expected i64"},
      // Optional arguments: absent or null is "not given", anything else must have its type.
      {"bridge_share", "{}", nullptr},
      {"bridge_share", R"({"url":null,"text":"hi","title":null})", nullptr},
      {"bridge_share", R"({"url":5})",
       "invalid args `url` for command `bridge_share`: invalid type: integer `5`, expected a "
       "string"},
      {"bridge_save_domain", "{}",
       "invalid args `domain` for command `bridge_save_domain`: command bridge_save_domain "
       "missing required key domain"},
      {"bridge_show_notification", R"({"body":"b"})",
       "invalid args `title` for command `bridge_show_notification`: command "
       "bridge_show_notification missing required key title"},
      {"bridge_show_notification", R"({"title":"t","body":"b"})", nullptr},
      {"pair_device", R"({"code":"123456"})", nullptr},
      {"pair_device", R"({"code":"123456","apiBaseUrl":null,"newAccount":true})", nullptr},
      {"pair_device", R"({"code":"123456","newAccount":"yes"})",
       "invalid args `newAccount` for command `pair_device`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"provision_from_session", R"({"token":"t","deviceId":"d","scopes":null})", nullptr},
      {"provision_from_session", R"({"token":"t","deviceId":"d","scopes":["files:read"]})",
       nullptr},
      {"provision_from_session", R"({"token":"t","deviceId":"d","scopes":"files:read"})",
       "invalid args `scopes` for command `provision_from_session`: invalid type: string "
       "\"files:read\", expected a sequence"},
      {"set_subscriptions",
       R"({"subscriptions":[{"folder_ulid":"01H","include_subfolders":true}]})", nullptr},
      // Extra keys are ignored; a value that is not an object has no keys.
      {"remove_mapping", R"({"id":"m1","extra":[1,{"x":null}]})", nullptr},
      {"remove_mapping", R"(["m1"])",
       "invalid args `id` for command `remove_mapping`: command remove_mapping missing required "
       "key id"},
      {"remove_mapping", R"({"id":"a","id":"b"})",
       "invalid args `id` for command `remove_mapping`: duplicate field `id`"},
      {"get_status", R"("anything")", nullptr},
  };
  for (const Case& c : cases) {
    // Several cases share a command, so the trace needs the argument text too to identify the one
    // that failed.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    CommandResult r = run(c.command, Args::from_json(c.args));
    if (c.error == nullptr) {
      // The error text is read only if this check fails, and in that case the result does hold an
      // error.
      EXPECT_FALSE(is_args_error(r)) << r.error();
    } else {
      // Must be an ASSERT: reading error() from a successful result is not allowed, so the test
      // has to stop here.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The argument name follows the command's own naming, but the fields inside the mapping record are
// snake_case, such as local_path. The line breaks inside the raw string are plain JSON whitespace
// between tokens and don't affect decoding.
TEST(CommandArgs, NestedRecordsKeepTheirOwnKeysAndErrors) {
  CommandResult ok = run("upsert_mapping", Args::from_json(R"({"mapping":{"id":"m","local_path":
      "/tmp/x","include_subfolders":false,"enabled":true,"excluded_folder_ids":[],
      "excluded_local_paths":[]}})"));
  EXPECT_FALSE(is_args_error(ok)) << ok.error();

  CommandResult bad = run("upsert_mapping", Args::from_json(R"({"mapping":5})"));
  ASSERT_FALSE(bad.has_value());
  // Only the start of the message is compared, so the wording after "expected " can change without
  // breaking this test.
  EXPECT_TRUE(bad.error().starts_with(
      "invalid args `mapping` for command `upsert_mapping`: invalid type: integer `5`, expected "))
      << bad.error();
}

TEST(CommandArgs, BytesPayloadFailsTheFirstKeyOnly) {
  CommandResult r = run("remove_mapping", Args::bytes_payload());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `id` for command `remove_mapping`: command remove_mapping expected a "
            "value for key id but the IPC call used a bytes payload");
  // A command without keys never looks at the body.
  EXPECT_FALSE(is_args_error(run("get_status", Args::bytes_payload())));
}

// The decoded values reach the function in parameter order.
struct Seen {
  // Collects what the three functions below were called with. The defaults matter: an id of 0
  // means that dismiss was not reached since the last reset.
  std::optional<std::string> url, text, title;
  int64_t id = 0;
  std::string folder, decision;
};
// The functions are template arguments of command<>, so they can't carry captured state and record
// into this variable instead. It is thread_local, so a test sees the values only if the entry runs
// its function on the test's own thread.
thread_local Seen g_seen;

// Returning nullptr makes a successful result holding JSON null, which the test tells apart from
// an error.
CommandResult share(const CommandContext&, std::optional<std::string> url,
                    std::optional<std::string> text, std::optional<std::string> title) {
  g_seen.url = std::move(url);
  g_seen.text = std::move(text);
  g_seen.title = std::move(title);
  return nullptr;
}
// Both parameters are strings, so swapped arguments would still compile; only the recorded values
// show a mix-up.
CommandResult decide(const CommandContext&, std::string folder, std::string decision) {
  g_seen.folder = std::move(folder);
  g_seen.decision = std::move(decision);
  return nlohmann::ordered_json{{"ok", true}};
}
// Records the id before failing, so one call shows both that the value arrived and that the
// function's own error comes back without an "invalid args" prefix.
CommandResult dismiss(const CommandContext&, int64_t id) {
  g_seen.id = id;
  return std::unexpected(std::string("Kein aktives Konto"));
}

TEST(CommandArgs, ValuesReachTheFunctionInOrder) {
  // Keys are bound to parameters by position: the first name belongs to the first parameter after
  // the context, and so on.
  const Entry table[] = {
      command<&share>("share", Mode::kTask, "url", "text", "title"),
      command<&decide>("decide", Mode::kTask, "folderUlid", "decision"),
      command<&dismiss>("dismiss", Mode::kTask, "id"),
  };
  g_seen = {};
  // The title comes first in the JSON but has to land in the third parameter. url is null and text
  // is absent, and both must arrive as nullopt.
  auto r1 = table[0].run(table[0], {}, Args::from_json(R"({"title":"T","url":null})"));
  ASSERT_TRUE(r1.has_value());
  EXPECT_TRUE(r1->is_null());
  EXPECT_EQ(g_seen.url, std::nullopt);
  EXPECT_EQ(g_seen.text, std::nullopt);
  EXPECT_EQ(g_seen.title, "T");

  // The keys are in the opposite order to the parameters, so decoding by position in the JSON
  // would put "exclude" into folder.
  auto r2 =
      table[1].run(table[1], {}, Args::from_json(R"({"decision":"exclude","folderUlid":"F"})"));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->dump(), R"({"ok":true})");
  EXPECT_EQ(g_seen.folder, "F");
  EXPECT_EQ(g_seen.decision, "exclude");

  auto r3 = table[2].run(table[2], {}, Args::from_json(R"({"id": -7 })"));
  EXPECT_EQ(r3, CommandResult(std::unexpected(std::string("Kein aktives Konto"))));
  EXPECT_EQ(g_seen.id, -7);

  // Nothing of the command runs when an argument fails.
  g_seen = {};
  // The same digits as before, now in a string. The reset just above is what makes the check on id
  // meaningful, since otherwise the -7 of the previous call would still be there.
  auto r4 = table[2].run(table[2], {}, Args::from_json(R"({"id":"-7"})"));
  EXPECT_FALSE(r4.has_value());
  EXPECT_EQ(g_seen.id, 0);
}

TEST(CommandArgs, MalformedBodyHasNoKeys) {
  // The bodies are empty, unclosed, closed after a trailing comma, and followed by extra text. The
  // last two contain a complete "id" member before the mistake, so no key may be handed out until
  // the whole text has been checked.
  for (const char* text : {"", "{", R"({"id":"a",})", R"({"id":"a"} x)"}) {
    SCOPED_TRACE(text);
    Args args = Args::from_json(text);
    EXPECT_EQ(args.find("id"), std::nullopt);
  }
  Args ok = Args::from_json(R"( { "id" : "a b" , "n" : [1, 2] } )");
  // find returns the JSON text of the value, not the decoded value: the string keeps its quotes,
  // and the array below keeps its inner space.
  EXPECT_EQ(ok.find("id"), R"("a b")");
  EXPECT_EQ(ok.find("n"), "[1, 2]");
}

}  // namespace
}  // namespace app::commands
