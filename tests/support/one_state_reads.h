// Writers against readers of one item: a writer sets label "vN" and secret
// "sN" in one change; a reader takes label and secret in one call and checks
// both are of the same N. A read that pairs one change's label with another's
// secret is a torn read. And writers against a listing: items move between
// two services, each move one change of service and label; a listing of one
// service with its attributes must show each item as the search found it.
// And writers of named attributes against readers of the whole item: each
// change sets the named attribute "version" and the label to "vN" together;
// a read of both must show the same N. The runs with writer processes share
// one scaffold (runWriterProcessesAgainstReader): fork, stop, reap.
// Header only: the store suites, the file store's process tests and the
// PostgreSQL tests use it.
#pragma once

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelto::testing {

// One change: label "v<n>" and secret "s<n>" together.
inline OSStatus writeVersion(SecKeychainItemRef item, std::uint64_t n) {
  const std::string label = "v" + std::to_string(n), secret = "s" + std::to_string(n);
  SecKeychainAttribute record = attributeFromText(kSecLabelItemAttr, label);
  SecKeychainAttributeList list{1, &record};
  return SecKeychainItemModifyAttributesAndData(item, &list, static_cast<UInt32>(secret.size()), secret.data());
}

enum class PairCall { AttributesAndData, Content };

struct PairRead {
  OSStatus status = errSecSuccess;
  std::string label, secret;
  // Label and secret name the same change.
  bool together() const {
    return label.size() > 1 && label[0] == 'v' && secret.size() > 1 && secret[0] == 's' &&
           label.compare(1, std::string::npos, secret, 1, std::string::npos) == 0;
  }
};

// Label and secret in one call of the kind asked.
inline PairRead readLabelAndSecret(SecKeychainItemRef item, PairCall call) {
  PairRead read;
  UInt32 length = 0;
  void* data = nullptr;
  if (call == PairCall::AttributesAndData) {
    UInt32 tag = kSecLabelItemAttr, format = 0;
    SecKeychainAttributeInfo info{1, &tag, &format};
    SecKeychainAttributeList* list = nullptr;
    read.status = SecKeychainItemCopyAttributesAndData(item, &info, nullptr, &list, &length, &data);
    if (read.status != errSecSuccess) return read;
    read.label.assign(static_cast<const char*>(list->attr[0].data), list->attr[0].length);
    read.secret.assign(static_cast<const char*>(data), length);
    SecKeychainItemFreeAttributesAndData(list, data);
  } else {
    SecKeychainAttribute record{kSecLabelItemAttr, 0, nullptr};
    SecKeychainAttributeList list{1, &record};
    read.status = SecKeychainItemCopyContent(item, nullptr, &list, &length, &data);
    if (read.status != errSecSuccess) return read;
    read.label.assign(static_cast<const char*>(record.data), record.length);
    read.secret.assign(static_cast<const char*>(data), length);
    SecKeychainItemFreeContent(&list, data);
  }
  return read;
}

// What runWriterProcessesAgainstReader hands a writer process: its keychain,
// opened and unlocked, its number w (0 .. writers - 1), and whether the
// reader has asked the writers to stop. It returns the process's exit
// status: 0 once stopped, another number for what went wrong.
using WriterProcessBody = std::function<int(SecKeychainRef keychain, int w, const std::function<bool()>& stopped)>;

// What runWriterProcessesAgainstReader hands the reader: its keychain, opened
// and unlocked (nullptr when that failed), and whether `duration` has not yet
// run out.
using ReaderBody = std::function<void(SecKeychainRef keychain, const std::function<bool()>& running)>;

// Forks `writers` processes, each opening the keychain at `location` and
// unlocking it with `password` (exit status 2 when it cannot) and running
// `writerBody`, while this process opens the keychain the same way and runs
// `readerBody` for `duration`; then stops the writers (closing the pipe
// they poll), waits for them and gives how many did not end with status 0
// (or could not be started). The keychain must be released by this process
// before (no connection may cross fork()).
inline int runWriterProcessesAgainstReader(const std::string& location, const std::string& password, int writers,
                                           std::chrono::milliseconds duration, const WriterProcessBody& writerBody,
                                           const ReaderBody& readerBody) {
  auto openUnlocked = [&](SecKeychainRef* ref) {
    if (SecKeychainOpen(location.c_str(), ref) != errSecSuccess) return false;
    return SecKeychainUnlock(*ref, static_cast<UInt32>(password.size()), password.data(), true) == errSecSuccess;
  };
  int stop[2];
  if (pipe(stop) != 0) return writers;
  int writersFailed = 0;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t child = fork();
    if (child < 0) {
      ++writersFailed;
      continue;
    }
    if (child == 0) {
      close(stop[1]);
      SecKeychainRef keychain = nullptr;
      if (!openUnlocked(&keychain)) _exit(2);
      const std::function<bool()> stopped = [&] {
        pollfd p{stop[0], POLLIN, 0};
        return poll(&p, 1, 0) != 0;  // the reader closed its end
      };
      _exit(writerBody(keychain, w, stopped));
    }
    children.push_back(child);
  }
  close(stop[0]);
  SecKeychainRef keychain = nullptr;
  if (!openUnlocked(&keychain)) {
    if (keychain != nullptr) CFRelease(keychain);
    keychain = nullptr;
  }
  const auto end = std::chrono::steady_clock::now() + duration;
  readerBody(keychain, [&] { return std::chrono::steady_clock::now() < end; });
  if (keychain != nullptr) CFRelease(keychain);
  close(stop[1]);
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++writersFailed;
  }
  return writersFailed;
}

