// add, find, list, most-recent, set and delete: the generic passwords of a
// keychain, through the library's handle and item classes.
#include "clipboard.h"
#include "commands.h"
#include "failure.h"
#include "output.h"
#include "text.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string.h>  // explicit_bzero
#include <unistd.h>

namespace keltocli {

using namespace kelto;
using Item = KeltoUtilitiesKeychainItem;
using ItemList = KeltoUtilitiesKeychain::ItemList;
using ListedItems = KeltoUtilitiesKeychain::ListedItems;

namespace {

const char* const kSecretFlagHelp =
    "The secret as an argument. UNSAFE: other users can read command lines (ps, /proc) and the shell may keep it "
    "in its history; prefer the prompt or standard input";

// ---- Describing what a command looked for ----

std::string describe(const ItemSelector& item) {
  if (!item.service && !item.account) return "the item";
  std::string text = "the item (";
  if (item.service) text += "service " + inQuotes(*item.service);
  if (item.service && item.account) text += ", ";
  if (item.account) text += "account " + inQuotes(*item.account);
  return text + ")";
}

std::string describe(const std::vector<AttributeValue>& records, const NamedValues& named = {}) {
  if (records.empty() && named.empty()) return "any item";
  std::string text = "items with";
  for (const auto& r : records) text += " " + tagName(r.tag) + "=" + inQuotes(r.value);
  for (const auto& n : named) text += " " + printable(n.name) + "=" + inQuotes(n.value);
  return text;
}

// The platform's records for attribute values; they point into `values`.
std::vector<SecKeychainAttribute> recordsOf(const std::vector<AttributeValue>& values) {
  std::vector<SecKeychainAttribute> records;
  records.reserve(values.size());
  for (const auto& v : values) records.push_back(attributeFromText(v.tag, v.value));
  return records;
}

ToolItem& asToolItem(Item& item) {
  auto* tool = dynamic_cast<ToolItem*>(&item);
  if (tool == nullptr) throw Failure(kExitFailure, "the keychain handle made an item of an unexpected class");
  return *tool;
}
ToolItem& asToolItem(const std::shared_ptr<Item>& item) { return asToolItem(*item); }

// ---- Why a handle answered nothing ----
// The classes report failure by absence; the platform's last status on this
// thread (the handle and item run their keychain calls here) tells why, so
// nothing is asked a second time.

// The status behind an operation that gave nothing; a success there means the
// operation found nothing to give.
OSStatus lastFailure(OSStatus orElse = errSecItemNotFound) {
  OSStatus status = KeltoLastStatus();
  return status == errSecSuccess ? orElse : status;
}

[[noreturn]] void failLookup(const Session& session, const ItemSelector& item) {
  failWithStatus("cannot find " + describe(item) + session.where(), lastFailure());
}

[[noreturn]] void failSearch(const Session& session, const std::vector<AttributeValue>& values) {
  failWithStatus("cannot search for " + describe(values) + session.where(), lastFailure());
}

// The items whose tags equal every record and whose named attributes hold
// every one of `named`, in the order they were added.
ItemList findMatching(const Session& session, const std::vector<AttributeValue>& values, const NamedValues& named) {
  if (named.empty()) {
    std::vector<SecKeychainAttribute> records = recordsOf(values);
    auto items =
        session.handle().findGenericPasswordsMatchingAttributes(records.data(), static_cast<UInt32>(records.size()));
    if (!items) failSearch(session, values);
    return std::move(*items);
  }
  ItemList items;
  if (OSStatus status = session.handle().findMatching(values, named, &items); status != errSecSuccess)
    failWithStatus("cannot search for " + describe(values, named) + session.where(), status);
  return items;
}

// -s and -a, then the TAG=VALUE and NAME=VALUE arguments, as what to match.
void matchOf(const ItemSelector& item, const std::vector<std::string>& arguments, std::vector<AttributeValue>* values,
             NamedValues* named) {
  if (item.service) values->push_back({kSecServiceItemAttr, *item.service});
  if (item.account) values->push_back({kSecAccountItemAttr, *item.account});
  parseAttributeArguments(arguments, values, named);
}

// ---- Reading an item ----

// What stopped the reading of an item: which field, the status and the
// platform's words for it, taken right after the failed call.
struct ReadFailure {
  std::string what;
  OSStatus status = errSecSuccess;
  std::string message;
};

// The instant of 'cdat'/'mdat' text in its plain form (YYYYMMDDhhmmssZ, a
// real date and time); nothing for any other.
std::optional<std::optional<std::chrono::sys_seconds>> plainDate(const std::string& text) {
  if (text.empty()) return std::optional<std::chrono::sys_seconds>();
  if (text.size() != 15 || text[14] != 'Z') return std::nullopt;
  int f[6], at = 0;
  for (int i = 0, width; i < 6; at += width, ++i) {
    width = i == 0 ? 4 : 2;
    f[i] = 0;
    for (int j = at; j < at + width; ++j) {
      if (text[j] < '0' || text[j] > '9') return std::nullopt;
      f[i] = f[i] * 10 + (text[j] - '0');
    }
  }
  using namespace std::chrono;
  const year_month_day day{year(f[0]), month(static_cast<unsigned>(f[1])), std::chrono::day(static_cast<unsigned>(f[2]))};
  if (!day.ok() || f[3] > 23 || f[4] > 59 || f[5] > 59) return std::nullopt;
  return sys_days(day) + hours(f[3]) + minutes(f[4]) + seconds(f[5]);
}

// The tags an item's fields are read from, in the order fieldsOf takes them.
constexpr SecKeychainAttrType kFieldTags[] = {kSecServiceItemAttr, kSecAccountItemAttr, kSecLabelItemAttr,
                                              kSecCommentItemAttr, kSecDescriptionItemAttr, kSecGenericItemAttr,
                                              kSecNegativeItemAttr, kSecCreationDateItemAttr, kSecModDateItemAttr};

// The fields of the bytes of kFieldTags, read at once; nothing when a value
// is one only the item's own readers convert (text that is not UTF-8, a date
// in another form), for the field by field reading below.
std::optional<ItemFields> fieldsOf(Item& item, const std::vector<std::string>& raw) {
  for (int i = 0; i < 5; ++i)
    if (!isUtf8(raw[i])) return std::nullopt;
  auto created = plainDate(raw[7]), modified = plainDate(raw[8]);
  if (!created || !modified) return std::nullopt;
  ItemFields fields;
  fields.service = raw[0];
  fields.account = raw[1];
  fields.label = raw[2];
  fields.comment = raw[3];
  fields.description = raw[4];
  fields.generic = raw[5];
  // The flag as stored, as below.
  if (!raw[6].empty()) fields.valid = raw[6][0] == '\x01' ? true : raw[6][0] == '\x00' ? false : item.isValidPassword();
  fields.created = *created;
  fields.modified = *modified;
  return fields;
}

// Every field, the named attributes and, when asked, the secret from one
// read of the item, so they are of one change; nothing when the item cannot
// be read that way or fieldsOf cannot take its values.
std::optional<ItemFields> readFieldsTogether(Item& item, SecretBuffer* secret) {
  auto read = item.contents(kFieldTags, secret != nullptr);
  if (!read) return std::nullopt;
  std::vector<std::string> raw;
  raw.reserve(read->values.size());
  for (const auto& value : read->values) raw.emplace_back(value.begin(), value.end());
  auto fields = fieldsOf(item, raw);
  if (fields) {
    fields->named.reserve(read->named.size());
    for (const auto& [name, value] : read->named) fields->named.push_back({name, std::string(value.begin(), value.end())});
    if (secret != nullptr) {
      secret->clear();
      if (!read->secret->empty()) secret->append(read->secret->data(), read->secret->size());
    }
  }
  if (read->secret && !read->secret->empty()) explicit_bzero(read->secret->data(), read->secret->size());
  return fields;
}

// Reads every field of an item (and, when `secret` is given, its secret)
// field by field, for an item readFieldsTogether cannot take; on a failure
// fills `failure` and answers nothing, naming the field that failed.
std::optional<ItemFields> tryReadTags(Item& item, ReadFailure* failure, SecretBuffer* secret) {
  ItemFields fields;
  bool ok = true;
  auto note = [&](const char* what, OSStatus status) {
    ok = false;
    failure->what = what;
    failure->status = status;
    failure->message = status == KeltoLastStatus() ? KeltoLastErrorMessage() : SecStatusMessage(status);
  };
  auto take = [&](auto value, const char* what, auto* out) {
    if (!ok) return;
    if (!value) return note(what, lastFailure(errSecInvalidItemRef));
    *out = std::move(*value);
  };
  take(item.service(), "service", &fields.service);
  take(item.account(), "account", &fields.account);
  take(item.label(), "label", &fields.label);
  take(item.comment(), "comment", &fields.comment);
  take(item.description(), "description", &fields.description);
  std::vector<std::uint8_t> generic;
  take(item.genericAttribute(), "generic attribute", &generic);
  if (!ok) return std::nullopt;
  fields.generic.assign(generic.begin(), generic.end());
  // The flag as stored: an item without one (other clients' items, items
  // the library added) shows it as absent, not as "no".
  OSStatus flagStatus = errSecSuccess;
  if (auto flag = asToolItem(item).rawAttribute(kSecNegativeItemAttr, &flagStatus); flag && !flag->empty()) {
    fields.valid = (*flag)[0] == '\x01' ? true : (*flag)[0] == '\x00' ? false : item.isValidPassword();
  } else if (!flag) {
    note("validity flag", flagStatus);
    return std::nullopt;
  }
  fields.created = item.creationDate();
  fields.modified = item.modificationDate();
  if (secret != nullptr) {
    auto content = item.content();
    if (!content) {
      note("secret", lastFailure(errSecInvalidItemRef));
      return std::nullopt;
    }
    secret->clear();
    secret->append(content->data(), content->size());
    if (!content->empty()) explicit_bzero(content->data(), content->size());
  }
  return fields;
}

// Every field with the named attributes (and the secret), from one read
// where it can; else the fields one by one (tryReadTags), then the named
// attributes.
std::optional<ItemFields> tryReadFields(Item& item, ReadFailure* failure, SecretBuffer* secret = nullptr) {
  if (auto together = readFieldsTogether(item, secret)) return together;
  auto fields = tryReadTags(item, failure, secret);
  if (!fields) return fields;
  if (OSStatus status = asToolItem(item).namedAttributes(&fields->named); status != errSecSuccess) {
    failure->what = "named attributes";
    failure->status = status;
    failure->message = status == KeltoLastStatus() ? KeltoLastErrorMessage() : SecStatusMessage(status);
    return std::nullopt;
  }
  return fields;
}

ItemFields readFields(Item& item, const Session& session, SecretBuffer* secret = nullptr) {
  ReadFailure failure;
  auto fields = tryReadFields(item, &failure, secret);
  if (!fields) failWithStatus("cannot read the " + failure.what + " of an item" + session.where(), failure.status);
  return std::move(*fields);
}

// The fields of an item as its listing read them; nothing when they must be
// read from the item itself (it could not be read with the listing, or
// holds a value fieldsOf does not take).
std::optional<ItemFields> listedFields(const KeltoUtilitiesKeychain::ListedItem& listed) {
  if (listed.status != errSecSuccess || listed.values.size() != std::size(kFieldTags)) return std::nullopt;
  std::vector<std::string> raw;
  raw.reserve(listed.values.size());
  for (const auto& value : listed.values) raw.emplace_back(value.begin(), value.end());
  auto fields = fieldsOf(*listed.item, raw);
  if (!fields) return fields;
  fields->named.reserve(listed.named.size());
  for (const auto& [name, value] : listed.named) fields->named.push_back({name, std::string(value.begin(), value.end())});
  return fields;
}

// The items of a list, read for showing: with the listing where it could
// read them, else one by one. An item deleted by another process since the
// search is left out; a damaged one is named on standard error and the others
// are still shown. Answers the number of damaged items.
std::size_t readListed(const ListedItems& items, const Session& session, std::vector<ItemFields>* all) {
  all->reserve(items.size());
  std::size_t damaged = 0, position = 0;
  for (const auto& listed : items) {
    ++position;
    if (auto fields = listedFields(listed)) {
      all->push_back(std::move(*fields));
      continue;
    }
    // Read again alone, so the message names what of it failed.
    const std::shared_ptr<Item>& item = listed.item;
    ReadFailure failure;
    if (auto fields = tryReadFields(*item, &failure)) {
      all->push_back(std::move(*fields));
      continue;
    }
    // Gone meanwhile: the list is of the items there now.
    if (failure.status == errSecInvalidItemRef) continue;
    ++damaged;
    // Its name where what names it can be read; else its place in the list
    // (the reason names the stored item where the keychain knows it).
    std::string identity;
    if (failure.what != "service") {
      std::optional<std::string> service = item->service(), account = item->account();
      if (service) identity = "service " + inQuotes(*service);
      if (service && account) identity += ", account " + inQuotes(*account);
    }
    if (identity.empty()) identity = "number " + std::to_string(position) + " of the list";
    std::cerr << "kelto: cannot read the " << failure.what << " of the item (" << identity << ")" << session.where()
              << ": " << (failure.status == errSecSuccess ? std::string(SecStatusMessage(errSecDecode)) : failure.message)
              << "\n";
  }
  return damaged;
}

// The secret, read on request only; the caller wipes it.
SecretBuffer readSecret(Item& item, const Session& session) {
  auto content = item.content();
  if (!content)
    failWithStatus("cannot read the secret of an item" + session.where(), lastFailure(errSecInvalidItemRef));
  SecretBuffer secret;
  secret.append(content->data(), content->size());
  if (!content->empty()) explicit_bzero(content->data(), content->size());
  return secret;
}

// Shows one item: its attributes, only its secret (-w), or JSON.
void showItem(Item& item, const Session& session, bool showSecret, bool json) {
  if (showSecret && !json) {
    SecretBuffer secret = readSecret(item, session);
    writeOut(secret.view());
    // Byte for byte into a file or a pipe; a line end for a person only.
    if (isatty(STDOUT_FILENO) == 1 && isUtf8(secret.view())) writeOut("\n");
    return;
  }
  // The fields and the secret of one change of the item.
  SecretBuffer secret;
  ItemFields fields = readFields(item, session, json && showSecret ? &secret : nullptr);
  if (json) {
    nlohmann::ordered_json object = itemJson(fields);
    if (showSecret) addBytes(object, "secret", secret.view());
    std::string text = dumpJson(object);
    writeOut(text);
    // The JSON value and its text held the secret too.
    wipeJsonStrings(object);
    wipeString(text);
    return;
  }
  writeOut(itemText(fields, session.location()));
}

// The validity flag as stored: one byte, 0x01 for yes.
AttributeValue validityFlag(bool valid) { return {kSecNegativeItemAttr, std::string(1, valid ? '\x01' : '\x00')}; }

std::vector<AttributeValue> namedAttributes(const NamedAttributes& named) {
  std::vector<AttributeValue> values;
  auto add = [&](const std::optional<std::string>& value, SecKeychainAttrType tag, const char* what) {
    if (!value) return;
    requireUtf8(*value, what);
    values.push_back({tag, *value});
  };
  add(named.label, kSecLabelItemAttr, "--label");
  add(named.comment, kSecCommentItemAttr, "--comment");
  add(named.description, kSecDescriptionItemAttr, "--description");
  if (named.generic) values.push_back({kSecGenericItemAttr, *named.generic});
  return values;
}

bool writesTag(const std::vector<AttributeValue>& values, SecKeychainAttrType tag) {
  for (const auto& v : values)
    if (v.tag == tag) return true;
  return false;
}

// The new secret: --secret, a prompt (twice) on the terminal, or all of
// standard input.
SecretBuffer newSecret(std::optional<std::string>& flag, const ItemSelector& item) {
  if (flag) {
    SecretBuffer secret(*flag);
    wipeString(*flag);
    return secret;
  }
  if (stdinIsTerminal()) {
    std::string name = printable(item.service.value_or(""));
    if (item.account && !item.account->empty()) name += " / " + printable(*item.account);
    return promptHiddenTwice("Secret for " + name + ": ", "Retype the secret: ");
  }
  return readStdinAll("the secret");
}

// The one item a selector names: both service and account name at most one
// item (the earliest added of several); one of them alone, or attributes to
// match beside them, must match exactly one.
std::shared_ptr<Item> findOne(const Session& session, const ItemSelector& item,
                              const std::vector<std::string>& match = {}) {
  if (!match.empty()) {
    std::vector<AttributeValue> values;
    NamedValues named;
    matchOf(item, match, &values, &named);
    ItemList items = findMatching(session, values, named);
    if (items.empty()) failWithStatus("cannot find " + describe(values, named) + session.where(), errSecItemNotFound);
    if (items.size() > 1)
      failUsage(std::to_string(items.size()) + " items match " + describe(values, named) + session.where() +
                "; name one with more attributes");
    return items.front();
  }
  if (!item.service && !item.account) failUsage("name the item with --service and/or --account");
  if (item.service && item.account) {
    auto found = session.handle().findGenericPasswordForService(*item.service, *item.account);
    if (!found) failLookup(session, item);
    return found;
  }
  std::vector<AttributeValue> values;
  if (item.service) values.push_back({kSecServiceItemAttr, *item.service});
  if (item.account) values.push_back({kSecAccountItemAttr, *item.account});
  std::vector<SecKeychainAttribute> records = recordsOf(values);
  auto items = session.handle().findGenericPasswordsMatchingAttributes(records.data(), static_cast<UInt32>(records.size()));
  if (!items) failSearch(session, values);
  if (items->empty()) failWithStatus("cannot find " + describe(item) + session.where(), errSecItemNotFound);
  if (items->size() > 1)
    failUsage(std::to_string(items->size()) + " items match " + describe(item) + session.where() +
              "; name one with both --service and --account");
  return items->front();
}

}  // namespace

// ---- The commands ----

void addNamedAttributeOptions(CLI::App& command, NamedAttributes& named) {
  command.add_option("-l,--label", named.label, "Label (labl)");
  command.add_option("-c,--comment", named.comment, "Comment (icmt)");
  command.add_option("-D,--description", named.description, "Description, the kind of item (desc)");
  command.add_option("-g,--generic", named.generic, "Generic attribute, any bytes (gena)");
}

Action defineAdd(CLI::App& command, const GlobalOptions& global) {
  auto add = std::make_shared<AddOptions>();
  command.description(
      "Add a generic password; the default keychain is created on first use. The secret is asked for on the "
      "terminal, or read from standard input.");
  command.add_option("-s,--service", add->service, "Service (svce)")->required();
  command.add_option("-a,--account", add->account, "Account (acct); empty when not given");
  addNamedAttributeOptions(command, add->named);
  command.add_flag("--invalid", add->invalid, "Mark the password as not valid (nega = 0x00; default 0x01)");
  command.add_flag("-U,--update", add->update, "Replace the secret and the given attributes of an existing item");
  auto* secret = command.add_option("--secret", add->secret, kSecretFlagHelp);
  command.add_option("--secret-file", add->secretFile,
                     "Store every byte of FILE as the secret, exactly (no final line feed is dropped); - for "
                     "standard input")
      ->type_name("FILE")
      ->excludes(secret);
  command.add_option("attributes", add->attributes,
                     "More attributes as TAG=VALUE; NAME=VALUE for a NAME that is no tag stores a named attribute "
                     "(as Secret Service clients store them)");
  command.footer(tagsHelp());
  return [&global, add] { runAdd(global, *add); };
}

void runAdd(const GlobalOptions& global, AddOptions& options) {
  requireUtf8(options.service, "--service");
  requireUtf8(options.account, "--account");
  std::vector<AttributeValue> values = namedAttributes(options.named);
  std::vector<AttributeValue> tagged;
  NamedValues named;  // NAME=VALUE for a NAME that is no tag
  parseAttributeArguments(options.attributes, &tagged, &named);
  for (auto& extra : tagged) {
    if (extra.tag == kSecServiceItemAttr || extra.tag == kSecAccountItemAttr)
      failUsage("give the service and account with --service and --account, not as TAG=VALUE");
    values.push_back(std::move(extra));
  }
  if (!writesTag(values, kSecNegativeItemAttr)) values.push_back(validityFlag(!options.invalid));
  const ItemSelector item{options.service, options.account};
  const bool secretOnStdin =
      options.secretFile ? *options.secretFile == "-" : !options.secret && !stdinIsTerminal();

  Session session = Session::open(global, Session::Use::CreateIfDefault, secretOnStdin);
  std::shared_ptr<Item> existing;
  if (!session.defaultMissing()) {
    existing = session.handle().findGenericPasswordForService(options.service, options.account);
    if (!existing && KeltoLastStatus() != errSecItemNotFound && KeltoLastStatus() != errSecSuccess)
      failWithStatus("cannot look for " + describe(item) + session.where(), KeltoLastStatus());
  }
  if (existing && !options.update)
    failWithStatus("cannot add " + describe(item) + session.where() + " (use --update to replace it)",
                   errSecDuplicateItem);

  SecretBuffer secret = options.secretFile ? readSecretFile(*options.secretFile) : newSecret(options.secret, item);
  session.createPending(global, secretOnStdin);
  if (existing) {
    OSStatus status = asToolItem(existing).modify(values, &secret);
    if (status != errSecSuccess) failWithStatus("cannot update " + describe(item) + session.where(), status);
    if (named.empty()) return;
    // The named attributes given join (or replace by name) those the item
    // has, as a second change.
    NamedValues kept;
    if (status = asToolItem(existing).namedAttributes(&kept); status == errSecSuccess) {
      for (auto& n : named) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const NamedValue& k) { return k.name == n.name; });
        if (same != kept.end()) same->value = n.value;
        else kept.push_back(n);
      }
      status = asToolItem(existing).setNamedAttributes(kept);
    }
    if (status != errSecSuccess)
      failWithStatus("cannot write the named attributes of " + describe(item) + session.where(), status);
    return;
  }
  // One change: the item comes with its secret, label, validity flag and
  // named attributes, or not at all.
  values.insert(values.begin(), {{kSecServiceItemAttr, options.service}, {kSecAccountItemAttr, options.account}});
  OSStatus status = session.handle().add(values, secret, named);
  if (status != errSecSuccess) failWithStatus("cannot add " + describe(item) + session.where(), status);
  if (session.defaultMissing()) std::cerr << "kelto: created the default keychain " << inQuotes(session.location()) << "\n";
}

