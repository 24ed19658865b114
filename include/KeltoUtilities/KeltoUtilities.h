// KeltoUtilities: keychain access, Base64 and string digests. Include this to
// get every public header.
#pragma once

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesBase64.h>
#include <KeltoUtilities/KeltoUtilitiesDigest.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeychainServices.h>
#include <KeltoUtilities/SerialQueue.h>
#include <KeltoUtilities/Version.h>
