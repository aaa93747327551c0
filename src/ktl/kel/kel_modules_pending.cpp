// Modules of the layer whose work is not part of this library yet: the
// public-key pool, the KEL1 RPC client, the key handle table and the
// key-exchange RPC server. They take their place in the start order and start
// and stop nothing.
#include "ktl/kel/kel.hpp"

bool KEL0PkPoolInitNew(KelLayer*) {
  return true;
}
void KEL0PkPoolDoneNew(KelLayer*) {}
bool KEL0PkPool2InitNew(KelLayer*) {
  return true;
}
void KEL0PkPool2DoneNew(KelLayer*) {}
bool KEL1RPCInitNew(KelLayer*) {
  return true;
}
void KEL1RPCDoneNew(KelLayer*) {}
bool KEL2CInitNew(KelLayer*) {
  return true;
}
void KEL2CDoneNew(KelLayer*) {}
bool KEL2CRPCInitNew(KelLayer*) {
  return true;
}
void KEL2CRPCDoneNew(KelLayer*) {}
