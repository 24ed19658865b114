// kelto copy, export, import, keychain backup and restore: every attribute, both dates
// and the secret arrive byte for byte; what cannot be carried is reported.
#include "tests/cli/cli_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

namespace kelto::clitest {
namespace {

// Base64 of some bytes, as an export holds them.
std::string encode(std::string_view bytes) {
  // The position of a character in this table is its six-bit value, so A stands for 0 and / for
  // 63.
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Three bytes become four digits. "svc" is 0x737663, which splits into 28, 55, 25 and 35 and
  // gives "c3Zj", the form the literal exports in the tests below use. Empty input never enters
  // the loop and gives an empty string.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    // Without the cast a byte of 0x80 or more would be sign-extended where char is signed, and its
    // high ones would be ORed over the byte before it.
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    text += digits[(v >> 18) & 63];
    text += digits[(v >> 12) & 63];
    // A last group that is short still yields four characters, with '=' for each missing byte: "u"
    // gives "dQ==" and "22" gives "MjI=".
    text += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return text;
}

// Shared ground of the tests: fill() puts known items into the default keychain, which commands
// without -k use as their source, and the helpers read any other keychain through -k so that both
// sides can be compared.
class Transfer : public KeychainTest {
 protected:
  // A file keychain at `name` in HOME with the test password.
  std::string makeKeychain(const std::string& name) {
    // A failed create is reported with EXPECT and the path is returned all the same. ASSERT cannot
    // be used here, because it leaves the function with a plain return and this one has a value to
    // give.
    const std::string location = kelto.home() + "/" + name;
    std::vector<std::string> create{"keychain", "create", location};
    for (auto& a : cheapKdf()) create.push_back(a);
    Result made = kelto.run(create);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return location;
  }