Action defineFind(CLI::App& command, const GlobalOptions& global) {
  auto find = std::make_shared<FindOptions>();
  command.description(
      "Show the first generic password with this service and/or account and the attributes given: attributes and "
      "dates.");
  command.add_option("-s,--service", find->item.service, "Service (svce)");
  command.add_option("-a,--account", find->item.account, "Account (acct)");
  command.add_option("attributes", find->attributes,
                     "Attributes to match, as TAG=VALUE; NAME=VALUE for a NAME that is no tag matches a named "
                     "attribute");
  command.add_flag("-w,--show-secret", find->showSecret,
                   "Print only the secret, byte for byte; a line feed follows only when standard output is a "
                   "terminal and the secret is UTF-8 text (with --json: add it as \"secret\")");
  auto* json = command.add_flag("--json", find->json, "Print JSON");
  auto* clip = command.add_flag("--clip", find->clip,
                                "Copy the secret to the clipboard (wl-copy or xclip) instead of printing it");
  clip->excludes(json)->excludes("--show-secret");
  command.add_option("--clip-timeout", find->clipSeconds,
                     "Clear the clipboard after SECONDS unless it changed (default 45; 0: never)")
      ->needs(clip);
  command.footer(tagsHelp());
  return [&global, find] { runFind(global, *find); };
}

