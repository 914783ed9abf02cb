// Web login and logout at the management host: the form login that yields the login cookie
// "Daltrix-ZAPQ", and the logout page. Both run ordinary requests on the caller's handle.
#pragma once

#include "corlink/newpool.h"

// Pool copy of text with "&", "%", "=", "\", CR, LF, ";" and "+" as "%XX" and a blank as "+".
char* DtxZaphUrlEncodeString(char** out, const char* text, PoolBuf** pool);