  // The list is parsed JSON, so it can be compared as a whole with snapshot(). Arrays compare in
  // order, so the order of the items counts as well as their fields.
  nlohmann::json listOf(const std::string& location) { return json({"-k", location, "list", "--json"}); }
  // The output is returned untrimmed: a comparison with the expected bytes also proves that -w
  // adds no newline of its own. A failed find is reported here, and the caller then compares
  // whatever was printed.
  std::string secretOf(const std::string& location, const std::string& service, const std::string& account) {
    Result found = kelto.run({"-k", location, "find", "-s", service, "-a", account, "-w"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    return found.out;
  }

  // Items with every kind of value: text attributes, bytes, a binary secret,
  // no validity flag, an empty secret.
  void fill() {
    // The order of these three adds matters: tests address the exported items by index, with alice
    // at 0, bob at 1 and the item without an account at 2.
    add("example.org", "alice", "s3cret", {"-l", "Alice", "-c", "note", "-D", "web", "type=abcd", "crtr=kelt"});
    // The lengths are given because these values hold zero bytes. Built from the literal alone,
    // the secret would end after \xff and the -g value would be empty.
    add("example.org", "bob", std::string("\xff\x00\n\x01", 4), {"-g", std::string("\x00\xfe", 2), "--invalid"});
    add("other", "", "", {"nega="});
  }
};

// The target does not exist beforehand, so this covers both its creation and the copying. The
// result is compared through list, find and export, since one view alone may leave out fields.
TEST_F(Transfer, CopyCarriesEveryAttributeDatesAndSecretAndCreatesTheTarget) {
  fill();
  const std::string target = kelto.home() + "/copy.keychain";
  Result copy = kelto.run({"copy", "--to", target});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_NE(copy.err.find("created keychain"), std::string::npos) << copy.err;
  EXPECT_NE(copy.err.find("added 3, replaced 0, already there 0, skipped 0, not carried 0"), std::string::npos)
      << copy.err;
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes. What is left must be read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Dates included: the copy's list is the source's, field for field.
  EXPECT_EQ(listOf(target), snapshot());
  EXPECT_EQ(json({"-k", target, "find", "-s", "example.org", "-a", "alice", "--json"}),
            json({"find", "-s", "example.org", "-a", "alice", "--json"}));
  // This secret holds 0xff, a zero byte and a newline, so it would expose text conversion, a cut
  // at the zero byte or a trimmed line end.
  EXPECT_EQ(secretOf(target, "example.org", "bob"), std::string("\xff\x00\n\x01", 4));
  EXPECT_EQ(secretOf(target, "other", ""), "");
  // Every tag, the ones kelto does not show included, through the export.
  nlohmann::json from = json({"export"}), to = json({"-k", target, "export"});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(from["items"][i]["attributes"], to["items"][i]["attributes"]) << i;
  // The value given to fill() as crtr=kelt: "kel" encodes to "a2Vs" and the lone "t" to "dA==".
  EXPECT_EQ(to["items"][0]["attributes"]["crtr"], "a2VsdA==");
  EXPECT_FALSE(to["items"][2]["attributes"].contains("nega"));  // no flag stays no flag
}

TEST_F(Transfer, ExistingItemsAreSkippedOrReplacedAndARepeatedCopyChangesNothing) {
  fill();
  const std::string target = makeKeychain("target.keychain");
  // The target gets its own alice with another secret before the copy, so one of the three source
  // items collides and the other two do not.
  kelto.run({"-k", target, "add", "-s", "example.org", "-a", "alice"}, "theirs");
  Result copy = kelto.run({"copy", "--to", target});
  // An item skipped because the target differs is not a failure: the exit code stays 0 and the
  // message on stderr is the sign of it.
  EXPECT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_NE(copy.err.find("kelto: skipped service \"example.org\", account \"alice\", label \"Alice\": the target "
                          "holds a different item"),
            std::string::npos)
      << copy.err;
  EXPECT_EQ(secretOf(target, "example.org", "alice"), "theirs");

  // The first copy added bob and the item without an account, so these two now count as already
  // there, while alice still differs and is skipped again.
  Result again = kelto.run({"copy", "--to", target});
  EXPECT_NE(again.err.find("added 0, replaced 0, already there 2, skipped 1"), std::string::npos) << again.err;

  // With --dry-run the replacement is announced but not made, which is why the secret is read
  // again afterwards and must still be "theirs".
  Result dry = kelto.run({"copy", "--to", target, "--update", "--dry-run"});
  EXPECT_NE(dry.err.find("would replace service \"example.org\", account \"alice\""), std::string::npos) << dry.err;
  EXPECT_EQ(secretOf(target, "example.org", "alice"), "theirs");

  Result update = kelto.run({"copy", "--to", target, "-U"});
  EXPECT_NE(update.err.find("added 0, replaced 1, already there 2"), std::string::npos) << update.err;
  EXPECT_EQ(secretOf(target, "example.org", "alice"), "s3cret");
  // After the replacement the whole lists agree, dates included, so the replaced item must have
  // taken over the dates of the source and not the time of the copy.
  EXPECT_EQ(listOf(target), snapshot());
}

TEST_F(Transfer, CopySelectsByServiceAccountAndAttributes) {
  fill();
  const std::string target = makeKeychain("target.keychain");
  // Both conditions must hold together: bob shares the service but has no description, so alice is
  // the one match.
  ASSERT_EQ(kelto.run({"copy", "--to", target, "-s", "example.org", "desc=web"}).exitCode, 0);
  nlohmann::json copied = listOf(target);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0]["account"], "alice");
  // An empty account is a condition of its own and matches the item added with "". Were it read as
  // no condition, bob would come along too and the count below would be 3 instead of 2.
  ASSERT_EQ(kelto.run({"copy", "--to", target, "-a", ""}).exitCode, 0);
  EXPECT_EQ(listOf(target).size(), 2u);
  // Source and target are the same keychain here, which is refused as a usage error with code 2.
  Result same = kelto.run({"copy", "--to", kelto.defaultKeychain()});
  EXPECT_EQ(same.exitCode, 2);
}

// Each item is added whole in one change: `kelto copy` killed at random
// moments leaves every item of the target whole (all attributes, both dates,
// the secret) or absent, and a copy run again finishes the job.
TEST_F(Transfer, ACopyKilledAtAnyMomentLeavesWholeItemsAndARerunFinishes) {
  constexpr int kItems = 240, kRounds = 30;
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    // The dates are fixed and differ from each other and from the time of the run, so a copy that
    // stamped its own time or mixed up the two would not match. The service differs per item and
    // serves as the key of the maps below.
    nlohmann::json attributes = {{"svce", encode("svc-" + n)},           {"acct", encode("acct")},
                                 {"labl", encode("label " + n)},         {"icmt", encode("comment " + n)},
                                 {"gena", encode(std::string("\x00\x01", 2) + n)}, {"cdat", encode("20240102030405Z")},
                                 {"mdat", encode("20250607080910Z")}};
    items.push_back({{"attributes", attributes}, {"secretBase64", encode("secret-" + n)}});
  }
  const std::string file = kelto.writeFile(
      "items.json", nlohmann::json({{"format", "kelto-export"}, {"version", 1}, {"items", items}}).dump());
  Result imported = kelto.run({"import", "--input", file});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  // The reference is what the source keychain exports after the import, not the JSON built above,
  // so both sides of the later comparisons went through the same export.
  const nlohmann::json source = json({"export", "--with-secrets"})["items"];
  ASSERT_EQ(source.size(), static_cast<std::size_t>(kItems));
  std::map<std::string, nlohmann::json> bySource;
  for (auto item : source) {
    // The index is dropped so that an item matches wherever it stands in either export.
    item.erase("index");
    bySource[item["attributes"]["svce"].get<std::string>()] = item;
  }