void runFind(const GlobalOptions& global, const FindOptions& options) {
  const ItemSelector& item = options.item;
  if (!item.service && !item.account && options.attributes.empty())
    failUsage("name the item with --service, --account and/or attributes to match");
  std::vector<AttributeValue> values;
  NamedValues named;
  matchOf(item, options.attributes, &values, &named);
  Session session = Session::open(global, Session::Use::Existing, false);
  std::shared_ptr<Item> found;
  if (options.attributes.empty()) {
    found = session.handle().findGenericPasswordForService(item.service, item.account);
    if (!found) failLookup(session, item);
  } else {
    ItemList items = findMatching(session, values, named);
    if (items.empty()) failWithStatus("cannot find " + describe(values, named) + session.where(), errSecItemNotFound);
    found = items.front();
  }
  if (options.clip) {
    SecretBuffer secret = readSecret(*found, session);
    copyToClipboard(secret.view(), options.clipSeconds);
    std::cerr << "kelto: copied the secret to the clipboard";
    if (options.clipSeconds != 0) std::cerr << "; it is cleared in " << options.clipSeconds << " s unless it changes";
    std::cerr << "\n";
    return;
  }
  showItem(*found, session, options.showSecret, options.json);
}

Action defineList(CLI::App& command, const GlobalOptions& global) {
  auto list = std::make_shared<ListOptions>();
  command.description(
      "List the generic passwords of a service, or those whose attributes match every TAG=VALUE and NAME=VALUE given "
      "(nothing given: all of them), as a table or JSON.");
  command.add_option("-s,--service", list->service, "Service (svce)");
  command.add_option("-a,--account", list->account, "Account (acct)");
  command.add_option("attributes", list->attributes,
                     "Attributes to match, as TAG=VALUE; NAME=VALUE for a NAME that is no tag matches a named "
                     "attribute");
  auto* json = command.add_flag("--json", list->json, "Print a JSON array");
  command.add_flag("--services", list->services,
                   "Print only the services of the items, each once, one a line (for scripts and completion)")
      ->excludes(json);
  command.footer(tagsHelp());
  return [&global, list] { runList(global, *list); };
}

