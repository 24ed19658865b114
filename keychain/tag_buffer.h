// The tag buffer: how the item code names one attribute to the attribute engine.
#pragma once

#include <KeltoUtilities/KeltoExtensions.h>

namespace kelto::keychain {

// A tag buffer: the tag's four bytes in host byte order (the public helper).
using kelto::tagBuffer;

}  // namespace kelto::keychain
