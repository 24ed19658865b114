// Attribute lists of the keychain-services functions, turned into store values
// and back.
//
// The caller's records are read, never kept: values are copied into Bytes.
// Records handed back get values in blocks of platform/handed_out_memory.h.
// Threads: any thread.
#pragma once

#include "platform/stores/keychain_store.h"

#include <KeltoUtilities/KeychainServices.h>

#include <vector>

namespace kelto::platform {

// The current time as date text, YYYYMMDDhhmmssZ in UTC.
Bytes nowDateText();

// Copies `length` bytes; errSecParam when a length comes without data.
OSStatus bytesOf(UInt32 length, const void* data, Bytes* out);

// The records of `list` (null: none); errSecNoSuchAttr for a tag outside the
// generic-password schema, errSecParam for a record without its bytes.
OSStatus attributesOf(const SecKeychainAttributeList* list, std::vector<Attribute>* out);

// True when `attributes` has a record of `tag`.
bool writes(const std::vector<Attribute>& attributes, SecKeychainAttrType tag);

// Fills the records of `list` from values (one a record) with blocks of their
// own; on failure frees what it filled and answers errSecAllocate.
OSStatus fillRecords(SecKeychainAttributeList* list, const std::vector<Bytes>& values);

}  // namespace kelto::platform
