// The emulated web-server extension control block that the request entry point receives, the
// server-support codes it answers, and the two process-wide registrations (extension procedure
// and application name). The registrations are made once at start-up; reading them is
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

using HCONN = void*;

struct _EXTENSION_CONTROL_BLOCK {
    std::uint32_t cbSize;
    std::uint32_t dwVersion;
    HCONN ConnID;  // the request object the callbacks act on
    std::uint32_t dwHttpStatusCode;
    char lpszLogData[80];
    const char* lpszMethod;
    const char* lpszQueryString;
    const char* lpszPathInfo;
    const char* lpszPathTranslated;
    std::uint32_t cbTotalBytes;
    std::uint32_t cbAvailable;
    const unsigned char* lpbData;
    const char* lpszContentType;
    bool (*GetServerVariable)(HCONN conn, const char* name, void* buffer, std::uint32_t* size);
    bool (*WriteClient)(HCONN conn, const void* buffer, std::uint32_t* size,
                        std::uint32_t reserved);
    bool (*ReadClient)(HCONN conn, void* buffer, std::uint32_t* size);
    bool (*ServerSupportFunction)(HCONN conn, std::uint32_t request, void* buffer,
                                  std::uint32_t* size, void* dataType);
};
using EXTENSION_CONTROL_BLOCK = _EXTENSION_CONTROL_BLOCK;

// The registered request entry point.
using ExtensionProc = std::uint32_t (*)(_EXTENSION_CONTROL_BLOCK* ecb);

// Values of the emulated block.
constexpr std::uint32_t kEcbSize = 144;  // size of the block on the original 32-bit target
constexpr std::uint32_t kEcbVersion = 10;
// cbTotalBytes of a CONTENT_LENGTH that is no decimal number of 32 bits: more than any body that
// can arrive, so a handler comparing it with cbAvailable finds the body short.
constexpr std::uint32_t kUnreadableLength = 0xFFFFFFFFu;

// Server-support request codes.
constexpr std::uint32_t SSF_SEND_RESPONSE_HEADER = 3;
constexpr std::uint32_t SSF_TRANSMIT_FILE = 2000;
constexpr std::uint32_t SSF_SEND_FILE = 2001;
constexpr std::uint32_t SSF_GET_RIGHTS = 2005;
constexpr std::uint32_t SSF_SEND_FILE_CACHEABLE = 2013;
constexpr std::uint32_t SSF_GET_REMOTE_ADDR = 2021;
// The agent's own: a handler accepted the caller's rights, so the request no longer counts
// against the bytes in work before the rights (requestbudget.h). No arguments.
constexpr std::uint32_t SSF_RIGHTS_ACCEPTED = 2100;

// Right bits answered by SSF_GET_RIGHTS.
constexpr std::uint32_t kRightRead = 1;
constexpr std::uint32_t kRightWrite = 2;
constexpr std::uint32_t kRightUnknown = 0x80000000u;  // the privilege is not named

// Stores proc when none is registered yet; null only reads. Returns the registered procedure.
ExtensionProc setExtensionProc(ExtensionProc proc);

// A non-empty name replaces the stored one; an empty one only reads. Returns the stored name.
std::string setApplicationName(const std::string& name);

// "HTTP_" + application name + "_Prop": the server variable carrying the caller's rights.
std::string rightsVariableName();