  const std::string target = makeKeychain("target.keychain");
  // One undisturbed copy is timed to learn the range for the kills. It includes creating its
  // target, and some rounds may therefore finish before their kill comes.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kelto.run({"copy", "--to", kelto.home() + "/timing.keychain"}).exitCode, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // The fixed seed repeats the same sequence of random numbers, but where a kill lands still
  // depends on the speed of the machine and on the time measured above.
  std::mt19937 random(20261224);
  std::uniform_int_distribution<long> delay(0, whole.count());
  int killed = 0, partial = 0;
  // The number of items in the target after the round before. It carries over because the rounds
  // go on filling the same target until it is full.
  std::size_t held = 0;
  // The last rounds go on until a killed copy leaves a part, for the rerun to finish.
  int round = 0;
  // After 30 rounds the loop stops unless the target is full at that point. It then goes on, at
  // most to 60 rounds, until a round ends with less than the full 240.
  for (; round < kRounds || (held == static_cast<std::size_t>(kItems) && round < 2 * kRounds); ++round) {
    if (held == static_cast<std::size_t>(kItems)) {
      // Full: start again on an empty target, so the kills keep landing inside adds.
      for (const char* side : {"", "-wal", "-shm"}) std::remove((target + side).c_str());
      makeKeychain("target.keychain");
      // The new target is empty, so the count must start over as well; otherwise the check below
      // that no items were lost would compare against the 240 of the deleted file.
      held = 0;
    }
    const int code = kelto.runKilledAfter({"copy", "--to", target}, std::chrono::microseconds(delay(random)));
    // A run ended by the kill is reported as 137, that is 128 plus signal 9. Any other end means
    // the copy finished first, and then it must have succeeded.
    if (code == 128 + 9) ++killed;
    else ASSERT_EQ(code, 0) << "round " << round;
    const nlohmann::json now = json({"-k", target, "export", "--with-secrets"})["items"];
    // A kill may stop progress but must not undo it: items that earlier rounds left in the target
    // have to be there still.
    EXPECT_GE(now.size(), held) << "round " << round;
    held = now.size();
    // Neither empty nor full means that the kill fell between two adds or inside one, which is the
    // case this test is after.
    if (held != 0 && held != static_cast<std::size_t>(kItems)) ++partial;
    for (auto item : now) {
      item.erase("index");
      // Looking up an unknown service inserts a null into the map, which differs from any item, so
      // an item the source never had fails here as a mismatch.
      EXPECT_EQ(item, bySource[item["attributes"]["svce"].get<std::string>()]) << "round " << round;
    }
  }
  std::printf("copy kill loop: %d rounds, %d killed, %d left a part of the items; %zu of %d items held before the last "
              "run (a whole copy: %lld us)\n",
              round, killed, partial, held, kItems, static_cast<long long>(whole.count()));
  // If no round left a part of the items, the kills missed the adds and the comparisons above
  // would have shown nothing about interrupted copies.
  EXPECT_GT(partial, 0);
  Result rerun = kelto.run({"copy", "--to", target});
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  nlohmann::json finished = json({"-k", target, "export", "--with-secrets"})["items"];
  for (auto& item : finished) item.erase("index");
  // The counts are compared before the map is built, because the map would fold two items of the
  // same service into one and hide a duplicate.
  ASSERT_EQ(finished.size(), source.size());
  std::map<std::string, nlohmann::json> byTarget;
  for (const auto& item : finished) byTarget[item["attributes"]["svce"].get<std::string>()] = item;
  for (const auto& [service, item] : bySource) EXPECT_EQ(byTarget[service], item) << service;
}

TEST_F(Transfer, ExportAndImportRoundTripLosslessly) {
  fill();
  Result bare = kelto.run({"export"});
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  nlohmann::json document = nlohmann::json::parse(bare.out);
  EXPECT_EQ(document["format"], "kelto-export");
  EXPECT_EQ(document["version"], 1);
  EXPECT_EQ(document["withSecrets"], false);
  EXPECT_EQ(document["items"].size(), 3u);
  // The bare export leaves the key out altogether instead of writing it empty, so a missing secret
  // can be told from an empty one, which is a valid value.
  EXPECT_FALSE(document["items"][0].contains("secretBase64"));
  EXPECT_EQ(bare.out.find("s3cret"), std::string::npos);
  // Indexing a JSON object that is not const yields null for an absent key, so this holds whether
  // the key is missing or written as null.
  EXPECT_EQ(document["items"][1]["accountBase64"].is_null(), true);  // "bob" is text
  EXPECT_EQ(document["items"][1]["account"], "bob");

  const std::string file = kelto.home() + "/export.json";
  ASSERT_EQ(kelto.run({"export", "--with-secrets", "-o", file}).exitCode, 0);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kelto.run({"export", "-o", file}).exitCode, 1);  // never over an existing file

