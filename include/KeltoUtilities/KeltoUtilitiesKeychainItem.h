// KeltoUtilitiesKeychainItem: one generic password in a keychain.
//
// A keychain handle makes one for every item it finds or adds; the application
// reads and changes the item through it. The object keeps no copy of anything:
// every read asks the keychain again and every write goes to it at once.
//
// Ownership: items are shared through std::shared_ptr; what the operations
// return (strings, byte buffers, timestamps) is new and belongs to the caller.
// The item holds one reference on its platform item reference (released when
// the item ends, or at deletion) and a share of its serial queue.
//
// Threads: any thread may call any operation, also after the item has been
// deleted. Every operation that reaches the keychain runs as one task on the
// item's queue, which it shares with the handle that made it and with that
// handle's other items. Operations composed of others (the text forms, the
// single-attribute readers, the named attributes) run on the caller's thread
// and reach the inner operations through virtual dispatch, so a subclass can
// replace any of them. Calling an operation from inside a task of the same
// queue aborts the process (see SerialQueue).
//
// Failures are reported by absence: null (std::nullopt), no (false), nothing.
//
// Why an operation failed: the item's tasks run on the calling thread
// (SerialQueue::sync), so right after an operation kelto::KeltoLastStatus()
// and kelto::KeltoLastErrorMessage() (<KeltoUtilities/KeltoExtensions.h>) give
// the status of the keychain-services call that decided it; this also tells
// whether a write that reports nothing (setContent, setLabel, ...,
// deleteFromKeychain) went through. A damaged item's message names the item
// and what of it is damaged. The call that decides each operation:
//  - attributes, stringAttribute, dataAttribute and every named-attribute
//    reader (account, service, label, comment, description, genericAttribute,
//    isValidPassword): SecKeychainItemCopyAttributesAndData.
//  - setAttributes and every named-attribute writer (setAccount, ...,
//    setPasswordValid): SecKeychainItemModifyAttributesAndData.
//  - content, contentString: SecKeychainItemCopyContent (a secret that is not
//    UTF-8 makes contentString null after a successful read).
//  - setContent, setContentString: SecKeychainItemModifyContent.
//  - deleteFromKeychain, removeFromKeychain: SecKeychainItemDelete.
//  - writeContent, writeContentString: SecKeychainItemModifyContent;
//    writeAttribute, writePasswordValid: as setAttributes.
//  - creationDate, modificationDate: SecKeychainItemCopyContent.
//  - contents: KeltoKeychainItemCopyAttributesNamedAndData.
// After this object deleted its item, the reads and writes pass a null
// reference: errSecInvalidItemRef. Operations that make no call (a tag buffer
// shorter than four bytes, lists of different lengths, a secret of 4 GiB or
// more, a second deleteFromKeychain, private_safelyEncodeString) leave the
// status as it was. A subclass that replaces an operation decides its own
// calls.
#pragma once

