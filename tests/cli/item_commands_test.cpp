// kelto add, find, list, most-recent, set and delete on a file keychain: the
// main path of each, and its errors with exit code and message.
#include "tests/cli/cli_fixture.h"

#include <sys/stat.h>

#include <fstream>

namespace kelto::clitest {
namespace {

using ItemCommands = KeychainTest;

// The rows are checked one by one, so the test fixes their order and layout as well as their
// values: each name with its colon is padded to 13 characters, as in "service:" plus five spaces.
TEST_F(ItemCommands, AddThenFindShowsAttributesAndDatesButNeverTheSecret) {
  add("example.org", "alice", "hunter2",
      {"-l", "Work mail", "-c", "first one", "-D", "web password", "-g", "app-data"});
  Result found = kelto.run({"find", "-s", "example.org", "-a", "alice"});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  // The whole output is searched, so the secret would be noticed in whatever row it turned up.
  EXPECT_EQ(found.out.find("hunter2"), std::string::npos);
  const auto shown = lines(found.out);
  // This has to be a fatal assertion, because shown[0] to shown[9] are read without a bounds
  // check. Ten rows are the keychain, seven attributes and two dates; an extra row fails here too.
  ASSERT_EQ(shown.size(), 10u) << found.out;
  EXPECT_EQ(shown[0], "keychain:    " + kelto.defaultKeychain());
  EXPECT_EQ(shown[1], "service:     example.org");
  EXPECT_EQ(shown[2], "account:     alice");
  EXPECT_EQ(shown[3], "label:       Work mail");
  EXPECT_EQ(shown[4], "comment:     first one");
  EXPECT_EQ(shown[5], "description: web password");
  EXPECT_EQ(shown[6], "generic:     app-data");
  EXPECT_EQ(shown[7], "valid:       yes");
  // The dates depend on when the test runs, so only the century and the UTC suffix are compared.
  EXPECT_TRUE(shown[8].starts_with("created:     20") && shown[8].ends_with(" UTC")) << shown[8];
  EXPECT_TRUE(shown[9].starts_with("modified:    20")) << shown[9];
  EXPECT_EQ(found.err, "");
}

TEST_F(ItemCommands, PrintsTheSecretOnlyWhenAsked) {
  add("example.org", "alice", "two\nlines\n");  // standard input less its final line feed
  Result secret = kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"});
  EXPECT_EQ(secret.exitCode, 0) << secret.err;
  EXPECT_EQ(secret.out, "two\nlines");  // byte for byte into a pipe

  // With --json the secret becomes one more key of the object. Both --show-secret and -w (used
  // with --json further down) ask for it; without either, the key is absent rather than empty.
  nlohmann::json withSecret = json({"find", "-s", "example.org", "--json", "--show-secret"});
  EXPECT_EQ(withSecret["secret"], "two\nlines");
  nlohmann::json without = json({"find", "-s", "example.org", "--json"});
  EXPECT_FALSE(without.contains("secret"));

  // Bytes that are not text travel as Base64 in JSON, and unchanged with -w alone.
  add("binary", "b", std::string("\xff\xfe\x00\x01", 4), {"-g", "\xc0\xff"});
  // The length 4 is given because a std::string built from the bare literal would stop at the zero
  // byte and hold two bytes.
  EXPECT_EQ(kelto.run({"find", "-s", "binary", "-w"}).out, std::string("\xff\xfe\x00\x01", 4));
  nlohmann::json binary = json({"find", "-s", "binary", "--json", "-w"});
  // The key name tells a reader which encoding was used: a value that is not text moves to
  // "secretBase64" or "genericBase64", and the plain key is left out, as the check on "generic"
  // shows.
  EXPECT_EQ(binary["secretBase64"], "//4AAQ==");
  EXPECT_EQ(binary["genericBase64"], "wP8=");
  EXPECT_FALSE(binary.contains("generic"));
  EXPECT_NE(kelto.run({"find", "-s", "binary"}).out.find("generic:     (2 bytes, not text)\n"), std::string::npos);

  // --secret-file stores every byte exactly, a final line feed included;
  // "-" reads standard input so, and then no password is read there.
  const std::string exact("\x00key\n\n", 6);
  // The contents start with a zero byte, hence the explicit length 6: one zero byte, three letters
  // and two line feeds. Two line feeds at the end would reveal even one being stripped.
  Result fromFile = kelto.run({"add", "-s", "file", "-a", "f", "--secret-file", kelto.writeFile("key.bin", exact)});
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
  EXPECT_EQ(kelto.run({"find", "-s", "file", "-a", "f", "-w"}).out, exact);
  // The same channel as a plain add but a different rule: here "line\n" keeps its line feed, while
  // "two\nlines\n" above lost its last one. The accounts f, stdin and g keep these adds from
  // colliding as duplicates.
  Result fromStdin = kelto.run({"add", "-s", "file", "-a", "stdin", "--secret-file", "-"}, "line\n");
  EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(kelto.run({"find", "-s", "file", "-a", "stdin", "-w"}).out, "line\n");
  Result missingFile = kelto.run({"add", "-s", "file", "-a", "g", "--secret-file", kelto.home() + "/none"});
  EXPECT_EQ(missingFile.exitCode, 2);
  EXPECT_NE(missingFile.err.find("cannot open the secret file"), std::string::npos) << missingFile.err;
  // Two sources for one secret are a usage error, not a matter of precedence.
  EXPECT_EQ(kelto.run({"add", "-s", "file", "-a", "g", "--secret-file", "-", "--secret", "x"}).exitCode, 2);
  // Exit code 3 proves that neither refused add left an item "g" behind.
  EXPECT_EQ(kelto.run({"find", "-s", "file", "-a", "g"}).exitCode, 3);

  // --secret works (with the warning in its help); the prompt and stdin are the safe ways.
  Result flag = kelto.run({"add", "-s", "cli", "-a", "x", "--secret", "from argv"});
  EXPECT_EQ(flag.exitCode, 0) << flag.err;
  EXPECT_EQ(kelto.run({"find", "-s", "cli", "-w"}).out, "from argv");
  Result help = kelto.run({"add", "--help"});
  EXPECT_NE(help.out.find("UNSAFE:"), std::string::npos);
}

// Service and account together identify an item: a second add of the pair exits with 5 whatever
// its other attributes are. With -U the same add replaces the secret and the label instead.
TEST_F(ItemCommands, DuplicateIsRefusedUnlessUpdateReplacesIt) {
  add("example.org", "alice", "first", {"-l", "old"});
  // The exit code alone would not show that the refused add left the stored item as it was, so the
  // listing is compared before and after, and the secret is read back separately with -w.
  const nlohmann::json before = snapshot();
  Result duplicate = kelto.run({"add", "-s", "example.org", "-a", "alice"}, "second");
  EXPECT_EQ(duplicate.exitCode, 5);
  EXPECT_EQ(duplicate.err, "kelto: cannot add the item (service \"example.org\", account \"alice\")" + inDefault() +
                               " (use --update to replace it): An item with the same service and account is already "
                               "in the keychain.\n");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"}).out, "first");

  Result update = kelto.run({"add", "-s", "example.org", "-a", "alice", "-U", "-l", "new"}, "second");
  EXPECT_EQ(update.exitCode, 0) << update.err;
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"}).out, "second");
  nlohmann::json after = snapshot();
  // One item means that the update replaced the old one and did not add a second beside it. The
  // check is fatal because after[0] is read next.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["label"], "new");
}

// Exit code 3 is shared by the commands that need an existing item. The message repeats the
// service and account asked for, and nothing goes to standard output, so a script capturing it
// gets an empty string.
TEST_F(ItemCommands, MissingItemIsNotFound) {
  Result missing = kelto.run({"find", "-s", "nowhere", "-a", "nobody"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "kelto: cannot find the item (service \"nowhere\", account \"nobody\")" + inDefault() +
                             ": No such item is in the keychain.\n");
  EXPECT_EQ(kelto.run({"delete", "-s", "nowhere", "-a", "nobody"}).exitCode, 3);
  EXPECT_EQ(kelto.run({"set", "-s", "nowhere", "-l", "x"}).exitCode, 3);
  EXPECT_EQ(kelto.run({"most-recent", "-s", "nowhere"}).exitCode, 3);
  // An empty list is an answer, not a failure.
  Result none = kelto.run({"list", "-s", "nowhere"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "");
  // With --json an empty result is still a document, the array [], so a parser needs no special
  // case.
  EXPECT_EQ(json({"list", "-s", "nowhere", "--json"}), nlohmann::json::array());
}

// The message names the real reason, from the library's last status: a
// damaged secret says so, with the item, where asking again would not.
TEST_F(ItemCommands, ADamagedItemIsNamedInTheMessage) {
  add("example.org", "alice", "hunter2", {"-l", "L"});
  // The keychain is an SQLite file, so the sqlite3 tool, looked up on the PATH by env, can cut the
  // stored secret to its first 20 bytes. The item has id 1 as the first one added. If the
  // statement matched no row, the find below would succeed and the test would fail.
  Result edit = kelto.runProgram(
      {"/usr/bin/env", "sqlite3", kelto.defaultKeychain(), "UPDATE items SET secret = substr(secret, 1, 20) WHERE id = 1;"});
  ASSERT_EQ(edit.exitCode, 0) << edit.err;
  Result find = kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"});
  EXPECT_EQ(find.exitCode, 1);
  // The message has two parts: the general status, then in parentheses the detail that names the
  // item by its id.
  EXPECT_EQ(find.err, "kelto: cannot read the secret of an item" + inDefault() +
                          ": Stored data is damaged or was tampered with: it could not be decoded. (item 1: its "
                          "secret failed to authenticate)\n");
  // Its attributes are whole: it is still listed.
  EXPECT_EQ(json({"list", "--json"})[0]["label"], "L");
}

// An item deleted behind the keychain's back: the listing of every item
// shows the others, then names the damage (exit 6); named attributes are
// stored by add NAME=VALUE and shown by find.
TEST_F(ItemCommands, NamedAttributesAndAListingThatEndsInDamage) {
  add("example.org", "alice", "1", {"xdg:schema=org.example.Web", "uri=https://example.org"});
  Result shown = kelto.run({"find", "-s", "example.org", "-a", "alice"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // Both rows are searched for as one string, so they must be adjacent and in this order: uri
  // comes before xdg:schema although add was given them the other way round.
  EXPECT_NE(shown.out.find("attribute:   uri=https://example.org\nattribute:   xdg:schema=org.example.Web\n"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(json({"find", "-s", "example.org", "-a", "alice", "--json"})["attributes"]["xdg:schema"], "org.example.Web");
  add("example.org", "bob", "2");
  // Bob is id 2, the second item added. His attribute rows go with him, so no row is left pointing
  // at a missing item; what gives the deletion away is the check over the set of items as a whole.
  Result edit = kelto.runProgram({"/usr/bin/env", "sqlite3", kelto.defaultKeychain(),
                                  "DELETE FROM items WHERE id = 2; DELETE FROM attributes WHERE item = 2;"});
  ASSERT_EQ(edit.exitCode, 0) << edit.err;
  Result list = kelto.run({"list"});
  // Exit code 6 differs from the 1 of a single unreadable secret. Standard output still holds the
  // rows found before the error, so a caller has to look at the exit code to know that the list is
  // incomplete.
  EXPECT_EQ(list.exitCode, 6);
  EXPECT_NE(list.out.find("alice"), std::string::npos) << list.out;
  EXPECT_NE(list.err.find("ended in damage"), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("the keychain's set of items failed to authenticate"), std::string::npos) << list.err;
  // A lookup of the item still there answers.
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"}).out, "1");
}

// NAME=VALUE for a name that is no tag matches a named attribute in find,
// list and delete, with the tags given beside it.
TEST_F(ItemCommands, NamedAttributesSelectWhatFindListAndDeleteMatch) {
  // The three items overlap on purpose: the account alice and the Web schema each match two of
  // them, and each uri matches one. The counts below therefore show which conditions were applied.
  add("web", "alice", "a", {"uri=https://a.example", "xdg:schema=org.example.Web"});
  add("web", "bob", "b", {"uri=https://b.example", "xdg:schema=org.example.Web"});
  add("mail", "alice", "m", {"xdg:schema=org.example.Mail"});
  EXPECT_EQ(kelto.run({"find", "uri=https://b.example", "-w"}).out, "b");
  // The account alone would match two items; the schema narrows them to the one in "mail".
  EXPECT_EQ(kelto.run({"find", "-a", "alice", "xdg:schema=org.example.Mail", "-w"}).out, "m");
  EXPECT_EQ(json({"list", "xdg:schema=org.example.Web", "--json"}).size(), 2u);
  // A tag can also be written as NAME=VALUE. Mixed with a named attribute it is ANDed: two items
  // have the Web schema, and one of those has the account alice.
  nlohmann::json alice = json({"list", "xdg:schema=org.example.Web", "account=alice", "--json"});
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_EQ(alice[0]["attributes"]["uri"], "https://a.example");
  EXPECT_EQ(json({"list", "uri=https://a", "--json"}).size(), 0u);  // whole values only

  Result none = kelto.run({"find", "-s", "web", "uri=https://c.example"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_NE(none.err.find("cannot find items with service=\"web\" uri=\"https://c.example\""), std::string::npos)
      << none.err;
  // Delete refuses to choose between two matches. The count of two at the end of the test confirms
  // it: three items were added and just the later, unambiguous delete removed one.
  Result two = kelto.run({"delete", "xdg:schema=org.example.Web"});
  EXPECT_EQ(two.exitCode, 2);
  EXPECT_NE(two.err.find("2 items match"), std::string::npos) << two.err;
  ASSERT_EQ(kelto.run({"delete", "-s", "web", "uri=https://a.example"}).exitCode, 0);
  EXPECT_EQ(kelto.run({"find", "-s", "web", "-a", "alice"}).exitCode, 3);
  EXPECT_EQ(json({"list", "--json"}).size(), 2u);
}

TEST_F(ItemCommands, ListShowsAnAlignedTableOfTheMatches) {
  add("mail.example.org", "alice", "1", {"-l", "Work"});
  add("mail.example.org", "bob-the-builder", "2");
  add("chat", "alice", "3", {"-l", "Work"});
  Result table = kelto.run({"list", "-s", "mail.example.org"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  const auto rows = lines(table.out);
  ASSERT_EQ(rows.size(), 3u) << table.out;
  // Each column is as wide as its widest cell, header included, plus two spaces: 16 + 2 for
  // "mail.example.org", 15 + 2 for "bob-the-builder", and 5 + 2 for the header LABEL, which is
  // longer than "Work".
  EXPECT_TRUE(rows[0].starts_with("SERVICE           ACCOUNT          LABEL  VALID  MODIFIED")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("mail.example.org  alice            Work   yes    20")) << rows[1];
  // Bob has no label. The empty cell is still padded to its seven characters, which keeps the
  // later columns in line.
  EXPECT_TRUE(rows[2].starts_with("mail.example.org  bob-the-builder         yes    20")) << rows[2];

  // Attributes by name or four-character code, ANDed.
  EXPECT_EQ(json({"list", "label=Work", "--json"}).size(), 2u);
  // labl and acct are the codes for label and account. Alice's two items, in mail.example.org and
  // in chat, both carry the label Work, so both remain.
  EXPECT_EQ(json({"list", "labl=Work", "acct=alice", "--json"}).size(), 2u);
  nlohmann::json chat = json({"list", "label=Work", "service=chat", "--json"});
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["service"], "chat");
  EXPECT_EQ(json({"list", "--json"}).size(), 3u);
}

TEST_F(ItemCommands, JsonRoundTripsThroughListAndFind) {
  // The three items cover the values that are hard to carry over: text outside ASCII with quotes
  // and backslashes, an item marked invalid with a generic value, and an empty account.
  add("example.org", "alice", "1", {"-l", "Ünïcode ✓", "-c", "quote \" and \\ backslash", "-D", "web"});
  add("example.org", "bob", "2", {"--invalid", "-g", "bytes"});
  add("other", "", "3");
  const nlohmann::json all = json({"list", "--json"});
  ASSERT_EQ(all.size(), 3u);
  for (const auto& item : all) {
    const std::string service = item["service"], account = item["account"];
    // Find and list must produce the same object for an item, field for field. For the third item
    // this passes an empty string to -a, which has to match the empty account and not be taken as
    // a missing option.
    EXPECT_EQ(json({"find", "-s", service, "-a", account, "--json"}), item);
    // Every value read back from JSON finds the same item again.
    nlohmann::json again = json({"list", "service=" + service, "account=" + account,
                                 "label=" + item["label"].get<std::string>(),
                                 "comment=" + item["comment"].get<std::string>(), "--json"});
    // get<std::string>() throws on null, so label and comment must be strings even for items added
    // without them. An unset comment is read back as "" and the argument "comment=" then has to
    // match it.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], item);
  }
  // These indexes rely on the listing keeping the order in which the items were added: alice
  // first, then bob with --invalid.
  EXPECT_EQ(all[1]["valid"], false);
  EXPECT_EQ(all[0]["valid"], true);
  EXPECT_EQ(all[0]["label"], "Ünïcode ✓");
}

TEST_F(ItemCommands, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  add("example.org", "alice", "secret");
  const nlohmann::json before = snapshot();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The name of 256 letters is one byte over the limit. In the set case "label=ok" comes before
  // the bad tag, so applying arguments one at a time would leave a changed label for the snapshot
  // to catch. Note that find, list and add take an unknown name such as uri as a named attribute,
  // while set refuses one.
  const Case cases[] = {
      {{"list", "label"}, "malformed attribute \"label\": expected TAG=VALUE"},
      {{"list", std::string(256, 'n') + "=1"}, "is longer than 255 bytes"},
      {{"find", "uri=\xff"}, "the value of \"uri\" is not valid UTF-8 text"},
      {{"delete", "=x"}, "the tag before '=' is missing"},
      {{"add", "-s", "new", "-a", "x", "label"}, "malformed attribute \"label\": expected TAG=VALUE"},
      {{"add", "-s", "new", "-a", "x", "=x"}, "the tag before '=' is missing"},
      {{"add", "-s", "new", "-a", "x", "service=other"}, "give the service and account with --service"},
      {{"add", "-s", "new\xff", "-a", "x"}, "--service is not valid UTF-8 text: \"new\\xFF\""},
      {{"set", "-s", "example.org", "-a", "alice", "labl"}, "malformed attribute \"labl\""},
      {{"set", "-s", "example.org", "-a", "alice", "label=ok", "nope=1"}, "unknown attribute tag \"nope\""},
      {{"set", "-s", "example.org", "-a", "alice"}, "nothing to change"},
      {{"most-recent", "-s", "example.org", "created"}, "malformed attribute \"created\""},
      {{"find"}, "name the item with --service, --account and/or attributes to match"},
      {{"delete"}, "name the item with --service, --account and/or attributes to match"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"list", "--frob"}, "The following argument was not expected: --frob"},
      {{"add", "-a", "x"}, "--service is required"},
      {{"set", "-s", "example.org", "--valid", "--invalid"}, "excludes"},
  };
  for (const auto& c : cases) {
    // Every case gets a secret on standard input, so an add that slipped past its argument checks
    // would have something to store and would show up in the snapshot.
    Result result = kelto.run(c.args, "new secret");
    EXPECT_EQ(result.exitCode, 2) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.starts_with("kelto: ")) << result.err;
    // Errors from option parsing and from the commands themselves share one form: a single line
    // starting with "kelto: ", with exit code 2 and nothing on standard output.
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-w"}).out, "secret");
}

// The two dates are set to give different orders. By modification it is a (2030), c (2029), b
// (2025); by creation it is c (2032), b (2031), a (2020). No item can win both by accident.
TEST_F(ItemCommands, MostRecentPicksByModificationOrCreationDate) {
  add("svc", "a", "1", {"-l", "L"});
  add("svc", "b", "2", {"-l", "L"});
  add("svc", "c", "3");
  // Dates have whole seconds; stored dates make the order plain.
  ASSERT_EQ(kelto.run({"set", "-s", "svc", "-a", "a", "modified=20300101000000Z", "created=20200101000000Z"}).exitCode, 0);
  ASSERT_EQ(kelto.run({"set", "-s", "svc", "-a", "b", "modified=20250101000000Z", "created=20310101000000Z"}).exitCode, 0);
  ASSERT_EQ(kelto.run({"set", "-s", "svc", "-a", "c", "modified=20290101000000Z", "created=20320101000000Z"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    const char* account;
  };
  // The default is the same as --modified. The label matters for --added: c is the newest overall
  // but has no label, so "label=L" leaves a and b, and b wins with 2031 against 2020.
  const Case cases[] = {
      {{"most-recent", "-s", "svc"}, "a"},
      {{"most-recent", "-s", "svc", "--modified"}, "a"},
      {{"most-recent", "-s", "svc", "--added"}, "c"},
      {{"most-recent", "label=L", "--added"}, "b"},
      {{"most-recent", "label=L"}, "a"},
      {{"most-recent", "-s", "svc", "account=b"}, "b"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    nlohmann::json pick = json(args);
    EXPECT_EQ(pick["account"], c.account) << args.back();
  }
  EXPECT_EQ(kelto.run({"most-recent", "-s", "svc", "--added", "-w"}).out, "3");
  // The date is entered as 20300101000000Z and comes back in JSON with separators, as
  // 2030-01-01T00:00:00Z.
  EXPECT_EQ(json({"most-recent", "-s", "svc", "--json"})["modified"], "2030-01-01T00:00:00Z");

  Result none = kelto.run({"most-recent", "label=none"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_EQ(none.err, "kelto: cannot find items with label=\"none\"" + inDefault() + ": No such item is in the keychain.\n");
  // The two orders exclude each other, so giving both is a usage error.
  EXPECT_EQ(kelto.run({"most-recent", "--added", "--modified"}).exitCode, 2);
}

TEST_F(ItemCommands, SetChangesAttributesSecretAndValidity) {
  add("example.org", "alice", "old secret", {"-l", "before"});
  // One call changes attributes, validity and secret together. --new-secret takes the new secret
  // from standard input; the later set calls go without it, and the secret is still "new secret"
  // at the end.
  Result set = kelto.run({"set", "-s", "example.org", "-a", "alice", "-l", "after", "-c", "note", "--invalid",
                          "--new-secret"},
                         "new secret");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  nlohmann::json item = json({"find", "-s", "example.org", "--json", "-w"});
  EXPECT_EQ(item["label"], "after");
  EXPECT_EQ(item["comment"], "note");
  EXPECT_EQ(item["valid"], false);
  EXPECT_EQ(item["secret"], "new secret");
  EXPECT_EQ(kelto.run({"set", "-s", "example.org", "--valid"}).exitCode, 0);
  EXPECT_EQ(json({"find", "-s", "example.org", "--json"})["valid"], true);

  // Renaming onto another item's service and account is refused; nothing changes.
  add("example.org", "bob", "bob's");
  const nlohmann::json before = snapshot();
  // The rename is combined with a new label on purpose: the snapshot must be equal afterwards, so
  // the label may not be stored when the rename is refused.
  Result clash = kelto.run({"set", "-s", "example.org", "-a", "alice", "account=bob", "-l", "clash"});
  EXPECT_EQ(clash.exitCode, 5);
  EXPECT_EQ(clash.err, "kelto: cannot change the item (service \"example.org\", account \"alice\")" + inDefault() +
                           ": An item with the same service and account is already in the keychain.\n");
  EXPECT_EQ(snapshot(), before);
  // Renaming to a free account works, and the secret can still be read under the new name.
  EXPECT_EQ(kelto.run({"set", "-s", "example.org", "-a", "alice", "account=carol"}).exitCode, 0);
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-a", "carol", "-w"}).out, "new secret");
}

TEST_F(ItemCommands, SetAndDeleteNeedExactlyOneItem) {
  add("shared", "a", "1");
  add("shared", "b", "2");
  // A selector that matches several items exits with 2, as a request to be made more precise, and
  // not with the 3 of a missing item. The message gives the number of matches.
  Result ambiguous = kelto.run({"delete", "-s", "shared"});
  EXPECT_EQ(ambiguous.exitCode, 2);
  EXPECT_EQ(ambiguous.err, "kelto: 2 items match the item (service \"shared\")" + inDefault() +
                               "; name one with both --service and --account\n");
  EXPECT_EQ(kelto.run({"set", "-s", "shared", "-l", "x"}).exitCode, 2);
  // Both refused commands must leave the two items in place, not act on the first match.
  EXPECT_EQ(snapshot().size(), 2u);

  Result removed = kelto.run({"delete", "-s", "shared", "-a", "a"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(kelto.run({"find", "-s", "shared", "-a", "a"}).exitCode, 3);
  // Now one item has that service: the service alone names it.
  EXPECT_EQ(kelto.run({"delete", "-s", "shared"}).exitCode, 0);
  EXPECT_EQ(snapshot(), nlohmann::json::array());
  Result again = kelto.run({"delete", "-s", "shared", "-a", "b"});
  EXPECT_EQ(again.exitCode, 3);
  EXPECT_NE(again.err.find("No such item is in the keychain."), std::string::npos);
}

TEST_F(ItemCommands, WrongPasswordAndLockedKeychain) {
  add("example.org", "alice", "secret");
  const std::string keychain = kelto.defaultKeychain();
  // The raw bytes are kept because comparing the file itself also catches a write that would not
  // show in the listed items.
  const std::string before = kelto.readFile(keychain);

  // The add above still needed this setting. Without it the keychain stays locked, and each run
  // below has to bring its own password.
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  Result locked = kelto.run({"find", "-s", "example.org", "-w"});
  EXPECT_EQ(locked.exitCode, 4);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err, "kelto: keychain \"" + keychain +
                            "\" is locked and no password was given: use --password-file, set "
                            "KELTO_KEYCHAIN_PASSWORD_FILE, or run at a terminal\n");
  // Standard input gives the password when it carries nothing else...
  Result fromStdin = kelto.run({"find", "-s", "example.org", "-w"}, std::string(kPassword) + "\n");
  EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, "secret");
  // ...but not when it carries the secret.
  Result busy = kelto.run({"add", "-s", "new", "-a", "x"}, "a secret");
  EXPECT_EQ(busy.exitCode, 4);
  EXPECT_NE(busy.err.find("(standard input carries the secret)"), std::string::npos) << busy.err;

  Result wrongStdin = kelto.run({"find", "-s", "example.org"}, "not it\n");
  EXPECT_EQ(wrongStdin.exitCode, 4);
  EXPECT_EQ(wrongStdin.err, "kelto: cannot unlock keychain \"" + keychain +
                                "\" with the password read from standard input: The password is not correct for "
                                "this keychain.\n");

  // This wrong value stays set for the rest of the test. The --password-file runs below therefore
  // also show that the option wins over the setting: one error names the file, and the last find
  // succeeds.
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD", "wrong");
  Result wrongSetting = kelto.run({"list"});
  EXPECT_EQ(wrongSetting.exitCode, 4);
  EXPECT_NE(wrongSetting.err.find("with the password of the setting KELTO_KEYCHAIN_PASSWORD: The password is not "
                                  "correct for this keychain."),
            std::string::npos)
      << wrongSetting.err;

  const std::string wrongFile = kelto.writeFile("wrong", "wrong\n");
  Result wrongFlag = kelto.run({"--password-file", wrongFile, "delete", "-s", "example.org"});
  EXPECT_EQ(wrongFlag.exitCode, 4);
  EXPECT_NE(wrongFlag.err.find("with the password from \"" + wrongFile + "\""), std::string::npos);

  // The password in this file is right, but its mode is refused first. That is exit code 2, a
  // usage problem, and not the 4 of a failed unlock.
  const std::string openFile = kelto.writeFile("open", std::string(kPassword) + "\n", 0644);
  Result exposed = kelto.run({"find", "-s", "example.org", "--password-file", openFile});
  EXPECT_EQ(exposed.exitCode, 2);
  EXPECT_EQ(exposed.err, "kelto: the password file \"" + openFile +
                             "\" is readable by group or others (mode 0644); make it private (chmod 600)\n");

  EXPECT_EQ(kelto.readFile(keychain), before);  // no failure above wrote anything
  Result right = kelto.run({"find", "-s", "example.org", "-w", "--password-file", passwordFile});
  EXPECT_EQ(right.out, "secret");
}

TEST_F(ItemCommands, UnknownKeychainAndFileThatIsNotAKeychain) {
  // The parent directory is missing as well, so the stat below can show that the refused add did
  // not even create "no".
  const std::string nowhere = kelto.home() + "/no/such.keychain";
  Result unknown = kelto.run({"-k", nowhere, "find", "-s", "x"});
  EXPECT_EQ(unknown.exitCode, 3);
  EXPECT_EQ(unknown.err, "kelto: cannot open keychain \"" + nowhere + "\": The keychain does not exist.\n");
  // The keychain can be named after the command with --keychain as well as before it with -k.
  Result unknownAdd = kelto.run({"add", "-s", "x", "--keychain", nowhere}, "secret");
  EXPECT_EQ(unknownAdd.exitCode, 3);  // only the default keychain is made on first use
  struct stat st{};
  EXPECT_NE(stat((kelto.home() + "/no").c_str(), &st), 0);

  const std::string notes = kelto.writeFile("notes.txt", "just some text, not a keychain\n");
  // A writing command, a reading one and one that takes the path as a plain argument all stop at
  // opening the file, with the same message.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-k", notes, "add", "-s", "x"}, {"-k", notes, "list"}, {"keychain", "info", notes}}) {
    Result invalid = kelto.run(args, "secret");
    EXPECT_EQ(invalid.exitCode, 1) << invalid.err;
    EXPECT_EQ(invalid.err, "kelto: cannot open keychain \"" + notes +
                               "\": The keychain is not valid: it is not a keychain, or its file is damaged.\n");
  }
  // Even the add must leave the foreign file exactly as it was.
  EXPECT_EQ(kelto.readFile(notes), "just some text, not a keychain\n");
}

TEST_F(ItemCommands, ShowsStoredControlCharactersEscaped) {
  // The label holds terminal escape sequences and the comment a line feed. Printed raw, the first
  // would change the title and colour of a terminal, and the second would start a new row in the
  // output of find.
  add("example.org", "mallory", "x", {"-l", "\x1b]0;pwned\x07red\x1b[31m", "-c", "two\nlines"});
  Result text = kelto.run({"find", "-s", "example.org"});
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  // Control characters are written as \x and two upper-case hex digits, so byte 1b becomes \x1B; a
  // line feed becomes \n.
  EXPECT_NE(text.out.find("label:       \\x1B]0;pwned\\x07red\\x1B[31m\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("comment:     two\\nlines\n"), std::string::npos);
  Result table = kelto.run({"list"});
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
  // JSON keeps the exact value (escaped by JSON itself).
  EXPECT_EQ(json({"find", "-s", "example.org", "--json"})["label"], "\x1b]0;pwned\x07red\x1b[31m");
}

// No keychain exists until the first add makes the default one.
class FirstUse : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a keychain created in one test is not
  // seen by the next.
  Kelto kelto;
};

TEST_F(FirstUse, AddCreatesTheDefaultKeychainFromThePasswordSetting) {
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD", "ci password");
  // Find does not create the keychain, even with a password at hand; only the add below does.
  Result find = kelto.run({"find", "-s", "example.org"});
  EXPECT_EQ(find.exitCode, 3);
  EXPECT_EQ(find.err, "kelto: cannot open keychain \"" + kelto.defaultKeychain() + "\": The keychain does not exist.\n");

  Result add = kelto.run({"add", "-s", "example.org", "-a", "alice"}, "hunter2");
  ASSERT_EQ(add.exitCode, 0) << add.err;
  // The notice goes to standard error, apart from any output a script may capture.
  EXPECT_EQ(add.err, "kelto: created the default keychain \"" + kelto.defaultKeychain() + "\"\n");
  struct stat st{};
  ASSERT_EQ(stat(kelto.defaultKeychain().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"}).out, "hunter2");

  // A different password must now fail, which shows that the keychain was really created with "ci
  // password" and that no unlocked state is carried from one run to the next.
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD", "another");
  EXPECT_EQ(kelto.run({"find", "-s", "example.org"}).exitCode, 4);
}

TEST_F(FirstUse, WithoutAnyPasswordNothingIsCreated) {
  Result add = kelto.run({"add", "-s", "example.org", "-a", "alice"}, "hunter2");
  // Exit code 2 and not 4: there is no locked keychain yet, only a missing password for a new one.
  // Standard input cannot supply it, since it carries the secret.
  EXPECT_EQ(add.exitCode, 2);
  EXPECT_EQ(add.err, "kelto: no password for the new keychain \"" + kelto.defaultKeychain() +
                         "\" (standard input carries the secret): use --password-file or set "
                         "KELTO_KEYCHAIN_PASSWORD_FILE\n");
  struct stat st{};
  EXPECT_NE(stat(kelto.defaultKeychain().c_str(), &st), 0);
}

TEST_F(FirstUse, APasswordFileGivenOnTheCommandLineCreatesIt) {
  const std::string file = kelto.home() + "/pw";
  {
    // The inner block closes the stream, so the password is written out before kelto reads the
    // file.
    std::ofstream out(file);
    out << "from a file\n";
  }
  // A new file gets its mode from the umask, which often leaves it readable by others, and kelto
  // refuses such a password file.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Result add = kelto.run({"add", "--password-file", file, "-s", "example.org", "-a", "alice"}, "hunter2");
  ASSERT_EQ(add.exitCode, 0) << add.err;
  // The setting holds the text without a line feed. That it unlocks the keychain shows that the
  // line feed at the end of the password file was dropped when the keychain was made.
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD", "from a file");
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"}).out, "hunter2");
}

}  // namespace
}  // namespace kelto::clitest