  const std::string target = kelto.home() + "/imported.keychain";
  // The target is not created beforehand, so the import has to do that itself, as copy does.
  Result imported = kelto.run({"-k", target, "import", "-i", file});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(listOf(target), snapshot());
  EXPECT_EQ(secretOf(target, "example.org", "bob"), std::string("\xff\x00\n\x01", 4));
  // Only the item arrays are compared, not the fields around them. Secrets are included on both
  // sides, so a second export proves the round trip in full.
  EXPECT_EQ(nlohmann::json::parse(kelto.run({"-k", target, "export", "--with-secrets"}).out)["items"],
            nlohmann::json::parse(kelto.readFile(file))["items"]);

  // Without secrets nothing can be imported, and each item says why.
  const std::string other = makeKeychain("other.keychain");
  Result noSecrets = kelto.run({"-k", other, "import", "-i", "-"}, bare.out);
  // A well-formed export without secrets is not malformed: it ends with code 1 and a line per
  // item, counted from 1, whereas the broken documents of the next test end with 2.
  EXPECT_EQ(noSecrets.exitCode, 1);
  EXPECT_NE(noSecrets.err.find("not carried: item 1 (service \"example.org\", account \"alice\", label \"Alice\") has "
                               "no secret in the export"),
            std::string::npos)
      << noSecrets.err;
  EXPECT_EQ(listOf(other).size(), 0u);
}

TEST_F(Transfer, ImportRefusesMalformedExportsBeforeWriting) {
  const std::string target = makeKeychain("target.keychain");
  // The entries break one thing at a time: the JSON itself, the format as another name, an array
  // or null, the version, an attribute tag, a character outside Base64, and a secret that is a
  // number. The rest of an entry stays well formed, so the refusal can be tied to that one fault.
  const char* const bad[] = {
      "not json",
      R"({"format": "other", "version": 1, "items": []})",
      R"({"format": ["kelto-export", 1], "version": 1, "items": []})",
      R"({"format": null, "version": 1, "items": []})",
      R"({"format": "kelto-export", "version": 2, "items": []})",
      R"({"format": "kelto-export", "version": 1, "items": [{"attributes": {"svce": "c3Zj", "zzzz": "AA=="}, "secretBase64": ""}]})",
      R"({"format": "kelto-export", "version": 1, "items": [{"attributes": {"svce": "c3Zj!"}, "secretBase64": ""}]})",
      R"({"format": "kelto-export", "version": 1, "items": [{"attributes": {"svce": "c3Zj"}, "secretBase64": 5}]})",
  };
  for (const char* text : bad) {
    Result result = kelto.run({"-k", target, "import", "-i", "-"}, text);
    EXPECT_EQ(result.exitCode, 2) << text;
    EXPECT_NE(result.err.find("is not a kelto export"), std::string::npos) << result.err;
  }
  // All the documents went into the same target, so one count at the end covers every one of them.
  EXPECT_EQ(listOf(target).size(), 0u);
}

