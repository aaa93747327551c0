// TLS peer check against the machine's certificate trust settings.
#pragma once

#include <openssl/types.h>

// True when the platform trust evaluation accepts the certificate that the
// context is verifying (the peer's own certificate, not the chain element under
// examination) as a TLS server certificate. The certificates the peer sent
// with it serve as intermediates; the host name set on the context's
// verification parameters (if any) must match. Keeps no state; any thread.
bool SSLVerify(X509_STORE_CTX* context);
