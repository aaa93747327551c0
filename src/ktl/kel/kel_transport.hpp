// The encryption layer as the transport core sees it: the layer registers its
// port functions (crypt information, crypt status, key removal, random
// numbers) and its level-3 stream functions with the core when the process's
// default layer starts, and withdraws them when it stops.
#pragma once

#include "ktl/kel/kel.hpp"

void KelTransportRegister(KelLayer* layer);
void KelTransportWithdraw(KelLayer* layer);

// Lets the transport's CRYPT CONNECT command read and write the default
// layer's configuration and start the layer (KEL_Init) before it runs. The
// application registers this once at start-up.
void KelTransportRegisterBoot();

// Connects the default layer's key exchange to level 2 once a transport
// stack is open: key-exchange messages are then sent as CALL REMOTE PROC
// (RPC id 0x37) and, when the RPC server runs, an EXECUTE PROC block serves
// the peers' requests. 0, or the transport's return code of the registration.
u8 KelTransportAttachLevel2();
void KelTransportDetachLevel2();

// Starts the default layer for the application: server flag, key table size
// and expiry (0 keeps the configured value) go into the master configuration
// before KEL_Init; the transport is told whether the layer runs. 0, 613 when
// the configuration could not be read or written, 550 when KEL_Init failed.
u16 KelKeyServerClientInit(u8 server, u16 tableSize, u16 expiry);