// A JSON reader keeps one of two equal keys, so an export that repeats one
// would import something else than it shows; deep nesting would make the
// reader's memory grow with it. Both are refused before anything is written.
TEST_F(Transfer, ImportRefusesRepeatedKeysAndDeepNesting) {
  const std::string target = makeKeychain("target.keychain");
  const std::string item = R"({"attributes": {"svce": "c3Zj", "acct": "dQ=="}, "secretBase64": "MQ=="})";
  struct Case {
    std::string text;
    std::string why;
  };
  // The repeats sit at the top level, inside an item's attributes and on a plain number whose two
  // values are equal, so equality does not excuse a repeat. The run of 1048576 open brackets is
  // never closed, yet the depth is what gets reported, so reading stops there and not at the
  // missing end.
  const Case cases[] = {
      {R"({"format": "kelto-export", "version": 1, "items": [], "items": [)" + item + "]}",
       "the key \"items\" appears twice in one object"},
      {R"({"format": "kelto-export", "version": 1, "items": [{"attributes": {"svce": "c3Zj", "svce": "b3RoZXI="},)"
       R"( "secretBase64": "MQ=="}]})",
       "the key \"svce\" appears twice in one object"},
      {R"({"format": "kelto-export", "version": 1, "items": [)" + item + R"(], "version": 1})",
       "the key \"version\" appears twice in one object"},
      {std::string(1 << 20, '['), "arrays and objects are nested deeper than 64 levels"},
      {R"({"format": "kelto-export", "version": 1, "items": [], "x": )" + std::string(64, '[') + std::string(64, ']') +
           "}",
       "arrays and objects are nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    Result result = kelto.run({"-k", target, "import", "-i", "-"}, c.text);
    EXPECT_EQ(result.exitCode, 2) << c.why;
    // The first newline is also the last character, so the message is exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find("is not a kelto export: " + c.why), std::string::npos) << result.err;
  }
  EXPECT_EQ(listOf(target).size(), 0u);

  // Nesting up to the limit is JSON like any other.
  Result within = kelto.run({"-k", target, "import", "-i", "-"},
                            R"({"format": "kelto-export", "version": 1, "items": [)" + item + R"(], "x": )" +
                                std::string(63, '[') + std::string(63, ']') + "}");
  // The enclosing object is the first level, so 63 arrays reach 64 and pass, while the 64 arrays
  // in the case above make 65. The unknown key "x" does not stop the import.
  EXPECT_EQ(within.exitCode, 0) << within.err;
  EXPECT_EQ(listOf(target).size(), 1u);
}

TEST_F(Transfer, ItemsOfOnePairAndItemsWithNeitherAreCarriedWholeAndRerunsMatchThem) {
  // Two items with the same service and account (one with a named
  // attribute), and two with neither, as another application's items of the
  // Secret Service can be.
  nlohmann::json document = {{"format", "kelto-export"}, {"version", 1}};
  const std::string created = encode("20261224153117Z"), modified = encode("20261225101500Z");
  // The tags are taken by value and given the same two dates for all four items, so the dates
  // cannot serve to tell the items apart.
  auto attributes = [&](nlohmann::json tags) {
    tags["cdat"] = created;
    tags["mdat"] = modified;
    return tags;
  };
  // In these braces a list made up of pairs that start with a string becomes a JSON object and any
  // other list an array, so this is an array of four objects. The labels decode to "one", "two",
  // "none" and "none", the secrets to "1" to "4".
  document["items"] = {
      {{"attributes", attributes({{"svce", "c3Zj"}, {"acct", "dQ=="}, {"labl", "b25l"}})}, {"secretBase64", "MQ=="}},
      {{"attributes", attributes({{"svce", "c3Zj"}, {"acct", "dQ=="}, {"labl", "dHdv"}})},
       {"namedAttributes", {{"uri", encode("https://two.example")}}},
       {"secretBase64", "Mg=="}},
      {{"attributes", attributes({{"labl", "bm9uZQ=="}})}, {"secretBase64", "Mw=="}},
      {{"attributes", attributes({{"labl", "bm9uZQ=="}})}, {"namedAttributes", {{"app", encode("x")}}},
       {"secretBase64", "NA=="}},
  };
  const std::string target = makeKeychain("target.keychain");
  Result result = kelto.run({"-k", target, "import", "-i", "-"}, document.dump());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("added 4, replaced 0, already there 0, skipped 0, not carried 0"), std::string::npos)
      << result.err;
  nlohmann::json exported = json({"-k", target, "export", "--with-secrets"});
  ASSERT_EQ(exported["items"].size(), 4u) << exported;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(exported["items"][i]["attributes"]["labl"], document["items"][i]["attributes"]["labl"]) << i;
    EXPECT_EQ(exported["items"][i]["secretBase64"], document["items"][i]["secretBase64"]) << i;
    // The null default makes an item without named attributes compare equal when the key is absent
    // on both sides, and unequal when one side alone has it.
    EXPECT_EQ(exported["items"][i].value("namedAttributes", nlohmann::json()),
              document["items"][i].value("namedAttributes", nlohmann::json()))
        << i;
  }

  // A rerun finds each one there; a copy carries them all, and so does its rerun.
  Result again = kelto.run({"-k", target, "import", "-i", "-"}, document.dump());
  EXPECT_NE(again.err.find("added 0, replaced 0, already there 4"), std::string::npos) << again.err;
  const std::string copy = kelto.home() + "/copy.keychain";
  Result copied = kelto.run({"copy", "--from", target, "--to", copy});
  EXPECT_EQ(copied.exitCode, 0) << copied.err;
  EXPECT_NE(copied.err.find("added 4, replaced 0"), std::string::npos) << copied.err;
  Result recopied = kelto.run({"copy", "--from", target, "--to", copy});
  EXPECT_NE(recopied.err.find("added 0, replaced 0, already there 4, skipped 0"), std::string::npos) << recopied.err;
  // The items are compared whole, index included, so the copy must also keep their order.
  EXPECT_EQ(json({"-k", copy, "export", "--with-secrets"})["items"], exported["items"]);

  // A changed secret of one of the pair is skipped, then replaced with -U on
  // that item alone (its label and named attributes name it).
  document["items"][1]["secretBase64"] = "MjI=";
  Result skipped = kelto.run({"-k", target, "import", "-i", "-"}, document.dump());
  // The new secret is "22" in place of "2". The other three items are unchanged and count as
  // already there, so the one difference has to be found among two items of the same service and
  // account.
  EXPECT_NE(skipped.err.find("added 0, replaced 0, already there 3, skipped 1"), std::string::npos) << skipped.err;
  Result updated = kelto.run({"-k", target, "import", "-U", "-i", "-"}, document.dump());
  EXPECT_NE(updated.err.find("added 0, replaced 1, already there 3, skipped 0"), std::string::npos) << updated.err;
  nlohmann::json after = json({"-k", target, "export", "--with-secrets"});
  ASSERT_EQ(after["items"].size(), 4u);
  // The other item of the pair keeps its secret "1": an update matched by service and account
  // alone could have hit this one.
  EXPECT_EQ(after["items"][0]["secretBase64"], "MQ==");
  EXPECT_EQ(after["items"][1]["secretBase64"], "MjI=");
  EXPECT_EQ(secretOf(target, "svc", "u"), "1");  // the earliest added still comes first
}