// What a run of writer processes against a reader found.
struct WritersAgainstReader {
  std::uint64_t reads = 0, torn = 0, failedReads = 0;
  std::string firstTorn;   // "v12 with s13"
  int writersFailed = 0;   // writer processes that did not end well
};

// Forks `writers` processes, each opening the keychain at `location`,
// unlocking it with `password` and writing versions of the item (service,
// account) as fast as it can, while this process reads label and secret for
// `duration`, alternating the two calls. The keychain must be released by
// this process before (no connection may cross fork()).
// `readOnce`, when given, makes each read in place of the library's two
// calls (another process's, say), and is handed the item.
inline WritersAgainstReader runWritersAgainstReader(const std::string& location, const std::string& password,
                                                    const std::string& service, const std::string& account,
                                                    int writers, std::chrono::milliseconds duration,
                                                    std::function<PairRead()> readOnce = nullptr) {
  WritersAgainstReader result;
  auto findItem = [&](SecKeychainRef keychain, SecKeychainItemRef* item) {
    return SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                          static_cast<UInt32>(account.size()), account.data(), nullptr, nullptr,
                                          item) == errSecSuccess;
  };
  auto writer = [&](SecKeychainRef keychain, int w, const std::function<bool()>& stopped) {
    SecKeychainItemRef item = nullptr;
    if (!findItem(keychain, &item)) return 2;
    // Versions unique across writers: w, w + writers, w + 2 writers, ...
    for (std::uint64_t n = static_cast<std::uint64_t>(w) + 1;; n += static_cast<std::uint64_t>(writers)) {
      if (stopped()) return 0;
      if (OSStatus status = writeVersion(item, n); status != errSecSuccess) {
        std::fprintf(stderr, "writer %d: %d %s\n", w, static_cast<int>(status), KeltoLastErrorMessage());
        return 3;
      }
    }
  };
  auto reader = [&](SecKeychainRef keychain, const std::function<bool()>& running) {
    SecKeychainItemRef item = nullptr;
    if (keychain == nullptr || !findItem(keychain, &item)) {
      ++result.failedReads;
      return;
    }
    while (running()) {
      for (PairCall call : {PairCall::AttributesAndData, PairCall::Content}) {
        PairRead read = readOnce ? readOnce() : readLabelAndSecret(item, call);
        ++result.reads;
        if (read.status != errSecSuccess) {
          ++result.failedReads;
        } else if (!read.together() && result.torn++ == 0) {
          result.firstTorn = read.label + " with " + read.secret;
        }
      }
    }
    CFRelease(item);
  };
  result.writersFailed = runWriterProcessesAgainstReader(location, password, writers, duration, writer, reader);
  return result;
}

// A lookup with its secret against writers that retire the item: each
// writer renames the item of (service, account) away with the secret
// "retired" in one change, adds a new one of (service, account) with the
// secret "live", and deletes the retired one. A lookup of (service, account)
// with its secret finds "live", or (between a retirement and the add) no
// item; never "retired", the secret of an item that no longer had that name,
// and never a reference gone between the find and the read.
struct LookupsAgainstRetirement {
  std::uint64_t lookups = 0, found = 0, notFound = 0, wrong = 0;
  std::string firstWrong;
  int writersFailed = 0;
};