#include <KeltoUtilities/Export.h>
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>
#include <KeltoUtilities/SerialQueue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KELTO_EXPORT KeltoUtilitiesKeychainItem {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Takes one reference on itemRef (none for null) and a share of queue; a null
  // queue makes the item its own queue, labelled "KeltoUtilitiesKeychainItem".
  // Runs no task and makes no keychain call.
  KeltoUtilitiesKeychainItem(kelto::SecKeychainItemRef itemRef, kelto::SecItemClass itemClass,
                             std::shared_ptr<kelto::SerialQueue> queue);
  virtual ~KeltoUtilitiesKeychainItem();
  KeltoUtilitiesKeychainItem(const KeltoUtilitiesKeychainItem&) = delete;
  KeltoUtilitiesKeychainItem& operator=(const KeltoUtilitiesKeychainItem&) = delete;

  // ---- The attribute engine ----

  // Reads the attributes named by the tag buffers (each read by its first four
  // bytes, host byte order) in one call; one buffer per value, in the keychain's
  // order, or null. A tag buffer shorter than four bytes gives null.
  virtual std::optional<std::vector<Bytes>> attributes(std::span<const Bytes> tags);
  // The same over tags (not virtual): makes their tag buffers
  // (kelto::tagBuffer) and calls the form above, so a subclass's version of it
  // is used.
  std::optional<std::vector<Bytes>> attributes(std::span<const kelto::SecKeychainAttrType> tags) {
    std::vector<Bytes> buffers;
    buffers.reserve(tags.size());
    for (auto tag : tags) buffers.push_back(kelto::tagBuffer(tag));
    return attributes(std::span<const Bytes>(buffers));
  }
  std::optional<std::vector<Bytes>> attributes(std::initializer_list<kelto::SecKeychainAttrType> tags) {
    return attributes(std::span<const kelto::SecKeychainAttrType>(tags.begin(), tags.size()));
  }
  // Writes the values, paired by position with the tags, in one call. No when
  // the lists differ in length (no keychain call), when a tag buffer is shorter
  // than four bytes, or when the keychain refuses.
  virtual bool setAttributes(std::span<const Bytes> tags, std::span<const Bytes> values);
  // One attribute as text: UTF-8, or Mac OS Roman where the bytes are not valid
  // UTF-8. Null only when the read fails or does not give exactly one value.
  virtual std::optional<std::string> stringAttribute(kelto::SecKeychainAttrType tag);
  // One attribute as bytes, unchanged.
  virtual std::optional<Bytes> dataAttribute(kelto::SecKeychainAttrType tag);
  // The stored form of text: its whole UTF-8 bytes (U+0000 kept as a zero byte);
  // empty for text that is not well-formed UTF-8. Never reaches the keychain.
  virtual Bytes private_safelyEncodeString(std::string_view text);

  // ---- The secret and deletion ----

  // The secret as new bytes, or null.
  virtual std::optional<Bytes> content();
  // The secret decoded as UTF-8 (a zero byte is kept as U+0000), or null when it
  // cannot be read or is not valid UTF-8.
  virtual std::optional<std::string> contentString();
  // Replaces the secret; an empty buffer writes an empty secret. Nothing is
  // reported. A secret of 4 GiB or more is refused without a keychain call.
  virtual void setContent(std::span<const std::uint8_t> secret);
  virtual void setContentString(std::string_view secret);
  // Deletes the item from its keychain and makes this object a deleted item
  // (every read null, every write ignored), whatever the keychain answered.
  virtual void deleteFromKeychain();

  // ---- Writes that answer (not virtual) ----
  // Beside the writers above, which report nothing: each answers true when
  // the keychain took the write, false otherwise (KeltoLastStatus() then
  // tells why, unless no call was made: a secret of 4 GiB or more, a deleted
  // item of this object).
  // The secret, with its own SecKeychainItemModifyContent (as setContent).
  bool writeContent(std::span<const std::uint8_t> secret);
  // The secret's whole UTF-8 bytes (private_safelyEncodeString), through writeContent.
  bool writeContentString(std::string_view secret);
  // One attribute, through setAttributes: bytes as given, text stored as the
  // named writers store it (private_safelyEncodeString). The named writers are these with their tag (setLabel is
  // writeAttribute(kSecLabelItemAttr, text)).
  bool writeAttribute(kelto::SecKeychainAttrType tag, std::span<const std::uint8_t> value);
  bool writeAttribute(kelto::SecKeychainAttrType tag, std::string_view text);
  // The validity flag as setPasswordValid writes it, through writeAttribute.
  bool writePasswordValid(bool valid);
  // Deletes the item from its keychain (SecKeychainItemDelete). On success
  // this object becomes a deleted item, as after deleteFromKeychain; on
  // failure it still refers to the item, so the deletion can be tried again.
  bool removeFromKeychain();

  // ---- The whole item in one read (not virtual) ----
  struct Contents {
    std::vector<Bytes> values;                         // one per tag asked, in that order
    std::vector<std::pair<std::string, Bytes>> named;  // its named attributes, in name order
    std::optional<Bytes> secret;                       // when asked
  };
  // The values of `tags`, the item's named attributes (none where the keychain
  // keeps none) and, when `withSecret`, its secret, in one call
  // (KeltoKeychainItemCopyAttributesNamedAndData): one state of the item, as
  // that call says. Null when it cannot be read (KeltoLastStatus() tells why).
  std::optional<Contents> contents(std::span<const kelto::SecKeychainAttrType> tags, bool withSecret);

  // ---- Named attributes ----
  // Readers give null on failure; a writer given empty text or bytes stores a
  // value of length 0 (it never removes the attribute) and reports nothing.

  virtual std::optional<std::string> account();
  virtual void setAccount(std::string_view account);
  virtual std::optional<std::string> service();
  virtual void setService(std::string_view service);
  virtual std::optional<Bytes> genericAttribute();
  virtual void setGenericAttribute(std::span<const std::uint8_t> value);
  virtual std::optional<std::string> comment();
  virtual void setComment(std::string_view comment);
  // The item's description attribute ('desc').
  virtual std::optional<std::string> description();
  virtual void setDescription(std::string_view description);
  virtual std::optional<std::string> label();
  virtual void setLabel(std::string_view label);
  // The validity flag, one byte in 'nega': 0x01 written for yes, 0x00 for no.
  // Read by its first byte; a failed read, a missing or an empty value is no.
  virtual bool isValidPassword();
  virtual void setPasswordValid(bool valid);

  // ---- Timestamps ----
  // Read from the 'cdat' / 'mdat' text, whose first fourteen digits are
  // YYYYMMDDhhmmss in UTC (read like sscanf "%04d%02d%02d%02d%02d%02d", never
  // past the value's length), on the proleptic Gregorian calendar whatever the
  // process's time zone. Null when the value is missing or fewer than six
  // fields can be read.
  //
  // Fields outside their ordinary ranges are carried over into the next larger
  // unit, as a calendar does: month 13 of 2011 is January 2012, day 0 is the
  // last day of the month before, second 60 is the next minute, a negative
  // field counts backwards. Year 0 is 1 BC. Every six fields read therefore give
  // a timestamp, unless the instant lies outside what std::chrono::sys_seconds
  // can hold.
  virtual std::optional<std::chrono::sys_seconds> creationDate();
  virtual std::optional<std::chrono::sys_seconds> modificationDate();

 protected:
  // One task on queue_ that reads the date attribute `tag`.
  std::optional<std::chrono::sys_seconds> readDate(kelto::SecKeychainAttrType tag);

  // The item; null once deleted. Read atomically by deleteFromKeychain before it
  // takes the queue; written only inside a task of queue_.
  std::atomic<kelto::SecKeychainItemRef> itemRef_;
  // The class code given at construction, then whatever the keychain reports
  // through content and date reads. Written only inside tasks of queue_.
  kelto::SecItemClass itemClass_;
  std::shared_ptr<kelto::SerialQueue> queue_;
};