// An import is one change on a file keychain: one that fails at any of its
// items (here the store refuses a named value over its limit; the 2nd
// replaces a held item under -U) leaves the keychain's file byte for byte as
// it was, with or without -U; the same
// file without the bad item then arrives whole.
TEST_F(Transfer, AnImportThatFailsAtAnyItemLeavesTheKeychainAsItWas) {
  const std::string target = makeKeychain("target.keychain");
  ASSERT_EQ(kelto.run({"-k", target, "add", "-s", "held", "-a", "a", "--secret", "old"}).exitCode, 0);
  // Builds five items, of which the one numbered by the argument gets a named value of 71680
  // bytes. The numbers start at 1, so an argument of 0 gives the same document without a bad item.
  auto document = [&](int failing) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 1; i <= 5; ++i) {
      const std::string service = i == 2 ? "held" : "svc-" + std::to_string(i);
      nlohmann::json item = {{"attributes", {{"svce", encode(service)}, {"acct", encode("a")}}},
                             {"secretBase64", encode("new-" + std::to_string(i))}};
      if (i == failing) item["namedAttributes"] = {{"big", encode(std::string(70 * 1024, 'v'))}};
      items.push_back(item);
    }
    return nlohmann::json({{"format", "kelto-export"}, {"version", 1}, {"items", items}}).dump();
  };
  // SQLite may hold changes in the -wal file before they reach the main one, so both are read. The
  // bytes are taken before the export runs, so that command cannot affect what was just read.
  auto state = [&] {
    std::string bytes = kelto.readFile(target);
    if (std::filesystem::exists(target + "-wal")) bytes += kelto.readFile(target + "-wal");
    return std::make_pair(bytes, json({"-k", target, "export", "--with-secrets"}));
  };
  const auto before = state();
  // The bad item comes first, second, in the middle and last, so in the later cases good items
  // have been handled before the failure and must be taken back.
  for (int failing : {1, 2, 3, 5})
    for (bool update : {false, true}) {
      if (failing == 2 && !update) continue;  // the held item is skipped, never written: no failure
      SCOPED_TRACE("failing at item " + std::to_string(failing) + (update ? " with -U" : ""));
      std::vector<std::string> args{"-k", target, "import", "-i", "-"};
      if (update) args.push_back("-U");
      Result failed = kelto.run(args, document(failing));
      EXPECT_EQ(failed.exitCode, 1) << failed.err;
      EXPECT_NE(failed.err.find("service \"" + std::string(failing == 2 ? "held" : "svc-" + std::to_string(failing)) +
                                "\", account \"a\""),
                std::string::npos)
          << failed.err;
      EXPECT_NE(failed.err.find("nothing was imported: the import is one change, and the keychain is as it was"),
                std::string::npos)
          << failed.err;
      const auto after = state();
      // EXPECT_TRUE is used on the bytes because EXPECT_EQ would print both binary files when they
      // differ.
      EXPECT_TRUE(after.first == before.first) << "the keychain file changed";
      EXPECT_EQ(after.second, before.second);
    }

  Result good = kelto.run({"-k", target, "import", "-U", "-i", "-"}, document(0));
  EXPECT_EQ(good.exitCode, 0) << good.err;
  // The same five items without the bad one: item 2 replaces the held one and the other four are
  // new.
  EXPECT_NE(good.err.find("added 4, replaced 1, already there 0, skipped 0, not carried 0"), std::string::npos)
      << good.err;
  const nlohmann::json items = json({"-k", target, "export", "--with-secrets"})["items"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(secretOf(target, "held", "a"), "new-2");
  for (int i : {1, 3, 4, 5}) EXPECT_EQ(secretOf(target, "svc-" + std::to_string(i), "a"), "new-" + std::to_string(i));
}

