// Web login and logout at the management host: the form login that yields the login cookie
// "Daltrix-ZAPQ", and the logout page. Both run ordinary requests on the caller's handle.
#pragma once

#include <string>

#include "corlink/newpool.h"

// Pool copy of text with "&", "%", "=", "\", CR, LF, ";" and "+" as "%XX" and a blank as "+".
char* DtxZaphUrlEncodeString(char** out, const char* text, PoolBuf** pool);

// The login cookie a header line of the login form's answer brings: a "Set-Cookie" line (its name
// in any case) holding "Daltrix-ZAPQ", from there up to ";" or the end. False unless the value
// passes the cookie store's checks and the cookie may go back in a request header.
bool LoginCookieOf(const char* headerLine, std::string* cookie);
