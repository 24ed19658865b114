// Messages for the statuses, in this system's own words.
#include <KeltoUtilities/KeychainServices.h>

namespace kelto {

// Picks a fixed sentence for the status in a single switch. Each result is a string literal, so
// the pointer is never null, stays valid for the life of the process and must not be freed or
// written to. No shared state is touched, so any thread may call this.
const char* SecStatusMessage(OSStatus status) {
  switch (status) {
    case errSecSuccess: return "No error.";
    case errSecUnimplemented: return "This operation is not available in this build.";
    case errSecDiskFull: return "The disk is full; the keychain could not be written.";
    case errSecIO: return "The keychain file could not be read or written (input/output error).";
    case errSecParam: return "One or more arguments are not valid.";
    case errSecAllocate: return "Memory could not be allocated.";
    case errSecNotAvailable: return "The keychain service this location needs is not available.";
    case errSecReadOnly: return "The keychain is read-only.";
    case errSecAuthFailed: return "The password is not correct for this keychain.";
    case errSecNoSuchKeychain: return "The keychain does not exist.";
    case errSecInvalidKeychain: return "The keychain is not valid: it is not a keychain, or its file is damaged.";
    case errSecDuplicateKeychain: return "A keychain already exists at that location.";
    case errSecDuplicateItem: return "An item with the same service and account is already in the keychain.";
    // Also the normal end of a search: searchCopyNext returns this status once the last store has
    // no more items, so a loop over a cursor should stop on it rather than report it.
    case errSecItemNotFound: return "No such item is in the keychain.";
    case errSecDataTooLarge: return "The value is too large for the keychain.";
    case errSecNoSuchAttr: return "That attribute does not exist for generic passwords.";
    case errSecInvalidItemRef: return "The item is no longer in its keychain, or the item reference is not valid.";
    // Covers a null reference and one of another kind, such as an item passed as a search, since
    // refAs turns both away.
    case errSecInvalidSearchRef: return "The search reference is not valid.";
    case errSecNoSuchClass: return "That item class does not exist.";
    case errSecNoDefaultKeychain: return "There is no default keychain.";
    case errSecInteractionNotAllowed: return "The keychain is locked and no password source could unlock it.";
    case errSecDecode: return "Stored data is damaged or was tampered with: it could not be decoded.";
    // A status with no case above lands here, so a newly added one reads as unknown until it gets
    // its own line.
    default: return "An unknown keychain error occurred.";
  }
}

}  // namespace kelto