void runList(const GlobalOptions& global, const ListOptions& options) {
  std::vector<AttributeValue> values;
  if (options.service) {
    requireUtf8(*options.service, "--service");
    values.push_back({kSecServiceItemAttr, *options.service});
  }
  if (options.account) {
    requireUtf8(*options.account, "--account");
    values.push_back({kSecAccountItemAttr, *options.account});
  }
  NamedValues named;
  parseAttributeArguments(options.attributes, &values, &named);

  Session session = Session::open(global, Session::Use::Existing, false);
  // The items come with their fields and named attributes, read with the
  // search (a page at a time), not one read per field.
  std::vector<SecKeychainAttribute> records = recordsOf(values);
  std::vector<std::pair<std::string, Item::Bytes>> match;
  for (const auto& n : named) match.emplace_back(n.name, Item::Bytes(n.value.begin(), n.value.end()));
  std::optional<ListedItems> items = session.handle().findGenericPasswordsWithAttributes(records, kFieldTags, match);
  if (!items) failWithStatus("cannot search for " + describe(values, named) + session.where(), lastFailure());
  // A listing that ends in damage (an item deleted, or put back, behind the
  // keychain's back) still gave every item it could read: they are shown,
  // then the damage is reported.
  const bool endedInDamage = KeltoLastStatus() == errSecDecode;
  const std::string damage = endedInDamage ? std::string(KeltoLastErrorMessage()) : std::string();
  auto reportDamage = [&] {
    if (endedInDamage)
      throw Failure(kExitDamaged, "the listing" + session.where() + " ended in damage: " + damage +
                                      " (the items listed are those it could read; kelto keychain verify tells more)");
  };
  if (options.services) {
    // Each service once, in the keychain's order; an item whose service
    // cannot be read is left out (list without --services names it).
    std::vector<std::string> seen;
    std::string text;
    for (const auto& listed : *items) {
      std::optional<std::string> service;
      if (listed.status == errSecSuccess && !listed.values.empty() && isUtf8(std::string_view(
              reinterpret_cast<const char*>(listed.values[0].data()), listed.values[0].size())))
        service.emplace(listed.values[0].begin(), listed.values[0].end());
      else
        service = listed.item->service();
      if (!service || std::find(seen.begin(), seen.end(), *service) != seen.end()) continue;
      text += printable(*service) + "\n";
      seen.push_back(std::move(*service));
    }
    writeOut(text);
    reportDamage();
    return;
  }
  std::vector<ItemFields> all;
  const std::size_t damaged = readListed(*items, session, &all);
  if (options.json) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& fields : all) array.push_back(itemJson(fields));
    writeOut(dumpJson(array));
  } else {
    writeOut(itemTable(all, terminalColumns()));
  }
  if (damaged != 0)
    throw Failure(kExitDamaged, std::to_string(damaged) + (damaged == 1 ? " item" : " items") +
                                    " could not be read" + session.where() + "; the others are listed");
  reportDamage();
}