inline LookupsAgainstRetirement runLookupsAgainstRetirement(const std::string& location, const std::string& password,
                                                            int writers, std::chrono::milliseconds duration) {
  LookupsAgainstRetirement result;
  const std::string service = "retire", account = "current";
  auto writer = [&](SecKeychainRef keychain, int, const std::function<bool()>& stopped) {
    for (std::uint64_t n = 0;; ++n) {
      if (stopped()) return 0;
      SecKeychainItemRef item = nullptr;
      OSStatus found = SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                                      static_cast<UInt32>(account.size()), account.data(), nullptr,
                                                      nullptr, &item);
      if (found == errSecItemNotFound || found == errSecInvalidItemRef) continue;  // another writer's turn
      if (found != errSecSuccess) return 3;
      const std::string retiredName = "retired-" + std::to_string(getpid()) + "-" + std::to_string(n);
      SecKeychainAttribute rename = attributeFromText(kSecAccountItemAttr, retiredName);
      SecKeychainAttributeList list{1, &rename};
      OSStatus renamed = SecKeychainItemModifyAttributesAndData(item, &list, 7, "retired");
      if (renamed == errSecSuccess) {
        SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                      static_cast<UInt32>(account.size()), account.data(), 4, "live", nullptr);
        SecKeychainItemDelete(item);
      } else if (renamed != errSecInvalidItemRef) {
        return 4;
      }
      CFRelease(item);
    }
  };
  auto reader = [&](SecKeychainRef keychain, const std::function<bool()>& running) {
    if (keychain == nullptr) return;
    while (running()) {
      UInt32 length = 0;
      void* data = nullptr;
      OSStatus status = SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                                       static_cast<UInt32>(account.size()), account.data(), &length,
                                                       &data, nullptr);
      ++result.lookups;
      if (status == errSecItemNotFound) {
        ++result.notFound;
        continue;
      }
      std::string secret;
      if (status == errSecSuccess) {
        secret.assign(static_cast<const char*>(data), length);
        SecKeychainItemFreeContent(nullptr, data);
      }
      if (status == errSecSuccess && secret == "live") {
        ++result.found;
      } else if (result.wrong++ == 0) {
        result.firstWrong = status == errSecSuccess ? "the secret \"" + secret + "\"" : "status " + std::to_string(status);
      }
    }
  };
  result.writersFailed = runWriterProcessesAgainstReader(location, password, writers, duration, writer, reader);
  return result;
}

// ---- A listing against writers that move its items ----------------------------

inline constexpr const char* kListedIn = "listed-in";
inline constexpr const char* kListedOut = "listed-out";

// Moves the item to `service` with the label of the same name, in one change.
inline OSStatus moveListedItem(SecKeychainItemRef item, const char* service) {
  SecKeychainAttribute records[] = {attributeFromText(kSecServiceItemAttr, service),
                                    attributeFromText(kSecLabelItemAttr, service)};
  SecKeychainAttributeList list{2, records};
  return SecKeychainItemModifyAttributesAndData(item, &list, 0, nullptr);
}

// Adds `count` items of service kListedIn (accounts "m0", "m1", ...) whose
// label is their service: what runMoversAgainstListing moves.
inline OSStatus addListedItems(SecKeychainRef keychain, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string account = "m" + std::to_string(i);
    SecKeychainAttribute records[] = {attributeFromText(kSecServiceItemAttr, kListedIn),
                                      attributeFromText(kSecAccountItemAttr, account),
                                      attributeFromText(kSecLabelItemAttr, kListedIn)};
    SecKeychainAttributeList list{3, records};
    if (OSStatus status = SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list, 1, "s", keychain,
                                                           nullptr, nullptr);
        status != errSecSuccess)
      return status;
  }
  return errSecSuccess;
}

// One listing of kListedIn with service and label read with the search
// (KeltoKeychainSearchCreateWithAttributes): the items it gave, and those
// not as the search found them (another service, or a label of another
// change), the first named in `firstTorn`.
struct ListingRead {
  OSStatus status = errSecSuccess;  // of the search; errSecItemNotFound is its ordinary end
  std::uint64_t items = 0, torn = 0;
  std::string firstTorn;
};

inline ListingRead listMovedItems(SecKeychainRef keychain) {
  ListingRead read;
  SecKeychainAttribute record = attributeFromText(kSecServiceItemAttr, kListedIn);
  SecKeychainAttributeList query{1, &record};
  UInt32 tags[] = {kSecServiceItemAttr, kSecLabelItemAttr}, formats[] = {0, 0};
  SecKeychainAttributeInfo info{2, tags, formats};
  SecKeychainSearchRef search = nullptr;
  read.status = KeltoKeychainSearchCreateWithAttributes(keychain, &query, nullptr, &info, &search);
  if (read.status != errSecSuccess) return read;
  for (;;) {
    SecKeychainItemRef item = nullptr;
    OSStatus itemStatus = errSecSuccess;
    SecKeychainAttributeList* values = nullptr;
    read.status = KeltoKeychainSearchCopyNextWithAttributes(search, &item, &itemStatus, &values, nullptr);
    if (read.status != errSecSuccess) break;
    ++read.items;
    if (itemStatus != errSecSuccess) {
      if (read.torn++ == 0) read.firstTorn = "an item that could not be read (" + std::to_string(itemStatus) + ")";
    } else {
      const std::string service(static_cast<const char*>(values->attr[0].data), values->attr[0].length);
      const std::string label(static_cast<const char*>(values->attr[1].data), values->attr[1].length);
      if ((service != kListedIn || label != kListedIn) && read.torn++ == 0)
        read.firstTorn = "service \"" + service + "\" with label \"" + label + "\"";
      SecKeychainItemFreeAttributesAndData(values, nullptr);
    }
    CFRelease(item);
  }
  CFRelease(search);
  if (read.status == errSecItemNotFound) read.status = errSecSuccess;
  return read;
}

