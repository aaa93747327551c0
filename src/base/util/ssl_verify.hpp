// TLS peer check against the machine's certificate trust settings.
#pragma once

#include <openssl/types.h>

namespace platform::trust {
class TrustEvaluator;
}

// True when the platform trust evaluation accepts the certificate that the
// context is verifying (the peer's own certificate, not the chain element under
// examination) as a TLS server certificate. The certificates the peer sent
// with it serve as intermediates; the host name set on the context's
// verification parameters (if any) must match. Keeps no state; any thread.
bool SSLVerify(X509_STORE_CTX* context);
// The same with the given evaluator instead of the process-wide one (for
// example one that trusts exactly the anchors of a configured CA bundle).
bool SSLVerify(X509_STORE_CTX* context, platform::trust::TrustEvaluator& evaluator);