Action defineMostRecent(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    MostRecentOptions recent;
    bool modified = false;  // the default; excludes --added
  };
  auto options = std::make_shared<Options>();
  MostRecentOptions& recent = options->recent;
  command.description(
      "Show the most recently modified (or added) generic password of a service or attribute match.");
  command.add_option("-s,--service", recent.service, "Service (svce)");
  command.add_option("attributes", recent.attributes, "Attributes to match, as TAG=VALUE");
  auto* modified = command.add_flag("--modified", options->modified, "Latest modification date (the default)");
  command.add_flag("--added", recent.added, "Latest creation date")->excludes(modified);
  command.add_flag("-w,--show-secret", recent.showSecret, "Print only the secret, as find -w does");
  command.add_flag("--json", recent.json, "Print JSON");
  command.footer(tagsHelp());
  return [&global, options] { runMostRecent(global, options->recent); };
}

void runMostRecent(const GlobalOptions& global, const MostRecentOptions& options) {
  std::vector<AttributeValue> values;
  if (options.service) {
    requireUtf8(*options.service, "--service");
    values.push_back({kSecServiceItemAttr, *options.service});
  }
  for (auto& extra : parseTagValues(options.attributes)) values.push_back(std::move(extra));

  Session session = Session::open(global, Session::Use::Existing, false);
  KeltoUtilitiesKeychain& handle = session.handle();
  const bool serviceOnly = values.size() == 1 && values[0].tag == kSecServiceItemAttr && !values[0].value.empty();
  std::vector<SecKeychainAttribute> records = recordsOf(values);
  std::shared_ptr<Item> pick;
  if (serviceOnly && options.added) {
    pick = handle.findMostRecentlyAddedGenericPasswordForService(values[0].value);
  } else if (serviceOnly) {
    pick = handle.findMostRecentlyModifiedGenericPasswordForService(values[0].value);
  } else if (!options.added) {
    pick = handle.findMostRecentlyModifiedGenericPasswordMatchingAttributes(records.data(),
                                                                            static_cast<UInt32>(records.size()));
  } else {
    // The library picks the most recently added item of a service; for other
    // matches kelto compares creation dates the same way: the latest wins,
    // ties keep the earlier item, an item without a date never wins.
    auto items = handle.findGenericPasswordsMatchingAttributes(records.data(), static_cast<UInt32>(records.size()));
    if (!items) failSearch(session, values);
    std::optional<std::chrono::sys_seconds> pickDate;
    for (const auto& item : *items) {
      auto date = item->creationDate();
      if (!pick || (date && (!pickDate || *date > *pickDate))) {
        pick = item;
        pickDate = date;
      }
    }
  }
  if (!pick) failWithStatus("cannot find " + describe(values) + session.where(), lastFailure());
  showItem(*pick, session, options.showSecret, options.json);
}