struct MoversAgainstListing {
  std::uint64_t listings = 0, items = 0, torn = 0, failedListings = 0;
  std::string firstTorn;
  int writersFailed = 0;
};

// Forks `writers` processes, each opening the keychain at `location`,
// unlocking it with `password` and moving the items addListedItems made
// (writer w those of accounts w, w + writers, ...) out of kListedIn and back
// as fast as it can, while this process lists kListedIn for `duration`. The
// keychain must be released by this process before (no connection may cross
// fork()).
inline MoversAgainstListing runMoversAgainstListing(const std::string& location, const std::string& password,
                                                    int items, int writers, std::chrono::milliseconds duration) {
  MoversAgainstListing result;
  auto writer = [&](SecKeychainRef keychain, int w, const std::function<bool()>& stopped) {
    std::vector<SecKeychainItemRef> mine;
    for (int i = w; i < items; i += writers) {
      const std::string account = "m" + std::to_string(i);
      SecKeychainItemRef item = nullptr;
      if (SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(std::strlen(kListedIn)), kListedIn,
                                         static_cast<UInt32>(account.size()), account.data(), nullptr, nullptr,
                                         &item) != errSecSuccess)
        return 3;
      mine.push_back(item);
    }
    for (bool out = true;; out = !out) {
      for (SecKeychainItemRef item : mine) {
        if (stopped()) return 0;
        if (OSStatus status = moveListedItem(item, out ? kListedOut : kListedIn); status != errSecSuccess) {
          std::fprintf(stderr, "writer %d: %d %s\n", w, static_cast<int>(status), KeltoLastErrorMessage());
          return 4;
        }
      }
    }
  };
  auto reader = [&](SecKeychainRef keychain, const std::function<bool()>& running) {
    if (keychain == nullptr) {
      ++result.failedListings;
      return;
    }
    while (running()) {
      ListingRead read = listMovedItems(keychain);
      ++result.listings;
      result.items += read.items;
      if (read.status != errSecSuccess) ++result.failedListings;
      if (read.torn != 0 && result.torn == 0) result.firstTorn = read.firstTorn;
      result.torn += read.torn;
    }
  };
  result.writersFailed = runWriterProcessesAgainstReader(location, password, writers, duration, writer, reader);
  return result;
}

// ---- Named attributes against the rest of the item ------------------------------

// One read of an item's label and its named attribute "version".
struct NamedRead {
  OSStatus status = errSecSuccess;
  std::string label, version;
};

struct NamedWritersAgainstReader {
  std::uint64_t reads = 0, torn = 0, failedReads = 0, changes = 0;
  std::uint64_t writeFailures = 0;
  std::string firstTorn;
};

// Runs `writers` threads calling write(n) with versions unique across them
// (each one change of the named attribute "version" and the label to "vN")
// while this thread calls read() for `duration`; a read whose label and
// version differ is torn. The store's own tests give the calls (a store's
// change of named attributes and a tag in one, which no public call makes).
inline NamedWritersAgainstReader runNamedWritersAgainstReader(const std::function<OSStatus(std::uint64_t)>& write,
                                                              const std::function<NamedRead()>& read, int writers,
                                                              std::chrono::milliseconds duration) {
  NamedWritersAgainstReader result;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> next{1}, failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&] {
      while (!stop) {
        if (write(next++) != errSecSuccess) ++failures;
        // Room for the reader: a store's lock need not be fair.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    NamedRead one = read();
    ++result.reads;
    if (one.status != errSecSuccess) {
      ++result.failedReads;
    } else if (one.label != one.version && result.torn++ == 0) {
      result.firstTorn = "label " + one.label + " with version " + one.version;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  result.changes = next - 1;
  result.writeFailures = failures;
  return result;
}

}  // namespace kelto::testing