// Killed at any moment, an import into a file keychain leaves none of the
// file's items or all of them.
TEST_F(Transfer, AnImportKilledAtAnyMomentLeavesNoneOrAll) {
  constexpr int kItems = 240, kRounds = 20;
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < kItems; ++i)
    items.push_back({{"attributes", {{"svce", encode("svc-" + std::to_string(i))}, {"acct", encode("a")}}},
                     {"secretBase64", encode("secret-" + std::to_string(i))}});
  const std::string file = kelto.writeFile(
      "items.json", nlohmann::json({{"format", "kelto-export"}, {"version", 1}, {"items", items}}).dump());
  const std::string target = kelto.home() + "/target.keychain";
  // Each round needs an empty target. The -wal and -shm files go with the main file, since SQLite
  // would otherwise find the leftovers of the old database beside the new one.
  auto fresh = [&] {
    for (const char* side : {"", "-wal", "-shm"}) std::remove((target + side).c_str());
    makeKeychain("target.keychain");
  };
  fresh();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kelto.run({"-k", target, "import", "-i", file}).exitCode, 0);
  // The time of one full import is the upper limit for the delays, so the kills are spread from
  // its start to about its end.
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(20270102);
  std::uniform_int_distribution<long> delay(0, whole.count());
  int killed = 0, none = 0;
  for (int round = 0; round < kRounds; ++round) {
    fresh();
    const int code = kelto.runKilledAfter({"-k", target, "import", "-i", file}, std::chrono::microseconds(delay(random)));
    if (code == 128 + 9) ++killed;
    else ASSERT_EQ(code, 0) << "round " << round;
    const std::size_t held = listOf(target).size();
    // The copy loop accepts any number of whole items, but an import is one change, so a count
    // between 0 and 240 means that it was split.
    EXPECT_TRUE(held == 0 || held == static_cast<std::size_t>(kItems)) << "round " << round << ": " << held;
    if (held == 0) ++none;
  }
  std::printf("import kill loop: %d rounds, %d killed, %d left nothing (a whole import: %lld us)\n", kRounds, killed,
              none, static_cast<long long>(whole.count()));
}

TEST_F(Transfer, BackupWritesANewFileKeychainOnly) {
  fill();
  const std::string copy = kelto.home() + "/backup.keychain";
  Result backup = kelto.run({"keychain", "backup", copy});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  EXPECT_NE(backup.err.find("it opens with the same password"), std::string::npos) << backup.err;
  struct stat st{};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listOf(copy), snapshot());
  // SQLite's backup of a file keychain keeps its password: no other to give.
  const std::string pw = kelto.writeFile("other-password", "other\n");
  // The destination is a path not used so far, so the code 2 comes from the password option and
  // not from an existing file.
  EXPECT_EQ(kelto.run({"keychain", "backup", copy + "2", "--to-password-file", pw}).exitCode, 2);
  // Other kinds: every item copied into a new file keychain with a password of its own.
  const std::string memory = "memory:backup-source";
  Result fromMemory =
      kelto.run({"-k", memory, "keychain", "backup", kelto.home() + "/from-memory.keychain", "--to-password-file", pw});
  EXPECT_EQ(fromMemory.exitCode, 0) << fromMemory.err;
  EXPECT_NE(fromMemory.err.find("created keychain"), std::string::npos) << fromMemory.err;
  // The memory keychain is empty, so nothing is added, yet the new file keychain is created and
  // the command succeeds.
  EXPECT_NE(fromMemory.err.find("added 0,"), std::string::npos) << fromMemory.err;
  Result again = kelto.run({"keychain", "backup", copy});
  // An existing destination is refused with its own code, 5, as restore does without --force; a
  // destination that is no file gives 2.
  EXPECT_EQ(again.exitCode, 5);
  EXPECT_EQ(kelto.run({"keychain", "backup", "memory:x"}).exitCode, 2);
}

