// The KEL1 RPC client module of the layer: its state is one word that start
// and stop clear; the client itself is connected through the transport core.
#include "ktl/kel/kel.hpp"

bool KEL1RPCInitNew(KelLayer*) {
  return true;
}
void KEL1RPCDoneNew(KelLayer*) {}
