#include "codec/openssl_error_mark.h"

#include <openssl/err.h>

namespace kelto::codec {

// ERR_set_mark sets no mark on an empty queue; ERR_pop_to_mark then clears the
// whole queue, which is again the state it was found in.
OpenSslErrorMark::OpenSslErrorMark() noexcept { ERR_set_mark(); }

OpenSslErrorMark::~OpenSslErrorMark() { ERR_pop_to_mark(); }

}  // namespace kelto::codec
