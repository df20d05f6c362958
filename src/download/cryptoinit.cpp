// OpenSSL's one initialisation.
#include "cryptoinit.h"

#include <openssl/crypto.h>

bool DL_InitCrypto() noexcept
{
    // A function-local static: the first caller initialises, the others wait.
    static const bool ok = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    return ok;
}
