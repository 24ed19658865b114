// Attribute lists of the keychain-services functions, turned into store values
// and back.
//
// The caller's records are read, never kept: values are copied into Bytes.
// Records handed back get values in blocks of platform/handed_out_memory.h.
// Threads: any thread.
#pragma once

#include "platform/stores/keychain_store.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <span>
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

// A new list of one record per tag with its value (values paired by
// position), in one block with its records, freed by
// SecKeychainItemFreeAttributesAndData; errSecAllocate when memory is short.
OSStatus handOutAttributes(std::span<const SecKeychainAttrType> tags, const std::vector<Bytes>& values,
                           SecKeychainAttributeList** out);

// The pairs of `list` (null: none); errSecParam for a name given twice, a
// record without its bytes or a name or value outside the rule
// (named_attributes.cpp).
OSStatus namedOf(const KeltoNamedAttributeList* list, NamedAttributes* out);
// A new list of the pairs in one block, freed by KeltoNamedAttributeListFree.
OSStatus handOutNamed(const NamedAttributes& named, KeltoNamedAttributeList** out);

}  // namespace kelto::platform