Action defineSet(CLI::App& command, const GlobalOptions& global) {
  auto set = std::make_shared<SetOptions>();
  command.description(
      "Change attributes, the secret or the validity flag of one item. With only --service or only --account, "
      "exactly one item must match.");
  command.add_option("-s,--service", set->item.service, "Service of the item (svce)");
  command.add_option("-a,--account", set->item.account, "Account of the item (acct)");
  addNamedAttributeOptions(command, set->named);
  auto* valid = command.add_flag("--valid", set->valid, "Mark the password as valid");
  command.add_flag("--invalid", set->invalid, "Mark the password as not valid")->excludes(valid);
  auto* newSecret =
      command.add_flag("--new-secret", set->newSecret, "Replace the secret: asked on the terminal or read from stdin");
  command.add_option("--secret", set->secret, kSecretFlagHelp)->excludes(newSecret);
  command.add_option("attributes", set->attributes,
                     "Attributes to write, as TAG=VALUE (service=NEW or account=NEW renames)");
  command.footer(tagsHelp());
  return [&global, set] { runSet(global, *set); };
}

void runSet(const GlobalOptions& global, SetOptions& options) {
  std::vector<AttributeValue> values = namedAttributes(options.named);
  for (auto& extra : parseTagValues(options.attributes)) values.push_back(std::move(extra));
  if (options.valid || options.invalid) {
    if (writesTag(values, kSecNegativeItemAttr)) failUsage("give the validity flag once: --valid, --invalid or nega=");
    values.push_back(validityFlag(options.valid));
  }
  const bool changesSecret = options.newSecret || options.secret.has_value();
  if (values.empty() && !changesSecret)
    failUsage("nothing to change: give attributes, --valid or --invalid, or --new-secret");
  if (options.item.service) requireUtf8(*options.item.service, "--service");
  if (options.item.account) requireUtf8(*options.item.account, "--account");
  const bool secretOnStdin = changesSecret && !options.secret && !stdinIsTerminal();

  Session session = Session::open(global, Session::Use::Existing, secretOnStdin);
  auto item = findOne(session, options.item);
  std::optional<SecretBuffer> secret;
  if (changesSecret) secret = newSecret(options.secret, options.item);
  OSStatus status = asToolItem(item).modify(values, secret ? &*secret : nullptr);
  if (status != errSecSuccess) failWithStatus("cannot change " + describe(options.item) + session.where(), status);
}