TEST_F(Transfer, RestorePutsABackupBackOnlyOverNothingOrWithForce) {
  fill();
  const std::string backup = kelto.home() + "/backup.keychain";
  ASSERT_EQ(kelto.run({"keychain", "backup", backup}).exitCode, 0);
  const nlohmann::json atBackup = snapshot();
  // This item separates the two states: a restored keychain must lack it, while one left alone or
  // set aside must still have it.
  add("later.example", "carol", "added after the backup");
  const nlohmann::json later = snapshot();

  // Never over an existing keychain without --force.
  Result refused = kelto.run({"keychain", "restore", backup});
  EXPECT_EQ(refused.exitCode, 5);
  EXPECT_NE(refused.err.find("--force replaces it"), std::string::npos) << refused.err;
  EXPECT_EQ(snapshot(), later);

  // What is not a keychain, or does not open with the password, changes nothing.
  struct Bad {
    std::string file;
    int exitCode;
  };
  const std::string otherPassword = kelto.writeFile("other-password", "not the same\n");
  const std::string stranger = kelto.home() + "/stranger.keychain";
  // A sound keychain under another password: the restore must fail on the password, not on the
  // form of the file.
  std::vector<std::string> create{"--password-file", otherPassword, "keychain", "create", stranger};
  for (auto& a : cheapKdf()) create.push_back(a);
  ASSERT_EQ(kelto.run(create).exitCode, 0);
  const std::string damaged = kelto.home() + "/damaged.keychain";
  std::filesystem::copy_file(backup, damaged);
  // The random bytes have the same length as the stored secret, so the file stays a readable
  // database and the damage is in the item's content. The test needs the sqlite3 program on the
  // PATH and stops here without it.
  ASSERT_EQ(kelto.runProgram({"/usr/bin/env", "sqlite3", damaged,
                              "UPDATE items SET secret = randomblob(length(secret)) WHERE id = 1;"})
                .exitCode,
            0);
  // The codes tell the causes apart: 1 for a file that is no keychain, 3 for a missing one, 4 for
  // the wrong password and 6 for damaged content. With --force given, the existing keychain cannot
  // be the reason for the refusal.
  for (const Bad& bad : {Bad{kelto.writeFile("notes.txt", "not a keychain"), 1}, Bad{kelto.home() + "/none", 3},
                         Bad{stranger, 4}, Bad{damaged, 6}}) {
    Result result = kelto.run({"keychain", "restore", bad.file, "--force"});
    EXPECT_EQ(result.exitCode, bad.exitCode) << bad.file << ": " << result.err;
    EXPECT_EQ(snapshot(), later) << bad.file;
  }

  // --force: the backup's items are back, and the replaced keychain is kept.
  Result restored = kelto.run({"keychain", "restore", backup, "--force"});
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(snapshot(), atBackup);
  const std::string keptPrefix = "kelto: the keychain it replaced is kept as \"";
  // The message quotes the path of the keychain set aside. The text from the end of the prefix to
  // the next quote is cut out, so that this file can be opened below.
  const auto kept = restored.err.find(keptPrefix);
  ASSERT_NE(kept, std::string::npos) << restored.err;
  const std::string aside = restored.err.substr(kept + keptPrefix.size(),
                                                restored.err.find('"', kept + keptPrefix.size()) - kept - keptPrefix.size());
  EXPECT_TRUE(aside.starts_with(kelto.defaultKeychain() + ".replaced-")) << aside;
  // The file set aside is a working keychain that still opens and holds the later item, so a
  // forced restore can be undone from it.
  EXPECT_EQ(listOf(aside), later);

  // Into a new location: a file keychain that opens with the same password.
  const std::string fresh = kelto.home() + "/fresh.keychain";
  // No --force is needed here, because nothing exists at this location that could be replaced.
  ASSERT_EQ(kelto.run({"-k", fresh, "keychain", "restore", backup}).exitCode, 0);
  EXPECT_EQ(listOf(fresh), atBackup);
  EXPECT_EQ(kelto.run({"-k", "memory:x", "keychain", "restore", backup}).exitCode, 2);
}

}  // namespace
}  // namespace kelto::clitest
