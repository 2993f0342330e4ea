// The call-out path: hang up a stale connection, initialise the modem, find
// the node, collect its mail and requests, then call it. Never returns.
#pragma once

[[noreturn]] void CallOutPath();
// Sends ModemInit up to three times and waits one second each for "OK".
void InitializeModem();
// Sets CurrentNode to the first entry whose address is CommandArg, or the last.
void FindNode();