Action defineDelete(CLI::App& command, const GlobalOptions& global) {
  auto removal = std::make_shared<DeleteOptions>();
  command.description(
      "Delete one generic password. With only --service or only --account, or with attributes to match, exactly "
      "one item must match.");
  command.add_option("-s,--service", removal->item.service, "Service (svce)");
  command.add_option("-a,--account", removal->item.account, "Account (acct)");
  command.add_option("attributes", removal->attributes,
                     "Attributes to match, as TAG=VALUE; NAME=VALUE for a NAME that is no tag matches a named "
                     "attribute");
  command.footer(tagsHelp());
  return [&global, removal] { runDelete(global, *removal); };
}

void runDelete(const GlobalOptions& global, const DeleteOptions& options) {
  const ItemSelector& item = options.item;
  if (item.service) requireUtf8(*item.service, "--service");
  if (item.account) requireUtf8(*item.account, "--account");
  if (!item.service && !item.account && options.attributes.empty())
    failUsage("name the item with --service, --account and/or attributes to match");
  Session session = Session::open(global, Session::Use::Existing, false);
  auto found = findOne(session, item, options.attributes);
  OSStatus status = asToolItem(found).remove();
  if (status != errSecSuccess) failWithStatus("cannot delete " + describe(item) + session.where(), status);
}

}  // namespace keltocli
