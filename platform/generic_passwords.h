// Adding a generic password from an attribute list: the one path of
// SecKeychainItemCreateFromContent and of the add with named attributes
// (platform/named_attributes.cpp).
// Threads: any thread.
#pragma once

#include "platform/stores/keychain_store.h"

#include <KeltoUtilities/KeychainServices.h>

namespace kelto::platform {

// Stamps 'cdat' and 'mdat' (unless the list writes them), gives the item an
// empty service and account unless the list names them, and adds it to the
// keychain's store (the default keychain's for null, created on first add)
// with `options`. itemRef (may be null) gets the new item's reference.
OSStatus createGenericPassword(const SecKeychainAttributeList* attrList, UInt32 length, const void* data,
                               SecKeychainRef keychainRef, const AddOptions& options, SecKeychainItemRef* itemRef);

}  // namespace kelto::platform
