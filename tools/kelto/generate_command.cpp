// kelto generate: a new random secret, stored like `add` stores one.
#include "commands.h"
#include "failure.h"
#include "openssl_calls.h"
#include "output.h"
#include "secret_input.h"
#include "text.h"


#include <CLI/CLI.hpp>

#include <memory>
#include <string.h>  // explicit_bzero
#include <unistd.h>

namespace keltocli {

namespace {

// randomIndex draws positions in a string joined from these classes, so every character must be a
// single byte.
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
// ASCII punctuation without both quotes, the backslash and the backtick: 28 characters, so all
// four classes together give 90.
constexpr std::string_view kSymbols = "!#$%&()*+,-./:;<=>?@[]^_{|}~";

// Throws instead of returning a status, because callers use the buffer straight away and it would
// still hold its zeros.
void fillRandom(unsigned char* data, std::size_t size) {
  if (!randomBytes(data, size)) throw Failure(kExitFailure, "cannot get random bytes: OpenSSL gave none");
}

// A uniformly drawn index below `count` (rejection of the biased top range).
std::size_t randomIndex(std::size_t count) {
  // For 90 characters the limit is 256 - 76 = 180: bytes 0 to 179 hit each index exactly twice,
  // and 180 to 255 are drawn again. A plain remainder would favour the first 76.
  const unsigned limit = 256u - 256u % static_cast<unsigned>(count);
  for (;;) {
    unsigned char byte = 0;
    fillRandom(&byte, 1);
    if (byte < limit) return byte % count;
  }
}

}  // namespace

// CLI11 writes the parsed values into the shared options after this function has returned, so the
// action holds a share of them. `global` is captured by reference and must outlive the action.
Action defineGenerate(CLI::App& command, const GlobalOptions& global) {
  auto generate = std::make_shared<GenerateOptions>();
  command.description(
      "Store a new random secret (OpenSSL's RAND_bytes) under SERVICE and ACCOUNT, as add does. "
      "Printed only with -w.");
  command.add_option("-s,--service", generate->add.service, "Service (svce)")->required();
  command.add_option("-a,--account", generate->add.account, "Account (acct); empty when not given");
  addNamedAttributeOptions(command, generate->add.named);
  command.add_flag("-U,--update", generate->add.update, "Replace the secret of an existing item");
  auto* length = command.add_option("--length", generate->length, "Number of characters (default 24)");
  command.add_option("--classes", generate->classes,
                     "Character classes, each at least once: l lower, u upper, d digits, s symbols (default luds)");
  command.add_option("--bytes", generate->bytes, "N random bytes instead of characters")
      ->excludes(length)
      ->excludes("--classes");
  command.add_flag("-w,--show-secret", generate->show, "Print the new secret, as find -w does");
  command.add_option("attributes", generate->add.attributes, "More attributes as TAG=VALUE");
  command.footer(tagsHelp());
  return [&global, generate] { runGenerate(global, *generate); };
}

void runGenerate(const GlobalOptions& global, GenerateOptions& options) {
  std::string secret;
  if (options.bytes != 0) {
    if (options.bytes > 4096) failUsage("--bytes: at most 4096");
    secret.resize(options.bytes);
    fillRandom(reinterpret_cast<unsigned char*>(secret.data()), secret.size());
  } else {
    if (options.length < 4 || options.length > 4096) failUsage("--length: from 4 to 4096 characters");
    std::vector<std::string_view> classes;
    for (char c : options.classes) {
      switch (c) {
        case 'l': classes.push_back(kLower); break;
        case 'u': classes.push_back(kUpper); break;
        case 'd': classes.push_back(kDigits); break;
        case 's': classes.push_back(kSymbols); break;
        default: failUsage("--classes: letters of l (lower case), u (upper case), d (digits), s (symbols)");
      }
    }
    if (classes.empty()) failUsage("--classes: name at least one class");
    // As the length is at least 4, only repeated letters get here, such as `lllll` with length 4.
    if (classes.size() > options.length) failUsage("--length is smaller than the number of classes");
    std::string alphabet;
    // A repeated letter adds its class again and weights it: `ldd` gives 46 entries, 20 of them
    // digits.
    for (auto c : classes) alphabet += c;
    // Drawn until every class appears at least once (few draws at these sizes).
    for (;;) {
      secret.assign(options.length, '\0');
      for (char& c : secret) c = alphabet[randomIndex(alphabet.size())];
      bool all = true;
      // A draw that lacks a class is dropped whole; patching in the missing character would make
      // some secrets likelier than others. With all classes at length 4, about one draw in 14
      // passes.
      for (auto c : classes) all = all && secret.find_first_of(c) != std::string::npos;
      if (all) break;
      wipeString(secret);
    }
  }
  // Copied before the move, since runAdd leaves nothing to print.
  SecretBuffer kept(secret);
  // With the secret set as if by --secret, runAdd neither prompts nor reads standard input.
  options.add.secret = std::move(secret);
  runAdd(global, options.add);  // wipes options.add.secret
  // Reached only once runAdd has stored the secret; a failure there throws, so an unsaved secret
  // is not printed.
  if (options.show) {
    writeOut(kept.view());
    if (isatty(STDOUT_FILENO) == 1 && isUtf8(kept.view())) writeOut("\n");
  }
}

}  // namespace keltocli
